/*
 * Builds A and AAAA queries and reads their answers with c-ares's wire-format helpers. parseAnswer
 * checks the header and that the single question matches the name and type asked before c-ares
 * extracts any records, so a reply to another query is rejected first. Both entry points call
 * initAres first.
 */
#include "engines/singbox/dns_message.h"

#include <arpa/inet.h>
#include <ares.h>
#include <netdb.h>

#include <cctype>
#include <mutex>

#include "base/format.h"

namespace lumarin::singbox {

namespace {

constexpr int kClassIN = 1;
constexpr int kMaxUdpSize = 1232;
// Capacity of the record arrays given to c-ares; addresses beyond it are not read.
constexpr int kMaxAddresses = 64;

void initAres() {
  static std::once_flag once;
  // call_once keeps the global c-ares initialization to one run even when first queries arrive on
  // several threads.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

const Error& noSuchHostError() {
  static const Error e = Error::make("no such host");
  return e;
}

Result<std::vector<uint8_t>> buildQuery(std::string_view name, QueryType type, uint16_t id) {
  initAres();
  // 253 is the longest textual domain name; an embedded NUL would cut the name short at c_str().
  if (name.empty() || name.size() > 253 || name.find('\0') != std::string_view::npos)
    return fail(errorf("dns: bad name %q", name));
  std::string n(name);
  unsigned char* buf = nullptr;
  int len = 0;
  // The 1 requests recursion; c-ares allocates buf, which is copied and then released.
  int rc = ares_create_query(n.c_str(), kClassIN, static_cast<int>(type), id, 1, &buf, &len, kMaxUdpSize);
  if (rc != ARES_SUCCESS) return fail(errorf("dns: bad name %q: %s", name, ares_strerror(rc)));
  std::vector<uint8_t> out(buf, buf + len);
  ares_free_string(buf);
  return out;
}

namespace {

// Trailing dots and case are ignored, so "Tunnel.TEST." matches "tunnel.test".
bool sameName(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '.') a.remove_suffix(1);
  while (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whether the message's one question is (name, type).
bool asksFor(std::span<const uint8_t> msg, std::string_view name, QueryType type) {
  // Bytes 4 and 5 hold the question count; parseAnswer has already ensured the 12-byte header
  // exists. The name starts at offset 12 and len is its encoded length, so the type sits at 12 +
  // len.
  if ((msg[4] << 8 | msg[5]) != 1) return false;
  char* qname = nullptr;
  long len = 0;
  if (ares_expand_name(msg.data() + 12, msg.data(), static_cast<int>(msg.size()), &qname, &len) != ARES_SUCCESS ||
      !qname)
    return false;
  bool same = sameName(qname, name);
  ares_free_string(qname);
  size_t at = 12 + static_cast<size_t>(len);
  if (!same || len <= 0 || at + 4 > msg.size()) return false;
  return (msg[at] << 8 | msg[at + 1]) == static_cast<int>(type);
}

}  // namespace

Result<DnsAnswer> parseAnswer(std::span<const uint8_t> msg, std::string_view name, uint16_t id, QueryType type) {
  initAres();
  if (msg.size() < 12) return fail(Error::make("dns: short response"));
  uint16_t gotId = static_cast<uint16_t>(msg[0] << 8 | msg[1]);
  if (gotId != id) return fail(Error::make("dns: response to another query"));
  // Byte 2: 0x80 is the response bit, 0x02 the truncation bit.
  if (!(msg[2] & 0x80)) return fail(Error::make("dns: not a response"));
  if (msg[2] & 0x02) return fail(Error::make("dns: truncated response"));
  if (!asksFor(msg, name, type)) return fail(Error::make("dns: response to another question"));
  int rcode = msg[3] & 0x0F;
  if (rcode == 3) return fail(noSuchHostError());
  if (rcode != 0) return fail(errorf("server misbehaving (rcode %d)", rcode));
  DnsAnswer a;
  // n goes in as the array capacity and comes back as the count c-ares stored.
  int n = kMaxAddresses;
  int rc;
  char text[INET6_ADDRSTRLEN] = {};
  int minTtl = -1;
  if (type == QueryType::A) {
    ares_addrttl addrs[kMaxAddresses];
    rc = ares_parse_a_reply(msg.data(), static_cast<int>(msg.size()), nullptr, addrs, &n);
    if (rc == ARES_SUCCESS)
      for (int i = 0; i < n; ++i) {
        inet_ntop(AF_INET, &addrs[i].ipaddr, text, sizeof text);
        a.addresses.emplace_back(text);
        // The smallest TTL wins, e.g. records with 300 and 60 give 60.
        if (minTtl < 0 || addrs[i].ttl < minTtl) minTtl = addrs[i].ttl;
      }
  } else {
    ares_addr6ttl addrs[kMaxAddresses];
    rc = ares_parse_aaaa_reply(msg.data(), static_cast<int>(msg.size()), nullptr, addrs, &n);
    if (rc == ARES_SUCCESS)
      for (int i = 0; i < n; ++i) {
        inet_ntop(AF_INET6, &addrs[i].ip6addr, text, sizeof text);
        a.addresses.emplace_back(text);
        if (minTtl < 0 || addrs[i].ttl < minTtl) minTtl = addrs[i].ttl;
      }
  }
  // ENODATA (no records of this type) is an empty answer with a zero TTL, not an error.
  if (rc == ARES_ENODATA) return a;
  if (rc != ARES_SUCCESS) return fail(errorf("dns: malformed response: %s", ares_strerror(rc)));
  a.ttl = std::chrono::seconds(minTtl < 0 ? 0 : minTtl);
  return a;
}

}  // namespace lumarin::singbox
