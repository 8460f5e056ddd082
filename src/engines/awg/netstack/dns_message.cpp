#include "engines/awg/netstack/dns_message.h"

#include <ares.h>
#include <arpa/inet.h>

#include <cctype>
#include <mutex>

#include "base/format.h"

namespace lumarin::awg::netstack::dns {

namespace {

constexpr size_t kHeader = 12;
constexpr int kMaxAddresses = 64;
constexpr int kClassIN = 1;

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

uint16_t be16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

Error malformed(std::string_view why) { return errorf("malformed DNS answer: %s", why); }

bool sameName(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

bool validName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char ch : name) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    auto u = static_cast<unsigned char>(ch);
    if (!std::isalnum(u) && ch != '-' && ch != '_') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

Result<std::vector<uint8_t>> buildQuery(std::string_view name, QType type, uint16_t id) {
  if (!validName(name)) return fail(errorf("invalid domain name %q", name));
  initOnce();
  std::string n(name);
  unsigned char* buf = nullptr;
  int len = 0;
  int rc = ares_create_query(n.c_str(), kClassIN, static_cast<int>(type), id, 1, &buf, &len, 0);
  if (rc != ARES_SUCCESS || buf == nullptr || len <= 0) {
    if (buf != nullptr) ares_free_string(buf);
    return fail(errorf("cannot build a DNS query for %q: %s", name, ares_strerror(rc)));
  }
  std::vector<uint8_t> out(buf, buf + len);
  ares_free_string(buf);
  return out;
}

Result<Answer> parseAnswer(std::span<const uint8_t> msg, std::string_view name, QType type, uint16_t id) {
  if (msg.size() < kHeader) return fail(malformed("shorter than its header"));
  if (msg.size() > 65535) return fail(malformed("longer than a DNS message"));
  if (be16(msg, 0) != id) return fail(malformed("identifier does not match the query"));
  const uint16_t flags = be16(msg, 2);
  if ((flags & 0x8000) == 0) return fail(malformed("not a response"));
  if (((flags >> 11) & 0xf) != 0) return fail(malformed("not an answer to a standard query"));
  const uint16_t qd = be16(msg, 4);
  Answer a;
  a.truncated = (flags & 0x0200) != 0;
  a.rcode = flags & 0xf;
  if (qd > 1) return fail(malformed("more than one question"));
  if (qd == 0 && !a.truncated) return fail(malformed("the question is missing"));
  initOnce();
  const auto* abuf = reinterpret_cast<const unsigned char*>(msg.data());
  const int alen = static_cast<int>(msg.size());
  if (qd == 1) {
    char* qname = nullptr;
    long enclen = 0;
    if (ares_expand_name(abuf + kHeader, abuf, alen, &qname, &enclen) != ARES_SUCCESS || qname == nullptr)
      return fail(malformed("unreadable question"));
    bool same = sameName(qname, name);
    ares_free_string(qname);
    const size_t at = kHeader + static_cast<size_t>(enclen);
    if (enclen <= 0 || at + 4 > msg.size()) return fail(malformed("unreadable question"));
    if (!same) return fail(malformed("the question is not ours"));
    if (be16(msg, at) != static_cast<uint16_t>(type) || be16(msg, at + 2) != kClassIN)
      return fail(malformed("the question is not ours"));
  }
  if (a.truncated || a.rcode != 0) return a;

  char text[INET6_ADDRSTRLEN] = {};
  int n = kMaxAddresses;
  int rc;
  if (type == QType::A) {
    ares_addrttl ttls[kMaxAddresses];
    rc = ares_parse_a_reply(abuf, alen, nullptr, ttls, &n);
    if (rc == ARES_SUCCESS)
      for (int i = 0; i < n; ++i)
        if (inet_ntop(AF_INET, &ttls[i].ipaddr, text, sizeof text)) a.addresses.emplace_back(text);
  } else {
    ares_addr6ttl ttls[kMaxAddresses];
    rc = ares_parse_aaaa_reply(abuf, alen, nullptr, ttls, &n);
    if (rc == ARES_SUCCESS)
      for (int i = 0; i < n; ++i)
        if (inet_ntop(AF_INET6, &ttls[i].ip6addr, text, sizeof text)) a.addresses.emplace_back(text);
  }
  if (rc != ARES_SUCCESS && rc != ARES_ENODATA) return fail(malformed(ares_strerror(rc)));
  return a;
}

}  // namespace lumarin::awg::netstack::dns
