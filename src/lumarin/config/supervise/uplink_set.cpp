#include "lumarin/config/supervise/uplink_set.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/net.h"
#include "lumarin/config/reconnect/trim_space.h"

namespace lumarin::config {

namespace {

// The IPv4 address of an IP literal (unmapping IPv4-mapped IPv6), or
// nothing: isIP tells whether the text was an IP literal at all.
std::optional<uint32_t> ipv4Of(const std::string& host, bool& isIP) {
  isIP = false;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    isIP = true;
    return ntohl(a4.s_addr);
  }
  in6_addr a6{};
  std::string bare = host.substr(0, host.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
    isIP = true;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a6.s6_addr, mapped, 12) == 0) {
      uint32_t v = 0;
      for (int i = 12; i < 16; ++i) v = (v << 8) | a6.s6_addr[i];
      return v;
    }
  }
  return std::nullopt;
}

std::string ipv4Text(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

bool looksLikeName(std::string_view h) {
  bool dot = false, letter = false;
  for (char c : h) {
    if (c == '.') dot = true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || c == '\\' || c == '@' || c == ':') return false;
  }
  return dot && letter;
}

std::optional<uint32_t> parseIPv4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

}  // namespace

void UplinkSet::add(std::string_view hostIn, std::optional<int> port, bool reaches53) {
  std::string_view h = trimSpace(hostIn);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (h.empty()) return;
  if (!port || *port == 53) reaches53 = true;
  std::string host(h);
  bool isIP = false;
  auto v4 = ipv4Of(host, isIP);
  if (isIP) {
    if (!v4 || *v4 == 0 || (*v4 >> 24) > 223) return;
    std::string text = ipv4Text(*v4);
    attr_.insert(text);
    if (reaches53) start_.insert(text + ":53");
    return;
  }
  if (!reaches53 || !looksLikeName(host)) return;
  std::string lower = host;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  names_.insert(lower + ":53");
}

void UplinkSet::addHostPort(std::string_view hostport, bool reaches53) {
  auto split = splitHostPort(hostport);
  if (!split) {
    add(hostport, std::nullopt, reaches53);
    return;
  }
  const std::string& p = split->second;
  int port = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), port);
  bool valid = r.ec == std::errc() && r.ptr == p.data() + p.size() && port >= 1 && port <= 65535;
  add(split->first, valid ? std::optional<int>(port) : std::nullopt, reaches53);
}

std::vector<std::string> UplinkSet::uplinks() const {
  std::vector<std::string> out(attr_.begin(), attr_.end());
  auto reaches = [&](const std::string& a) { return start_.count(a + ":53") > 0; };
  std::sort(out.begin(), out.end(), [&](const std::string& a, const std::string& b) {
    bool ra = reaches(a), rb = reaches(b);
    if (ra != rb) return ra;
    auto ia = parseIPv4(a), ib = parseIPv4(b);
    if (ia && ib) return *ia < *ib;
    return a < b;
  });
  if (out.size() > kMaxUplinks) out.resize(kMaxUplinks);
  return out;
}

std::string UplinkSet::json() const {
  nlohmann::ordered_json j;
  j["uplinks"] = uplinks();
  j["port53"] = std::vector<std::string>(start_.begin(), start_.end());
  j["names53"] = std::vector<std::string>(names_.begin(), names_.end());
  auto s = goJSON(j);
  return s ? *s : std::string("{\"uplinks\":[],\"port53\":[],\"names53\":[]}");
}

}  // namespace lumarin::config
