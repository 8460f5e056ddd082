#include "engines/proto/socks5/socks5_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engines/proto/common/error_kind.h"

namespace lumarin::proto::socks5 {
namespace {

using Step = ClientHandshake::Step;

struct Run {
  std::vector<std::vector<uint8_t>> sent;
  Step last;
  size_t leftover = 0;
};

// Plays the server's bytes to the handshake, in pieces of `piece` bytes.
Run play(ClientHandshake hs, const std::vector<uint8_t>& server, size_t piece) {
  Run r;
  Step s = hs.start();
  std::vector<uint8_t> in;
  size_t off = 0;
  for (;;) {
    if (s.kind == Step::Send) r.sent.push_back(s.send);
    if (s.kind == Step::Done || s.kind == Step::Failed) break;
    size_t used = 0;
    s = hs.input(in, used);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    if (s.kind != Step::NeedMore) continue;
    if (off == server.size()) break;
    size_t n = std::min(piece, server.size() - off);
    in.insert(in.end(), server.begin() + static_cast<std::ptrdiff_t>(off), server.begin() + static_cast<std::ptrdiff_t>(off + n));
    off += n;
    s = hs.input(in, used);
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
  }
  r.last = s;
  r.leftover = in.size() + (server.size() - off);
  return r;
}

std::vector<uint8_t> v(std::initializer_list<int> l) {
  std::vector<uint8_t> out;
  for (int b : l) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(Socks5Handshake, SendsWhatEachStepCallsFor) {
  for (size_t piece : {size_t{1}, size_t{3}, size_t{100}}) {
    // No authentication, an IPv4 bound address, and bytes after the reply.
    auto r = play(ClientHandshake("", "", kCmdConnect, {"example.com", 80}),
                  v({5, 0, 5, 0, 0, 1, 10, 0, 0, 1, 0x1F, 0x90, 'x', 'y'}), piece);
    ASSERT_EQ(r.last.kind, Step::Done) << r.last.err.text();
    EXPECT_EQ(r.last.bound, (HostPort{"10.0.0.1", 8080}));
    EXPECT_EQ(r.sent, (std::vector<std::vector<uint8_t>>{
                          v({5, 1, 0}), v({5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 80})}));
    EXPECT_EQ(r.leftover, 2u) << piece;
    // Username and password, an IPv6 bound address.
    r = play(ClientHandshake("u", "pw", kCmdUdpAssociate, {"0.0.0.0", 0}),
             v({5, 2, 1, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}), piece);
    ASSERT_EQ(r.last.kind, Step::Done) << r.last.err.text();
    EXPECT_EQ(r.last.bound, (HostPort{"::1", 53}));
    ASSERT_EQ(r.sent.size(), 3u);
    EXPECT_EQ(r.sent[0], v({5, 2, 0, 2}));
    EXPECT_EQ(r.sent[1], v({1, 1, 'u', 2, 'p', 'w'}));
    EXPECT_EQ(r.sent[2], v({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
}

TEST(Socks5Handshake, FailuresSayWhyWithTheirKinds) {
  struct Case {
    const char* what;
    bool auth;
    std::vector<uint8_t> server;
    std::string err;
    ErrorKind kind;
  } cases[] = {
      {"no acceptable method", false, v({5, 0xFF}), "socks: no acceptable authentication methods: authentication refused by the server",
       ErrorKind::AuthRefused},
      {"bad credentials", true, v({5, 2, 1, 1}), "socks: username/password authentication failed: authentication refused by the server",
       ErrorKind::AuthRefused},
      {"password asked without one", false, v({5, 2}), "socks: unsupported authentication method 2", ErrorKind::Other},
      {"gssapi", true, v({5, 1}), "socks: unsupported authentication method 1", ErrorKind::Other},
      {"not socks5", false, v({4, 0}), "socks: unexpected protocol version 4", ErrorKind::Other},
      {"bad auth version", true, v({5, 2, 5, 0}), "socks: invalid username/password version 5", ErrorKind::Other},
      {"refused", false, v({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "unknown error connection refused", ErrorKind::Refused},
      {"host unreachable", false, v({5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}), "unknown error host unreachable", ErrorKind::NoRoute},
      {"network unreachable", false, v({5, 0, 5, 3, 0, 1}), "unknown error network unreachable", ErrorKind::NoRoute},
      {"general failure", false, v({5, 0, 5, 1, 0, 1}), "unknown error general SOCKS server failure", ErrorKind::Other},
      {"unknown code", false, v({5, 0, 5, 9, 0, 1}), "unknown error unknown code: 9", ErrorKind::Other},
      {"bad reply version", false, v({5, 0, 4, 0, 0, 1}), "socks: unexpected protocol version 4", ErrorKind::Other},
      {"bad address type", false, v({5, 0, 5, 0, 0, 2, 0, 0}), "socks: invalid address type 2", ErrorKind::Other},
      {"empty bound name", false, v({5, 0, 5, 0, 0, 3, 0, 0, 1}), "socks: invalid socks address: empty host name", ErrorKind::Other},
  };
  for (const auto& c : cases) {
    ClientHandshake hs(c.auth ? "u" : "", c.auth ? "p" : "", kCmdConnect, {"1.2.3.4", 1});
    auto r = play(std::move(hs), c.server, 1);
    ASSERT_EQ(r.last.kind, Step::Failed) << c.what;
    EXPECT_EQ(r.last.err.text(), c.err) << c.what;
    EXPECT_EQ(errorKind(r.last.err), c.kind) << c.what;
  }
  // Too long a user name fails before anything is sent.
  ClientHandshake longName(std::string(256, 'u'), "p", kCmdConnect, {"1.2.3.4", 1});
  EXPECT_EQ(longName.start().kind, Step::Failed);
}

TEST(Socks5Handshake, CutRepliesWaitForMore) {
  std::vector<uint8_t> server = v({5, 2, 1, 0, 5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 1});
  for (size_t cut = 0; cut < server.size(); ++cut) {
    auto r = play(ClientHandshake("u", "p", kCmdConnect, {"1.2.3.4", 1}),
                  std::vector<uint8_t>(server.begin(), server.begin() + static_cast<std::ptrdiff_t>(cut)), 1);
    EXPECT_EQ(r.last.kind, Step::NeedMore) << cut;
  }
  auto r = play(ClientHandshake("u", "p", kCmdConnect, {"1.2.3.4", 1}), server, 1);
  ASSERT_EQ(r.last.kind, Step::Done);
  EXPECT_EQ(r.last.bound, (HostPort{"host", 1}));
}

TEST(Socks5Udp, HeaderRoundTripAndFragmentsRefused) {
  std::vector<uint8_t> d;
  ASSERT_FALSE(appendUdpHeader({"8.8.4.4", 53}, d));
  EXPECT_EQ(d, v({0, 0, 0, 1, 8, 8, 4, 4, 0, 53}));
  d.push_back('q');
  auto p = decodeUdpPacket(d);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->from, (HostPort{"8.8.4.4", 53}));
  EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), "q");
  d[2] = 1;
  EXPECT_EQ(decodeUdpPacket(d).error().text(), "socks: fragmented UDP datagram (fragment 1) dropped");
  EXPECT_EQ(decodeUdpPacket(v({0, 0, 0})).error().text(), "socks: short UDP datagram");
  EXPECT_EQ(decodeUdpPacket(v({0, 0, 0, 1, 1, 2})).error().text(), "socks: truncated socks address");
}

}  // namespace
}  // namespace lumarin::proto::socks5
