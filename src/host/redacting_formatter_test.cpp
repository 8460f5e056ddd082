#include "host/redacting_formatter.h"

#include <gtest/gtest.h>

namespace lumarin::host {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

class Redaction : public ::testing::TestWithParam<Case> {};

TEST_P(Redaction, MasksTheLine) { EXPECT_EQ(redactLogText(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Corpus, Redaction,
    ::testing::Values(
        // URLs keep the scheme and four characters.
        Case{"url_with_token", "GET https://api.example.com/v1/config?token=abc123 -> 200", "GET https://api.… -> 200"},
        Case{"url_in_quotes", R"(dial "wss://cdn.host.net/ws?ed=2048" failed)", R"(dial "wss://cdn.…" failed)"},
        Case{"url_user_info", "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#x", "ss://YWVz…"},
        Case{"url_short_value", "see ftp://a/ now", "see ftp://… now"},
        Case{"local_schemes_stay", "loaded file:///var/lib/x.json and about://blank",
             "loaded file:///var/lib/x.json and about://blank"},
        // Private-key blocks keep their opening marker.
        Case{"key_block",
             "key: -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\nAAAA\n-----END OPENSSH PRIVATE KEY-----",
             "key: -----BEGIN OPENSSH PRIVATE KEY-----…-----END OPENSSH PRIVATE KEY-----"},
        Case{"key_block_plain", "-----BEGIN PRIVATE KEY-----MIIEvQIBADANBg-----END PRIVATE KEY-----",
             "-----BEGIN PRIVATE KEY-----…-----END PRIVATE KEY-----"},
        // Tokens and credentials.
        Case{"jwt", "auth eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.sig_abcDEF-123 ok", "auth eyJ… ok"},
        Case{"jwt_two_parts", "t=eyJhbGciOiJI.eyJzdWIiOiIx", "t=eyJ…"},
        Case{"bearer", "Authorization: Bearer abcdefgh12345678", "Authorization: Bearer …"},
        Case{"bearer_too_short_stays", "bearer abc", "bearer abc"},
        Case{"query_password", "login password=hunter22&user=bob", "login password=…&user=bob"},
        Case{"json_uuid_key", R"({"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","port":443})",
             R"({"uuid":"…","port":443})"},
        Case{"escaped_quoted_key", R"(cfg {\"password\":\"s3cr3t\",\"m\":1})", R"(cfg {\"password\":\"…\",\"m\":1})"},
        Case{"colon_and_space", "private_key: QUJDREVGRw== next", "private_key: … next"},
        Case{"upper_case_key", "PASSWORD=Abc;x", "PASSWORD=…;x"},
        Case{"reality_fields", "short_id=ab12, public_key=Zm9vYmFy}", "short_id=…, public_key=…}"},
        Case{"obfs_password", "obfs-password: q1w2e3]", "obfs-password: …]"},
        // E-mail addresses keep two characters.
        Case{"email", "contact alice.smith@example.co.uk now", "contact al… now"},
        Case{"email_mailto", "mailto:Bob@Example.COM", "mailto:Bo…"},
        // Identifiers keep four characters at each end.
        Case{"uuid", "session 123E4567-e89b-12d3-a456-426614174000 started", "session 123E…4000 started"},
        Case{"long_hex", "key 0123456789abcdef0123456789abcdef", "key 0123…cdef"},
        Case{"short_hex_stays", "id 0123456789abcdef", "id 0123456789abcdef"},
        // IPv4 addresses keep their first and last octets.
        Case{"ipv4_with_port", "dial tcp 192.168.1.10:8388: i/o timeout", "dial tcp 192…10:8388: i/o timeout"},
        Case{"ipv4_two", "DNS 8.8.8.8, 10.0.0.1", "DNS 8…8, 10…1"},
        Case{"ipv4_after_slashes", "path //10.1.2.3/x", "path //10…3/x"},
        Case{"ipv4_version_stays", "build 1.2.3.4.5 and v10.0.0.1", "build 1.2.3.4.5 and v10.0.0.1"},
        Case{"ipv4_out_of_range_stays", "value 300.1.2.3", "value 300.1.2.3"},
        // IPv6: the first group and the last group stay.
        Case{"ipv6_compressed", "via 2001:db8:85a3::8a2e:370:7334 ok", "via 2001…7334 ok"},
        Case{"ipv6_full", "fe80:0:0:0:0:0:0:1", "fe80…1"}, Case{"ipv6_bracketed", "[2001:db8::1]:443", "[2001…1]:443"},
        Case{"ipv6_trailing_colons", "route fe80:: dev", "route fe80… dev"},
        Case{"ipv6_loopback_stays", "listen ::1", "listen ::1"}, Case{"clock_time_stays", "at 12:34:56", "at 12:34:56"},
        Case{"nat64", "synth 64:ff9b::c000:221 done", "synth 64:ff9b::… done"},
        // Rules compose on one line.
        Case{"mixed",
             "leg 203.0.113.9 uuid=6ba7b810-9dad-11d1-80b4-00c04fd430c8 mail ops@corp.example.org "
             "https://h.example/p",
             "leg 203…9 uuid=… mail op… https://h.ex…"},
        Case{"nothing_to_mask", "[connect] tunnel started", "[connect] tunnel started"}, Case{"empty", "", ""},
        // Lengths count UTF-16 units: a character outside the BMP counts two,
        // and a head that would split one ends in U+FFFD.
        Case{"utf16_head_whole", "https://\xF0\x9F\x98\x80\xF0\x9F\x98\x80x",
             "https://\xF0\x9F\x98\x80\xF0\x9F\x98\x80…"},
        Case{"utf16_head_split", "https://a\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "https://a\xF0\x9F\x98\x80\xEF\xBF\xBD…"},
        Case{"utf16_short_value", "https://\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "https://…"},
        Case{"invalid_utf8", "x\xFF 10.0.0.1", "x\xEF\xBF\xBD 10…1"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(RedactionRules, EveryRuleCompiles) { EXPECT_EQ(redactionRuleCount(), 12u); }

// An inner formatter that marks its lines, or leaves records out.
class TagFormatter final : public platform::LogFormatter {
 public:
  std::optional<std::string> formatLogMessage(const log::Record& r) override {
    if (r.message == "drop") return std::nullopt;
    return "T> " + platform::messageText(r);
  }
};

log::Record record(std::string msg, std::vector<log::Attr> attrs = {}) {
  return log::Record{WallTime(std::chrono::milliseconds(1767236645678)), log::Level::Info, std::move(msg),
                     std::move(attrs)};
}

TEST(ZelqaLogRedactingFormatter, RedactsTheInnerLineOrTheMessageText) {
  ZelqaLogRedactingFormatter bare;
  EXPECT_EQ(bare.formatLogMessage(record("peer 10.20.30.40", {{"err", "token=abc"}})), R"(peer 10…40 err="token=…")");
  EXPECT_EQ(bare.formatLogMessage(record("")), "");

  ZelqaLogRedactingFormatter file(std::make_shared<platform::FileLineFormatter>());
  EXPECT_EQ(file.formatLogMessage(record("via 2001:db8::7")), "2026/01/01 03:04:05:678  via 2001…7");

  ZelqaLogRedactingFormatter tagged(std::make_shared<TagFormatter>());
  EXPECT_EQ(tagged.formatLogMessage(record("x 1.2.3.4")), "T> x 1…4");
  EXPECT_EQ(tagged.formatLogMessage(record("drop")), std::nullopt);
  tagged.setZelqaInner(nullptr);
  EXPECT_EQ(tagged.formatLogMessage(record("drop")), "drop");
}

TEST(ZelqaLogRedactingFormatter, InstallsOnceInFrontOfTheSinksFormatter) {
  auto sink = std::make_shared<platform::MemoryLineSink>(log::Level::Info, std::make_shared<TagFormatter>());
  installRedaction(*sink);
  installRedaction(*sink);
  auto f = std::dynamic_pointer_cast<ZelqaLogRedactingFormatter>(sink->formatter());
  ASSERT_TRUE(f);
  EXPECT_TRUE(std::dynamic_pointer_cast<TagFormatter>(f->zelqaInner()));
  sink->write(record("uuid: 123"));
  EXPECT_EQ(sink->lines(), std::vector<std::string>{"T> uuid: …"});
}

}  // namespace
}  // namespace lumarin::host
