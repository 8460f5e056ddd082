#include "lumarin/tun2socks/ipv6_refusal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "stack/stack_packets.h"
#include "support/peers.h"

namespace lumarin::tun2socks {
namespace {

using stack::testing::buildTcp;
using stack::testing::buildUdp;
using stack::testing::TcpSegment;
namespace st = stack::testing;

const HostPort kApp{"fd00:200::2", 40000};
const HostPort kServer{"2001:db8::1", 443};

// An IPv6 packet with raw extension headers and payload after the header.
std::vector<uint8_t> ipv6(uint8_t next, const std::vector<uint8_t>& body, const std::string& src = kApp.host,
                          const std::string& dst = kServer.host) {
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(body.size() >> 8);
  p[5] = static_cast<uint8_t>(body.size());
  p[6] = next;
  p[7] = 64;
  inet_pton(AF_INET6, src.c_str(), p.data() + 8);
  inet_pton(AF_INET6, dst.c_str(), p.data() + 24);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Whether the upper-layer checksum of an IPv6 packet (no extension headers)
// verifies.
bool checksumOK(const std::vector<uint8_t>& p) {
  uint64_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += be16(p.data() + i);
  size_t len = p.size() - 40;
  sum += len + p[6];
  for (size_t i = 40; i + 1 < p.size(); i += 2) sum += be16(p.data() + i);
  if (len % 2) sum += uint32_t(p.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

TcpSegment seg(uint8_t flags, uint32_t seq, uint32_t ack, size_t payload = 0) {
  TcpSegment s;
  s.src = kApp;
  s.dst = kServer;
  s.flags = flags;
  s.seq = seq;
  s.ack = ack;
  s.payload.assign(payload, 'x');
  return s;
}

TEST(IPv6Refusal, TcpResets) {
  struct Case {
    const char* name;
    TcpSegment in;
    uint8_t flags;
    uint32_t seq, ack;
  } cases[] = {
      {"SYN", seg(st::kSyn, 1000, 0), st::kRst | st::kAck, 0, 1001},
      {"SYN with data and FIN", seg(st::kSyn | st::kFin, 1000, 0, 10), st::kRst | st::kAck, 0, 1012},
      {"data with ACK", seg(st::kAck | st::kPsh, 5000, 777, 100), st::kRst, 777, 0},
      {"bare FIN", seg(st::kFin, 0xffffffff, 0), st::kRst | st::kAck, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = refuseIPv6(buildTcp(c.in));
    EXPECT_EQ(r.note, "tcp rst");
    EXPECT_TRUE(r.counted);
    ASSERT_EQ(r.reply.size(), 60u);
    auto p = st::parsePacket(r.reply);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->src, kServer);
    EXPECT_EQ(p->dst, kApp);
    EXPECT_EQ(p->flags, c.flags);
    EXPECT_EQ(p->seq, c.seq);
    EXPECT_EQ(p->ack, c.ack);
    EXPECT_EQ(p->window, 0);
    EXPECT_EQ(r.reply[7], 64);          // hop limit
    EXPECT_EQ(r.reply[40 + 12], 0x50);  // data offset 5
    EXPECT_TRUE(checksumOK(r.reply));
  }
}

TEST(IPv6Refusal, IcmpReplies) {
  auto udp = buildUdp(kApp, {kServer.host, 53}, std::vector<uint8_t>(1452, 'q'));  // 1500 bytes
  ASSERT_EQ(udp.size(), 1500u);
  std::vector<uint8_t> echo = {128, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};
  std::vector<uint8_t> sctp(12, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    uint8_t code;
    const char* note;
  } cases[] = {
      {"udp 1500", udp, 4, "icmpv6 port unreachable"},
      {"echo request", ipv6(58, echo), 1, "icmpv6 administratively prohibited"},
      {"sctp", ipv6(132, sctp), 1, "icmpv6 administratively prohibited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = refuseIPv6(c.in);
    EXPECT_EQ(r.note, c.note);
    size_t quoted = std::min<size_t>(c.in.size(), 1232);
    ASSERT_EQ(r.reply.size(), 48 + quoted);
    EXPECT_EQ(be16(r.reply.data() + 4), quoted + 8);
    EXPECT_EQ(r.reply[6], 58);
    EXPECT_EQ(r.reply[40], 1);
    EXPECT_EQ(r.reply[41], c.code);
    EXPECT_EQ(be32(r.reply.data() + 44), 0u);
    EXPECT_EQ(0, std::memcmp(r.reply.data() + 8, c.in.data() + 24, 16));
    EXPECT_EQ(0, std::memcmp(r.reply.data() + 24, c.in.data() + 8, 16));
    EXPECT_EQ(0, std::memcmp(r.reply.data() + 48, c.in.data(), quoted));
    EXPECT_TRUE(checksumOK(r.reply));
  }
  EXPECT_EQ(refuseIPv6(udp).reply.size(), 1280u);
}

TEST(IPv6Refusal, DropsAndExtensionHeaders) {
  std::vector<uint8_t> udpBody = {0x9c, 0x40, 0, 53, 0, 12, 0, 0, 'a', 'b', 'c', 'd'};
  std::vector<uint8_t> hopByHop = {17, 0, 1, 4, 0, 0, 0, 0};  // next UDP, 8 bytes
  auto withHop = hopByHop;
  withHop.insert(withHop.end(), udpBody.begin(), udpBody.end());
  std::vector<uint8_t> firstFrag = {6, 0, 0, 1, 0, 0, 0, 9};  // next TCP, offset 0, M set
  auto tcpBody = buildTcp(seg(st::kSyn, 1, 0));
  tcpBody.erase(tcpBody.begin(), tcpBody.begin() + 40);
  auto withFrag = firstFrag;
  withFrag.insert(withFrag.end(), tcpBody.begin(), tcpBody.end());
  std::vector<uint8_t> laterFrag = {17, 0, 0x05, 0x01, 0, 0, 0, 9};  // offset 160
  std::vector<uint8_t> longDest = {17, 4, 0, 0, 0, 0, 0, 0};         // claims 40 bytes
  std::vector<uint8_t> neighbourSolicitation = {135, 0, 0, 0, 0, 0, 0, 0};
  auto tcpShortOffset = buildTcp(seg(st::kSyn, 1, 0));
  tcpShortOffset[40 + 12] = 0x40;
  auto tcpRst = buildTcp(seg(st::kRst, 1, 0));
  auto trailing = buildTcp(seg(st::kSyn, 1, 0));
  trailing.resize(trailing.size() + 30, 0xee);  // bytes past the payload length are ignored
  std::vector<uint8_t> zeroPayload = ipv6(17, {});

  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    const char* note;
    bool reply;
    bool counted;
  } cases[] = {
      {"39 bytes", std::vector<uint8_t>(39, 0x60), "dropped (malformed)", false, true},
      {"payload length 0", zeroPayload, "dropped (malformed)", false, true},
      {"payload length past the end",
       [&] {
         auto p = ipv6(17, udpBody);
         p[5] += 1;
         return p;
       }(),
       "dropped (malformed)", false, true},
      {"unspecified source", ipv6(17, udpBody, "::"), "dropped (multicast or unspecified address)", false, false},
      {"multicast source", ipv6(17, udpBody, "ff02::1"), "dropped (multicast or unspecified address)", false, false},
      {"neighbour solicitation to multicast", ipv6(58, neighbourSolicitation, kApp.host, "ff02::1:ff00:1"),
       "dropped (multicast or unspecified address)", false, false},
      {"neighbour solicitation to unicast", ipv6(58, neighbourSolicitation), "dropped (icmpv6)", false, true},
      {"no next header", ipv6(59, {1, 2, 3}), "dropped (no next header)", false, true},
      {"hop-by-hop then udp", ipv6(0, withHop), "icmpv6 port unreachable", true, true},
      {"first fragment of tcp", ipv6(44, withFrag), "tcp rst", true, true},
      {"later fragment", ipv6(44, laterFrag), "dropped (non-first fragment)", false, true},
      {"extension header past the end", ipv6(60, longDest), "dropped (malformed)", false, true},
      {"extension header cut short", ipv6(43, {17, 0, 0}), "dropped (malformed)", false, true},
      {"tcp header short", ipv6(6, std::vector<uint8_t>(19, 0)), "dropped (malformed)", false, true},
      {"tcp data offset 4", tcpShortOffset, "dropped (malformed)", false, true},
      {"tcp rst", tcpRst, "dropped (tcp rst)", false, true},
      {"trailing bytes", trailing, "tcp rst", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = refuseIPv6(c.in);
    EXPECT_EQ(r.note, c.note);
    EXPECT_EQ(!r.reply.empty(), c.reply);
    EXPECT_EQ(r.counted, c.counted);
  }
}

// scapy, an independent decoder, checks every field and checksum of the
// replies to packets it built itself.
const char* kScapyCheck = R"PY(
import sys
from scapy.all import IPv6, IPv6ExtHdrHopByHop, IPv6ExtHdrFragment, TCP, UDP, ICMPv6EchoRequest, ICMPv6DestUnreach, raw

def requests():
    a, b = "fd00:200::2", "2001:db8::1"
    return {
        "syn": IPv6(src=a, dst=b)/TCP(sport=40000, dport=443, flags="S", seq=1000),
        "ack": IPv6(src=a, dst=b)/TCP(sport=40001, dport=80, flags="PA", seq=5, ack=99)/(b"x"*33),
        "finpayload": IPv6(src=a, dst=b)/TCP(sport=40002, dport=22, flags="F", seq=7)/(b"y"*5),
        "udp": IPv6(src=a, dst=b)/UDP(sport=5353, dport=53)/(b"q"*1452),
        "echo": IPv6(src=a, dst=b)/ICMPv6EchoRequest(id=1, seq=2, data=b"ping"),
        "hbh-udp": IPv6(src=a, dst=b)/IPv6ExtHdrHopByHop()/UDP(sport=1, dport=2)/b"z",
        "frag-tcp": IPv6(src=a, dst=b)/IPv6ExtHdrFragment(offset=0, m=1)/TCP(sport=3, dport=4, flags="S", seq=41),
    }

def check(name, req, rep):
    rep = IPv6(rep)
    assert rep.version == 6 and rep.tc == 0 and rep.fl == 0 and rep.hlim == 64, name
    assert rep.src == req.dst and rep.dst == req.src, name
    if name in ("syn", "ack", "finpayload", "frag-tcp"):
        t, q = rep[TCP], req[TCP]
        assert rep.plen == 20 and rep.nh == 6 and t.dataofs == 5 and t.window == 0 and t.urgptr == 0, name
        assert t.sport == q.dport and t.dport == q.sport, name
        if "A" in q.flags:
            assert t.flags == "R" and t.seq == q.ack and t.ack == 0, name
        else:
            n = len(q.payload) + (1 if "S" in q.flags else 0) + (1 if "F" in q.flags else 0)
            assert t.flags == "RA" and t.seq == 0 and t.ack == q.seq + n, name
        got = t.chksum
        del t.chksum
        assert IPv6(raw(rep))[TCP].chksum == got, name
    else:
        u = rep[ICMPv6DestUnreach]
        quoted = raw(req)[:1232]
        assert rep.nh == 58 and rep.plen == len(quoted) + 8, name
        assert u.type == 1 and u.code == (4 if name in ("udp", "hbh-udp") else 1), name
        assert raw(u)[8:] == quoted, name
        got = u.cksum
        del u.cksum
        assert IPv6(raw(rep))[ICMPv6DestUnreach].cksum == got, name
    print("ok", name)

reqs = requests()
if sys.argv[1] == "gen":
    for name, p in reqs.items():
        print(name, raw(p).hex())
else:
    for line in open(sys.argv[2]):
        name, rep = line.split()
        check(name, reqs[name], bytes.fromhex(rep))
)PY";

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (pclose(f) != 0) out += "\n(exit status not 0)";
  }
  return out;
}

TEST(IPv6Refusal, RepliesCheckedByScapy) {
  if (system("/usr/bin/python3 -c 'import scapy.all' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-scapy is not installed for /usr/bin/python3";
  lumarin::testing::TempDir dir;
  lumarin::testing::writeFile(dir.file("check.py"), kScapyCheck);
  std::istringstream gen(run("/usr/bin/python3 " + dir.file("check.py") + " gen 2>&1"));
  std::ostringstream replies, want;
  std::string name, reqHex;
  int n = 0;
  while (gen >> name >> reqHex) {
    std::vector<uint8_t> req;
    for (size_t i = 0; i + 1 < reqHex.size(); i += 2) req.push_back(std::stoi(reqHex.substr(i, 2), nullptr, 16));
    auto r = refuseIPv6(req);
    ASSERT_FALSE(r.reply.empty()) << name << ": " << r.note;
    replies << name << " " << hex(r.reply) << "\n";
    want << "ok " << name << "\n";
    ++n;
  }
  ASSERT_EQ(n, 7) << gen.str();
  lumarin::testing::writeFile(dir.file("replies.txt"), replies.str());
  EXPECT_EQ(run("/usr/bin/python3 " + dir.file("check.py") + " check " + dir.file("replies.txt") + " 2>&1"),
            want.str());
}

}  // namespace
}  // namespace lumarin::tun2socks
