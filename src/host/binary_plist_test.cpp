#include "host/binary_plist.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/peers.h"

namespace lumarin::host {
namespace {

using lumarin::testing::TempDir;

// A list made by hand: objects (marker and bytes, references already
// inside), one-byte offsets and references.
std::string assemble(const std::vector<std::string>& objects, uint64_t top = 0,
                     std::optional<uint64_t> count = std::nullopt) {
  std::string out = "bplist00";
  std::vector<size_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  size_t table = out.size();
  int offSize = table + objects.size() > 255 ? 2 : 1;
  for (size_t off : offsets) {
    if (offSize == 2) out.push_back(static_cast<char>(off >> 8));
    out.push_back(static_cast<char>(off & 0xFF));
  }
  out.append(6, '\0');
  out.push_back(static_cast<char>(offSize));
  out.push_back(objects.size() > 255 ? 2 : 1);
  auto be8 = [&](uint64_t v) {
    for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  be8(count.value_or(objects.size()));
  be8(top);
  be8(table);
  return out;
}

std::string ref(size_t i, int size) {
  std::string r;
  for (int k = size - 1; k >= 0; k--) r.push_back(static_cast<char>(i >> (8 * k)));
  return r;
}

PlistValue sample() {
  PlistArray many;
  for (int i = 0; i < 20; i++) many.push_back(PlistValue{int64_t{1} << (i * 3)});
  return PlistDict{
      {"errorCode", "ERR_INVALID_CONFIG"},
      {"errorJson", R"({"code":"ERR_INVALID_CONFIG","message":"no config specified"})"},
      {"unicode", "dash \u2014 arrow \u2192 emoji \U0001F600"},
      {"long text over fifteen", std::string(300, 'x')},
      {"ints", PlistArray{0, 255, 256, 65535, 65536, int64_t{4294967295}, int64_t{4294967296}, -1,
                          int64_t{-9223372036854775807 - 1}}},
      {"many", many},
      {"flags", PlistArray{true, false}},
      {"real", 2.5},
      {"data", PlistData{std::string("\x00\xff\x10", 3)}},
      {"nested", PlistDict{{"empty", PlistArray{}}, {"errorCode", "ERR_INVALID_CONFIG"}}},
  };
}

TEST(BinaryPlist, RoundTripsEveryKind) {
  PlistValue v = sample();
  std::get<PlistDict>(v.v).emplace_back("null", PlistValue{});
  std::get<PlistDict>(v.v).emplace_back("date", PlistDate{-1.5});
  std::get<PlistDict>(v.v).emplace_back("uid", PlistUID{70000});
  auto bytes = encodeBinaryPlist(v);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(bytes->substr(0, 8), "bplist00");
  auto back = decodeBinaryPlist(*bytes);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, v);
}

TEST(BinaryPlist, EqualTextsAreStoredOnce) {
  auto one = encodeBinaryPlist(PlistArray{"same text"});
  auto three = encodeBinaryPlist(PlistArray{"same text", "same text", "same text"});
  ASSERT_TRUE(one && three);
  // Two more one-byte references, no more text objects or offsets.
  EXPECT_EQ(three->size(), one->size() + 2);
}

TEST(BinaryPlist, EncoderRefusesInvalidUtf8) {
  for (std::string bad : {"\xff", "a\xc0\x80", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80"}) {
    auto r = encodeBinaryPlist(PlistDict{{"k", bad}});
    ASSERT_FALSE(r) << ::testing::PrintToString(bad);
    EXPECT_NE(r.error().text().find("not valid UTF-8"), std::string::npos);
  }
}

TEST(BinaryPlist, DecoderRejectsMalformedLists) {
  const std::string s =
      "\x51"
      "a";  // one ASCII text
  std::vector<std::string> deep;
  for (int i = 0; i < 200; i++) deep.push_back(std::string("\xA1") + ref(i + 1, 1));
  deep.push_back(s);
  std::vector<std::string> wide;  // each array holds the next one twice: 2^40 leaves
  for (int i = 0; i < 40; i++) wide.push_back(std::string("\xA2") + ref(i + 1, 1) + ref(i + 1, 1));
  wide.push_back(s);
  std::string goodTrailerBadTable = assemble({s});
  goodTrailerBadTable[goodTrailerBadTable.size() - 1] = '\x7f';

  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "not a binary property list"},
      {"xml", "<?xml version=\"1.0\"?><plist/>", "not a binary property list"},
      {"short",
       "bplist00\x51"
       "a",
       "not a binary property list"},
      {"zero objects", assemble({s}, 0, 0), "bad object count"},
      {"top out of range", assemble({s}, 1), "bad object count"},
      {"table out of range", goodTrailerBadTable, "offset table out of range"},
      {"count beyond table", assemble({s}, 0, 1000), "offset table out of range"},
      {"reference out of range", assemble({"\xA1\x05", s}), "reference 5 out of range"},
      {"self reference", assemble({std::string("\xA1\x00", 2)}), "object 0 refers to itself"},
      {"cycle", assemble({"\xA1\x01", std::string("\xD1\x02\x00", 3), s}), "refers to itself"},
      {"key not text", assemble({"\xD1\x01\x01", "\x10\x07"}), "dictionary key is not text"},
      {"text past end",
       assemble({"\x5F\x10\x40"
                 "abc"}),
       "object runs past the object table"},
      {"bad length marker", assemble({"\x5F\x51x"}), "bad length marker"},
      {"unknown marker", assemble({"\x70"}), "unknown marker 0x70"},
      {"fill byte", assemble({"\x0F"}), "unknown marker 0x0f"},
      {"ascii above 0x7f", assemble({"\x51\xE9"}), "ASCII text holds a byte above 0x7f"},
      {"lone surrogate", assemble({std::string("\x61\xD8\x00", 3)}), "unpaired surrogate"},
      {"integer too wide", assemble({std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01", 9) + std::string(8, '\0')}),
       "integer out of range"},
      {"deep nesting", assemble(deep), "nested too deeply"},
      {"expanding references", assemble(wide), "too large once expanded"},
  };
  for (const Case& c : cases) {
    auto r = decodeBinaryPlist(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().text().rfind("binary plist: ", 0), 0u) << c.name;
  }
}

TEST(BinaryPlist, DecodesWhatOtherWritersUse) {
  // 16-bit UTF-16 text with a surrogate pair, two-byte references, a
  // 16-byte integer that fits, a single-precision real.
  auto bytes =
      assemble({std::string("\xA4", 1) + ref(1, 2) + ref(2, 2) + ref(3, 2) + ref(4, 2),
                std::string("\x63\x00\x41\xD8\x3D\xDE\x00", 7), std::string("\x14", 1) + std::string(15, '\0') + "\x2a",
                std::string("\x22\x3f\xc0\x00\x00", 5), "\xC0"});
  // Re-write the trailer for two-byte references.
  bytes[bytes.size() - 25] = 2;
  auto r = decodeBinaryPlist(bytes);
  ASSERT_TRUE(r) << r.error().text();
  auto* a = std::get_if<PlistArray>(&r->v);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 4u);
  EXPECT_EQ((*a)[0], PlistValue{"A\U0001F600"});
  EXPECT_EQ((*a)[1], PlistValue{42});
  EXPECT_EQ((*a)[2], PlistValue{1.5});
  EXPECT_EQ((*a)[3], PlistValue{PlistArray{}});  // a set reads as a list
}

// ---- interop with an independent reader and writer ----

bool havePlistlib() { return std::system("/usr/bin/python3 -c 'import plistlib' >/dev/null 2>&1") == 0; }

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

TEST(BinaryPlistInterop, PlistlibReadsWhatWeWrite) {
  if (!havePlistlib()) GTEST_SKIP() << "python3 plistlib not available";
  TempDir dir;
  auto bytes = encodeBinaryPlist(sample());
  ASSERT_TRUE(bytes);
  lumarin::testing::writeFile(dir.file("ours.plist"), *bytes);
  // plistlib prints a canonical JSON form of what it read.
  std::string script = dir.file("read.py");
  lumarin::testing::writeFile(script, R"(import json, plistlib, sys
v = plistlib.load(open(sys.argv[1], 'rb'), fmt=plistlib.FMT_BINARY)
def conv(x):
    if isinstance(x, bytes): return {'data': x.hex()}
    if isinstance(x, dict): return {k: conv(v) for k, v in x.items()}
    if isinstance(x, list): return [conv(i) for i in x]
    return x
print(json.dumps(conv(v), ensure_ascii=True))
)");
  std::string got = run("/usr/bin/python3 " + script + " " + dir.file("ours.plist"));
  std::string many;
  for (int i = 0; i < 20; i++) many += (i ? ", " : "") + std::to_string(int64_t{1} << (i * 3));
  std::string want =
      R"({"errorCode": "ERR_INVALID_CONFIG", "errorJson": "{\"code\":\"ERR_INVALID_CONFIG\",\"message\":\"no config specified\"}", )"
      R"("unicode": "dash \u2014 arrow \u2192 emoji \ud83d\ude00", "long text over fifteen": ")" +
      std::string(300, 'x') +
      R"(", "ints": [0, 255, 256, 65535, 65536, 4294967295, 4294967296, -1, -9223372036854775808], "many": [)" + many +
      R"(], "flags": [true, false], "real": 2.5, "data": {"data": "00ff10"}, )"
      R"("nested": {"empty": [], "errorCode": "ERR_INVALID_CONFIG"}})"
      "\n";
  EXPECT_EQ(got, want);
}

TEST(BinaryPlistInterop, WeReadWhatPlistlibWrites) {
  if (!havePlistlib()) GTEST_SKIP() << "python3 plistlib not available";
  TempDir dir;
  std::string script = dir.file("write.py");
  lumarin::testing::writeFile(script, R"(import plistlib, sys
v = {'errorCode': 'ERR_PROXY_SERVER_UNREACHABLE',
     'errorJson': '{"code":"ERR_PROXY_SERVER_UNREACHABLE","message":"caf\u00e9 \u2014 \U0001F600"}',
     'list': [1, -2, 300, 70000, 2**40, 1.25, True, False, b'\x01\x02', 'x' * 40] + ['same'] * 300,
     'nested': {'a': {'b': []}}}
with open(sys.argv[1], 'wb') as f:
    plistlib.dump(v, f, fmt=plistlib.FMT_BINARY, sort_keys=False)
)");
  run("/usr/bin/python3 " + script + " " + dir.file("theirs.plist"));
  auto r = decodeBinaryPlist(lumarin::testing::readFile(dir.file("theirs.plist")));
  ASSERT_TRUE(r) << r.error().text();
  PlistArray list{1, -2, 300, 70000, int64_t{1} << 40, 1.25, true, false, PlistData{"\x01\x02"}, std::string(40, 'x')};
  for (int i = 0; i < 300; i++) list.push_back("same");
  PlistValue want = PlistDict{
      {"errorCode", "ERR_PROXY_SERVER_UNREACHABLE"},
      {"errorJson", "{\"code\":\"ERR_PROXY_SERVER_UNREACHABLE\",\"message\":\"caf\u00e9 \u2014 \U0001F600\"}"},
      {"list", list},
      {"nested", PlistDict{{"a", PlistDict{{"b", PlistArray{}}}}}},
  };
  EXPECT_EQ(*r, want);
}

}  // namespace
}  // namespace lumarin::host
