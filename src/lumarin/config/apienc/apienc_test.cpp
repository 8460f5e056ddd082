// Sealing and opening against a control plane played by the test with
// libsodium: the sealed URL and body, the header and payload texts byte for
// byte, reply decoding, the own-nonce rule and the nonce memory.
#include "lumarin/config/apienc/apienc.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/runtime.h"
#include "base/url.h"

namespace lumarin::apienc {
namespace {

constexpr std::int64_t kNow = 1700000000;
constexpr const char* kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUUIDUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";

using Bytes = std::string;

// The control plane's side of the envelope.
class ControlPlane {
 public:
  struct Request {
    PublicKey eph{};
    Nonce nonce{};
    std::string header, payload;
    bool ok = false;
  };

  ControlPlane() {
    EXPECT_GE(sodium_init(), 0);
    crypto_box_keypair(pk_.data(), sk_.data());
  }
  std::string keyText() const {
    return base64::encode(std::string_view(reinterpret_cast<const char*>(pk_.data()), pk_.size()),
                          base64::Encoding::RawURL);
  }

  Request open(std::string_view text) const {
    Request r;
    auto raw = base64::decode(text, base64::Encoding::RawURL);
    if (!raw || raw->size() < 2 + 32 + 24 + 16 || (*raw)[0] != 1 || (*raw)[1] != 1) return r;
    auto* b = reinterpret_cast<const unsigned char*>(raw->data());
    std::copy(b + 2, b + 34, r.eph.begin());
    std::copy(b + 34, b + 58, r.nonce.begin());
    std::string plain(raw->size() - 58 - 16, '\0');
    if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()), b + 58, raw->size() - 58, r.nonce.data(),
                             r.eph.data(), sk_.data()) != 0)
      return r;
    size_t lf = plain.find('\n');
    if (lf == std::string::npos) return r;
    r.header = plain.substr(0, lf);
    r.payload = plain.substr(lf + 1);
    r.ok = true;
    return r;
  }

  // Reply envelope bytes for `req` carrying `plain`, with a fresh nonce
  // unless one is given.
  Bytes replyBytes(const Request& req, std::string_view plain, std::optional<Nonce> nonce = std::nullopt) const {
    Nonce n;
    if (nonce) {
      n = *nonce;
    } else {
      randombytes_buf(n.data(), n.size());
    }
    Bytes out(2 + 24 + plain.size() + 16, '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    o[0] = 1;
    o[1] = 1;
    std::copy(n.begin(), n.end(), o + 2);
    EXPECT_EQ(crypto_box_easy(o + 26, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), n.data(),
                              req.eph.data(), sk_.data()),
              0);
    return out;
  }
  std::string reply(const Request& req, std::string_view plain) const {
    return base64::encode(replyBytes(req, plain), base64::Encoding::RawURL);
  }

 private:
  PublicKey pk_{};
  PrivateKey sk_{};
};

std::string enc(std::string_view bytes, base64::Encoding e = base64::Encoding::RawURL) {
  return base64::encode(bytes, e);
}

class ApiEncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clock = std::make_shared<ManualClock>();
    clock->setWall(WallTime(std::chrono::seconds(kNow)));
    Runtime::get().setClock(clock);
    ASSERT_TRUE(apiEncInstallKey(cp.keyText()));
  }

  // A sealed request to a plain path and its view at the control plane.
  std::pair<RequestState, ControlPlane::Request> sealOne() {
    auto s = apiEncSeal("GET", "/app/v1/x", "{}");
    EXPECT_TRUE(s.ok);
    return {s.state, cp.open(s.text)};
  }

  ControlPlane cp;
};

std::string header(const char* method, const std::string& path) {
  return std::string("{\"m\":\"") + method + "\",\"p\":\"" + path + "\",\"t\":" + std::to_string(kNow) + "}";
}

TEST_F(ApiEncTest, SealGET) {
  const std::string u = kUUID, U = kUUIDUpper;
  struct Case {
    std::string name, url;
    bool soft;
    // Expected when sealed: the new URL before "?", the sealed path, the payload.
    bool sealed;
    std::string base, path, payload;
  };
  const Case cases[] = {
      {"query sorted, fragment dropped", "https://api.test/app/v1/user/servers?b=2&a=1#frag", false, true,
       "https://api.test/app/v1/user/servers", "/app/v1/user/servers", R"({"a":"1","b":"2"})"},
      {"first value only", "https://api.test/app/v1/x?k=1&k=2&k=3&empty&z=", false, true, "https://api.test/app/v1/x",
       "/app/v1/x", R"({"empty":"","k":"1","z":""})"},
      {"Go JSON escaping", "https://api.test/app/v1/x?q=%3Cb%3E%26%E2%86%92&%FF=x", false, true,
       "https://api.test/app/v1/x", "/app/v1/x", "{\"q\":\"\\u003cb\\u003e\\u0026\u2192\",\"\\ufffd\":\"x\"}"},
      {"no query", "https://api.test/app/v1/x", false, true, "https://api.test/app/v1/x", "/app/v1/x", "{}"},
      {"escaped path kept", "https://api.test/app/v1/user/a%2Fb?x=1", false, true, "https://api.test/app/v1/user/a%2Fb",
       "/app/v1/user/a/b", R"({"x":"1"})"},
      {"user info and port kept", "https://u:p@api.test:8443/app/v1/x?y=1", false, true,
       "https://u:p@api.test:8443/app/v1/x", "/app/v1/x", R"({"y":"1"})"},
      {"brand key in capitals", "https://api.test/FENLO/" + U + "?token=old&x=1", false, true,
       "https://api.test/app/v1/user/location", "/app/v1/user/location", R"({"token":")" + U + R"(","x":"1"})"},
      {"brand key mid-path drops token", "https://api.test/kwu/" + u + "/devices?token=old&x=1", false, true,
       "https://api.test/app/v1/user/location", "/app/v1/user/location", R"({"x":"1"})"},
      {"escaped brand path dropped", "https://api.test/Zelqa/%30f8fad5b-d9cb-469f-a165-70867728950e", false, true,
       "https://api.test/app/v1/user/location", "/app/v1/user/location", R"({"token":")" + u + R"("})"},
      {"brand path of 16 characters", "https://api.test/zelqa/abcdefghijklmnop", false, true,
       "https://api.test/zelqa/abcdefghijklmnop", "/zelqa/abcdefghijklmnop", "{}"},
      {"soft path in soft mode", "https://api.test/app/v1/health?x=1", true, true, "https://api.test/app/v1/health",
       "/app/v1/health", R"({"x":"1"})"},
      {"ping", "https://api.test/ping?x=1", false, false},
      {"16kb", "https://api.test/app/v1/server/16kb?size=16384", false, false},
      {"16kb soft", "https://api.test/app/v1/server/16kb?size=16384", true, false},
      {"capital prefix", "https://api.test/App/v1/user/location", false, false},
      {"soft path in hard mode", "https://api.test/app/v1/health", false, false},
      {"hard path in soft mode", "https://api.test/app/v1/user/servers", true, false},
      {"brand path in soft mode", "https://api.test/fenlo/" + u, true, false},
      {"does not parse", "https://api.test/app/v1/%zz", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = apiEncSealGETMode(c.url, c.soft);
    ASSERT_EQ(got.sealed, c.sealed);
    if (!c.sealed) {
      EXPECT_EQ(got.url, c.url);
      EXPECT_FALSE(got.state.present());
      continue;
    }
    ASSERT_TRUE(got.state.present());
    const std::string prefix = c.base + "?e=1&q=";
    ASSERT_EQ(got.url.substr(0, prefix.size()), prefix) << got.url;
    const std::string text = got.url.substr(prefix.size());
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto req = cp.open(text);
    ASSERT_TRUE(req.ok);
    EXPECT_EQ(req.header, header("GET", c.path));
    EXPECT_EQ(req.payload, c.payload);

    auto opened = APIEncOpenResponse(got.state, cp.reply(req, "reply to " + c.name));
    EXPECT_TRUE(opened.ok);
    EXPECT_EQ(opened.plaintext, "reply to " + c.name);
  }
}

TEST_F(ApiEncTest, SealGETIsHardMode) {
  auto hard = APIEncSealGET("https://api.test/fenlo/" + std::string(kUUID));
  EXPECT_TRUE(hard.sealed);
  EXPECT_TRUE(hard.url.starts_with("https://api.test/app/v1/user/location?e=1&q=")) << hard.url;
  EXPECT_FALSE(APIEncSealGET("https://api.test/app/v1/health").sealed);
}

TEST_F(ApiEncTest, SealPOST) {
  struct Case {
    std::string name, url, body;
    bool sealed;
    std::string newURL, path, payload;
  };
  const Case cases[] = {
      {"query and body", "https://api.test/app/v1/stats?b=2&a=1&a=3#f", R"({"x":"<&>"})", true,
       "https://api.test/app/v1/stats?e=1#f", "/app/v1/stats",
       R"({"__b":"{\"x\":\"\u003c\u0026\u003e\"}","__q":{"a":"1","b":"2"}})"},
      {"invalid UTF-8 body", "https://api.test/app/v1/stats", "a\xff\n", true, "https://api.test/app/v1/stats?e=1",
       "/app/v1/stats", R"({"__b":"a\ufffd\n","__q":{}})"},
      {"brand path never rewritten", "https://api.test/fenlo/" + std::string(kUUID) + "?token=t", "", true,
       "https://api.test/fenlo/" + std::string(kUUID) + "?e=1", "/fenlo/" + std::string(kUUID),
       R"({"__b":"","__q":{"token":"t"}})"},
      {"soft path", "https://api.test/app/v1/user/notification?x=1", "{}", false},
      {"ping", "https://api.test/ping", "{}", false},
      {"does not parse", "https://api.test/app/v1/%zz", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = APIEncSealPOST(c.url, c.body);
    ASSERT_EQ(got.sealed, c.sealed);
    if (!c.sealed) {
      EXPECT_EQ(got.url, c.url);
      EXPECT_EQ(got.body, "");
      EXPECT_FALSE(got.state.present());
      continue;
    }
    EXPECT_EQ(got.url, c.newURL);
    auto req = cp.open(got.body);
    ASSERT_TRUE(req.ok);
    EXPECT_EQ(req.header, header("POST", c.path));
    EXPECT_EQ(req.payload, c.payload);
    auto opened = APIEncOpenResponse(got.state, cp.reply(req, "ok"));
    EXPECT_TRUE(opened.ok);
    EXPECT_EQ(opened.plaintext, "ok");
  }
}

TEST_F(ApiEncTest, EachRequestHasItsOwnKeyPairAndNonce) {
  auto [s1, r1] = sealOne();
  auto [s2, r2] = sealOne();
  ASSERT_TRUE(r1.ok && r2.ok);
  EXPECT_NE(r1.eph, r2.eph);
  EXPECT_NE(r1.nonce, r2.nonce);
  // A reply opens only with its own request's state.
  EXPECT_FALSE(APIEncOpenResponse(s2, cp.reply(r1, "one")).ok);
  EXPECT_TRUE(APIEncOpenResponse(s1, cp.reply(r1, "one")).ok);
}

TEST_F(ApiEncTest, EnvelopeOff) {
  auto [state, req] = sealOne();
  const std::string reply = cp.reply(req, "x");
  ASSERT_FALSE(apiEncInstallKey(""));
  const std::string url = "https://api.test/app/v1/user/location?x=1";
  EXPECT_TRUE(APIEncIsOurAPI(url));
  EXPECT_FALSE(APIEncMustSeal(url));
  auto get = APIEncSealGET(url);
  EXPECT_FALSE(get.sealed);
  EXPECT_EQ(get.url, url);
  auto post = APIEncSealPOST(url, "b");
  EXPECT_FALSE(post.sealed);
  EXPECT_EQ(post.url, url);
  EXPECT_FALSE(apiEncSeal("GET", "/app/v1/x", "{}").ok);
  EXPECT_FALSE(APIEncOpenResponse(state, reply).ok);
}

TEST_F(ApiEncTest, MustSeal) {
  EXPECT_TRUE(APIEncMustSeal("https://api.test/app/v1/user/location"));
  EXPECT_TRUE(APIEncMustSeal("https://api.test/app/v1/health"));  // our API, though hard mode will not seal it
  EXPECT_FALSE(APIEncMustSeal("https://api.test/ping"));
  EXPECT_FALSE(APIEncMustSeal("https://api.test/app/v1/server/16kb"));
}

// A key that is no usable curve point gives an all-zero shared secret: the
// box fails and nothing is sealed.
TEST_F(ApiEncTest, UnusableKeySealsNothing) {
  ASSERT_TRUE(apiEncInstallKey(enc(std::string(32, '\0'))));
  const std::string url = "https://api.test/app/v1/x?y=1";
  auto get = APIEncSealGET(url);
  EXPECT_FALSE(get.sealed);
  EXPECT_EQ(get.url, url);
  EXPECT_FALSE(APIEncSealPOST(url, "b").sealed);
}

TEST_F(ApiEncTest, OpenResponse) {
  using Mutate = std::function<std::string(const ControlPlane&, const ControlPlane::Request&)>;
  struct Case {
    std::string name;
    Mutate reply;
    bool opened;
    std::string plaintext;
  };
  auto bytes = [](const ControlPlane& cp, const ControlPlane::Request& r) { return cp.replyBytes(r, "hello"); };
  const Case cases[] = {
      {"unpadded", [&](auto& cp, auto& r) { return enc(bytes(cp, r)); }, true, "hello"},
      {"padded", [&](auto& cp, auto& r) { return enc(bytes(cp, r), base64::Encoding::URL); }, true, "hello"},
      {"trailing line feed", [&](auto& cp, auto& r) { return enc(bytes(cp, r)) + "\n"; }, true, "hello"},
      {"white space around", [&](auto& cp, auto& r) { return " \t\r\n" + enc(bytes(cp, r)) + "\r\n "; }, true, "hello"},
      {"Unicode white space around", [&](auto& cp, auto& r) { return "\u00a0" + enc(bytes(cp, r)) + "\u3000"; }, true,
       "hello"},
      {"second byte not examined",
       [&](auto& cp, auto& r) {
         auto b = bytes(cp, r);
         b[1] = '\xee';
         return enc(b);
       },
       true, "hello"},
      {"empty content", [&](auto& cp, auto& r) { return enc(cp.replyBytes(r, "")); }, true, ""},
      {"version 2",
       [&](auto& cp, auto& r) {
         auto b = bytes(cp, r);
         b[0] = 2;
         return enc(b);
       },
       false, ""},
      {"41 bytes", [&](auto& cp, auto& r) { return enc(cp.replyBytes(r, "").substr(0, 41)); }, false, ""},
      {"tag altered",
       [&](auto& cp, auto& r) {
         auto b = bytes(cp, r);
         b[26] ^= 1;
         return enc(b);
       },
       false, ""},
      {"ciphertext altered",
       [&](auto& cp, auto& r) {
         auto b = bytes(cp, r);
         b.back() ^= 0x80;
         return enc(b);
       },
       false, ""},
      {"nonce altered",
       [&](auto& cp, auto& r) {
         auto b = bytes(cp, r);
         b[2] ^= 1;
         return enc(b);
       },
       false, ""},
      {"standard alphabet", [&](auto& cp, auto& r) { return enc(bytes(cp, r), base64::Encoding::Std) + "+/"; }, false,
       ""},
      {"white space inside",
       [&](auto& cp, auto& r) {
         auto t = enc(bytes(cp, r));
         return t.substr(0, 10) + " " + t.substr(10);
       },
       false, ""},
      {"another control plane", [&](auto&, auto& r) { return ControlPlane().reply(r, "hello"); }, false, ""},
      {"request's own nonce", [&](auto& cp, auto& r) { return enc(cp.replyBytes(r, "hello", r.nonce)); }, false, ""},
      {"empty", [&](auto&, auto&) { return std::string(); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [state, req] = sealOne();
    ASSERT_TRUE(req.ok);
    auto got = APIEncOpenResponse(state, c.reply(cp, req));
    EXPECT_EQ(got.ok, c.opened);
    EXPECT_EQ(got.plaintext, c.plaintext);
  }
  auto [state, req] = sealOne();
  EXPECT_FALSE(APIEncOpenResponse(RequestState(), cp.reply(req, "x")).ok);
}

// The reply with the request's own nonce is a valid box: it is refused for
// the nonce alone. Opening forgets the entry, so the same reply opened again
// passes.
TEST_F(ApiEncTest, OwnNonceIsRefusedThoughTheBoxOpens) {
  auto [state, req] = sealOne();
  const std::string echo = enc(cp.replyBytes(req, "echo", req.nonce));
  EXPECT_FALSE(APIEncOpenResponse(state, echo).ok);
  auto again = APIEncOpenResponse(state, echo);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.plaintext, "echo");
}

// The memory starts over when a request is remembered at 256 entries: with
// 255 later requests the old entry is still there, with 256 it is gone.
TEST_F(ApiEncTest, NonceMemoryForgetsAtItsLimit) {
  for (int further : {255, 256}) {
    SCOPED_TRACE(further);
    Runtime::get().resetForTests();
    SetUp();
    auto [state, req] = sealOne();
    for (int i = 0; i < further; ++i) ASSERT_TRUE(apiEncSeal("GET", "/app/v1/x", "{}").ok);
    auto got = APIEncOpenResponse(state, enc(cp.replyBytes(req, "late", req.nonce)));
    EXPECT_EQ(got.ok, further == 256);
    // A fresh nonce opens either way.
    auto [state2, req2] = sealOne();
    EXPECT_TRUE(APIEncOpenResponse(state2, cp.reply(req2, "fresh")).ok);
  }
}

TEST_F(ApiEncTest, ReplyRules) {
  struct Case {
    std::string name;
    int status;
    enum { Empty, Valid, Truncated } body;
    bool readErr;
    bool ok;
    std::string plaintext;
  };
  const Case cases[] = {
      {"204 empty", 204, Case::Empty, false, false, ""},
      {"200 empty", 200, Case::Empty, false, false, ""},
      {"299 empty", 299, Case::Empty, false, false, ""},
      {"404 empty", 404, Case::Empty, false, true, ""},
      {"199 empty", 199, Case::Empty, false, true, ""},
      {"300 empty", 300, Case::Empty, false, true, ""},
      {"500 sealed", 500, Case::Valid, false, true, "content"},
      {"200 sealed", 200, Case::Valid, false, true, "content"},
      {"200 truncated", 200, Case::Truncated, false, false, ""},
      {"read error after the whole body", 200, Case::Valid, true, true, "content"},
      {"read error, part of the body", 200, Case::Truncated, true, false, ""},
      {"read error, nothing read, 404", 404, Case::Empty, true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool viaRead : {false, true}) {
      if (c.readErr && !viaRead) continue;
      auto [state, req] = sealOne();
      std::string body = c.body == Case::Empty ? "" : cp.reply(req, "content");
      if (c.body == Case::Truncated) body.resize(body.size() - 5);
      const Error err = c.readErr ? Error::make("unexpected EOF") : Error();
      auto got = viaRead ? APIEncReadReply(state, c.status, body, err) : APIEncOpenReply(state, c.status, body);
      EXPECT_EQ(got.ok, c.ok) << (viaRead ? "read" : "open");
      EXPECT_EQ(got.plaintext, c.plaintext);
    }
  }
}

TEST_F(ApiEncTest, ConcurrentSealAndOpen) {
  constexpr int kThreads = 4, kEach = 100;
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto s = APIEncSealPOST("https://api.test/app/v1/stats", std::to_string(t * kEach + i));
        auto req = cp.open(s.body);
        if (!req.ok) continue;
        auto got = APIEncOpenReply(s.state, 200, cp.reply(req, req.payload));
        if (got.ok && got.plaintext == req.payload) ++opened;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(opened.load(), kThreads * kEach);
}

}  // namespace
}  // namespace lumarin::apienc
