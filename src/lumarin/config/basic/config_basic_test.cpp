#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/direct.h"
#include "configyaml/yaml_reader.h"
#include "lumarin/config/basic/shadowsocks_config.h"
#include "lumarin/config/module.h"

namespace lumarin::config {
namespace {

std::shared_ptr<TransportProvider> provider() { return NewDefaultTransportProvider(newTcpDialer(), newUdpDialer()); }

ConfigNode yaml(const std::string& text) {
  auto n = configyaml::ParseConfigYAML(text);
  EXPECT_TRUE(n) << text;
  return n ? *n : ConfigNode();
}

template <class T>
Result<T> parseWith(const std::shared_ptr<TypeParser<T>>& parser, const std::string& text) {
  return blockOn(parser->parse(Context::background(), yaml(text)));
}

std::string ssURL(const std::string& plain) { return "ss://" + base64::encode(plain, base64::Encoding::RawURL); }

TEST(DialEndpoint, AddressErrors) {
  auto p = provider();
  std::pair<const char*, const char*> cases[] = {
      {"example.com", "invalid address format: address example.com: missing port in address"},
      {"example.com:0", "port must not be zero"},
      {"':443'", "host must not be empty"},
      {"'example.com:'", "port must not be empty"},
      {"example.com:70000", "invalid port number: strconv.ParseUint: parsing \"70000\": value out of range"},
      {"~", "endpoint config cannot be nil"},
      {"[1, 2]", "endpoint config of type []interface {} is not supported"},
      {"{address: 'h:1', dialer: 7}", "failed to create sub-dialer: parser not specified"},
      {"{$type: dial, address: 'h:1', extra: 1}",
       "parser \"dial\" failed: error decoding YAML: yaml: unmarshal errors:\n  line 1: field extra not found in type "
       "config.DialEndpointConfig"},
  };
  for (auto [text, want] : cases) {
    auto r = parseWith(p->streamEndpoints, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), want) << text;
  }
  auto ok = parseWith(p->packetEndpoints, "{$type: dial, address: 'h:53'}");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)->info.connType, ConnType::Direct);
  EXPECT_EQ((*ok)->info.firstHop, "h:53");
}

TEST(Registry, DialerFallbacks) {
  auto p = provider();
  auto base = parseWith(p->streamDialers, "~");
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, p->baseStreamDialer);
  EXPECT_EQ(parseWith(p->streamDialers, "7").error().text(), "parser not specified");
  EXPECT_EQ(parseWith(p->packetListeners, "udp").error().text(), "parser not specified");
  auto direct = parseWith(p->packetListeners, "~");
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->info.connType, ConnType::Direct);
  auto absent = parseWith(p->transportPairs, "~");
  EXPECT_EQ(absent.error().text(), "invalid shadowsocks config type <nil>");
  auto missing = parseWith(p->transportPairs, "{$type: nosuch}");
  EXPECT_EQ(missing.error().text(),
            "parser \"nosuch\" for type *config.TransportPair is not available: unsupported operation");
  EXPECT_TRUE(is(missing.error(), unsupportedError()));
}

TEST(Registry, FirstSupportedAcrossTypes) {
  auto p = provider();
  std::string url = ssURL("aes-128-gcm:test@10.0.0.1:8388");
  for (const std::string& text : {"{$type: first-supported, options: [{$type: nosuch}, '" + url + "']}",
                                  "{$type: first-supported, options: ['" + url + "', {$type: nosuch}]}"}) {
    auto pair = parseWith(p->transportPairs, text);
    ASSERT_TRUE(pair) << pair.error().text();
    EXPECT_EQ((*pair)->streamDialer->info.firstHop, "10.0.0.1:8388");
    EXPECT_EQ((*pair)->packetListener->info.connType, ConnType::Tunneled);
  }
  auto malformed = parseWith(p->transportPairs,
                             "{$type: first-supported, options: [{endpoint: 'h:1', cipher: nope, secret: s}, '" + url + "']}");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text().rfind("parser \"first-supported\" failed: invalid cipher: ", 0), 0u)
      << malformed.error().text();
}

TEST(Shadowsocks, ConfigForms) {
  struct Case {
    std::string text;
    const char* firstHop;  // nullptr: an error is expected
    const char* err;
  };
  Case cases[] = {
      {"ss://aes-128-gcm:secret@[::1]:8388", "[::1]:8388", nullptr},
      {ssURL("chacha20-ietf-poly1305:pw@1.2.3.4:443") + "#tag", "1.2.3.4:443", nullptr},
      {"ss://" + base64::encode("aes-256-gcm:pw", base64::Encoding::RawURL) + "@h.example:8000/?prefix=%16%03", "h.example:8000", nullptr},
      {"{server: '::1', server_port: 8388, method: aes-192-gcm, password: pw}", "[::1]:8388", nullptr},
      {"{endpoint: 'h:1', cipher: AEAD_AES_128_GCM, secret: s, prefix: \"\\u00e9\"}", "h:1", nullptr},
      {"{endpoint: 'h:1', cipher: AES-128-GCM, secret: s, prefix: \"\\u20ac\"}", nullptr,
       "invalid prefix: character out of range: 8364"},
      {"{endpoint: 'h:1', cipher: '', secret: s}", nullptr, "cipher must not be empty"},
      {"{endpoint: 'h:1', cipher: aes-128-gcm}", nullptr, "secret must not be empty"},
      {"{endpoint: 'h:1', server: h, cipher: aes-128-gcm, secret: s}", nullptr,
       "error decoding YAML: yaml: unmarshal errors:\n  line 1: field server not found in type config.ShadowsocksConfig"},
      {"{cipher: aes-128-gcm}", nullptr, "shadowsocks config missing endpoint"},
      {"5", nullptr, "invalid shadowsocks config type int"},
      {"'ss://aes-128-gcm@h:1'", nullptr,
       "failed to decode host string [ss://aes-128-gcm@h:1]: illegal base64 data at input byte 1"},
      {"'ss://%zz'", nullptr, "string config is not a valid URL"},
      {"{endpoint: 'h', cipher: aes-128-gcm, secret: s}", nullptr,
       "failed to create StreamEndpoint: invalid address format: address h: missing port in address"},
  };
  auto p = provider();
  for (const auto& c : cases) {
    auto pair = parseWith(p->transportPairs, c.text);
    if (c.firstHop) {
      ASSERT_TRUE(pair) << c.text << ": " << pair.error().text();
      EXPECT_EQ((*pair)->streamDialer->info.firstHop, c.firstHop);
      EXPECT_EQ((*pair)->streamDialer->info.connType, ConnType::Tunneled);
    } else {
      ASSERT_FALSE(pair) << c.text;
      EXPECT_EQ(pair.error().text(), c.err) << c.text;
    }
  }
}

TEST(Shadowsocks, UrlsParse) {
  auto plain = parseShadowsocksURL("ss://aes-128-gcm:p%40ss@h:1");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->cipher, "aes-128-gcm");
  EXPECT_EQ(plain->secret, "p@ss");
  auto legacy = parseShadowsocksURL(ssURL("aes-128-gcm:a:b@c@h:2") + "#t");
  ASSERT_TRUE(legacy) << legacy.error().text();
  EXPECT_EQ(legacy->secret, "a:b@c");  // the last at-sign ends the secret
  EXPECT_EQ(*legacy->endpoint.str(), "h:2");
  EXPECT_EQ(parseShadowsocksURL(ssURL("aes-128-gcm:nohost")).error().text(), "invalid user info");
  EXPECT_EQ(parseShadowsocksURL(ssURL("nocolon@h:1")).error().text(), "invalid cipher info: no ':' separator");
}

TEST(Websocket, UrlNormalisation) {
  auto p = provider();
  struct Case {
    const char* text;
    const char* firstHop;
    const char* err;
  };
  Case cases[] = {
      {"{$type: websocket, url: 'https://example.com/path'}", "example.com:443", nullptr},
      {"{$type: websocket, url: 'https://example.com:8443/path'}", "example.com:8443", nullptr},
      {"{$type: websocket, url: 'http://[::1]/x'}", "[::1]:80", nullptr},
      {"{$type: websocket, url: 'wss://a.example/', endpoint: 'b.example:9000'}", "b.example:9000", nullptr},
      {"{$type: websocket, url: 'ftp://example.com/'}", nullptr,
       "parser \"websocket\" failed: failed to parse websocket endpoint: port must not be empty"},
      {"{$type: websocket, url: 'ws://h:x/'}", nullptr,
       "parser \"websocket\" failed: url is invalid: parse \"ws://h:x/\": invalid port \":x\" after host"},
      {"{$type: websocket, uri: 'ws://h/'}", nullptr,
       "parser \"websocket\" failed: invalid config format: error decoding YAML: yaml: unmarshal errors:\n  line 1: "
       "field uri not found in type config.WebsocketEndpointConfig"},
  };
  for (const auto& c : cases) {
    auto ep = parseWith(p->streamEndpoints, c.text);
    if (c.firstHop) {
      ASSERT_TRUE(ep) << c.text << ": " << ep.error().text();
      EXPECT_EQ((*ep)->info.firstHop, c.firstHop);
    } else {
      ASSERT_FALSE(ep) << c.text;
      EXPECT_EQ(ep.error().text(), c.err);
    }
  }
}

TEST(TCPUDP, HalvesParseIndependently) {
  auto p = provider();
  auto direct = parseWith(p->transportPairs, "{$type: tcpudp}");
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->streamDialer->info.connType, ConnType::Direct);
  EXPECT_EQ((*direct)->packetListener->info.connType, ConnType::Direct);
  auto mixed = parseWith(p->transportPairs, "{$type: tcpudp, tcp: '" + ssURL("aes-128-gcm:x@h:1") +
                                                "', udp: {$type: shadowsocks, endpoint: 'u:2', cipher: aes-256-gcm, secret: y}}");
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ((*mixed)->streamDialer->info.firstHop, "h:1");
  EXPECT_EQ((*mixed)->packetListener->info.firstHop, "u:2");
  EXPECT_EQ(parseWith(p->transportPairs, "{$type: tcpudp, tcp: 7}").error().text(),
            "parser \"tcpudp\" failed: failed to parse StreamDialer: parser not specified");
  EXPECT_EQ(parseWith(p->transportPairs, "{$type: tcpudp, udp: 7}").error().text(),
            "parser \"tcpudp\" failed: failed to parse PacketListener: parser not specified");
}

}  // namespace
}  // namespace lumarin::config
