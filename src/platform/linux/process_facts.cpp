#include "platform/linux/process_facts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace lumarin::platform::linuxos {

namespace {

constexpr int kCapNetAdmin = 12;

std::string readProc(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The value after "<key>" and blanks at the start of a line, trimmed.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    bool blankAfter = line.size() > key.size() && (line[key.size()] == ' ' || line[key.size()] == '\t');
    if (line.starts_with(key) && (blankAfter || key.ends_with(':'))) {
      line.remove_prefix(key.size());
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      return line;
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return fail(errorf("getifaddrs: %w", systemError(errno)));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
      out.push_back({i->ifa_name, IPFamily::v4, buf});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, buf, sizeof buf);
      out.push_back({i->ifa_name, IPFamily::v6, buf});
    }
  }
  freeifaddrs(list);
  return out;
}

Result<int64_t> parseBootTime(std::string_view procStat) {
  auto v = field(procStat, "btime");
  if (!v) return fail(Error::make("no btime line in /proc/stat"));
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), secs);
  if (ec != std::errc() || p != v->data() + v->size() || secs <= 0)
    return fail(errorf("malformed btime line in /proc/stat: %q", std::string(*v)));
  return secs;
}

Result<WallTime> bootTime() {
  auto secs = parseBootTime(readProc("/proc/stat"));
  if (!secs) return fail(secs.error());
  return WallTime{} + std::chrono::seconds(*secs);
}

bool statusHasNetAdmin(std::string_view procStatus) {
  auto v = field(procStatus, "CapEff:");
  if (!v || v->empty() || v->size() > 16) return false;
  uint64_t caps = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), caps, 16);
  if (ec != std::errc() || p != v->data() + v->size()) return false;
  return (caps >> kCapNetAdmin) & 1;
}

Error checkNetworkAdmin() {
  // The capability decides (root in a container may lack it); only without
  // /proc is root taken at its word.
  std::string status = readProc("/proc/self/status");
  if (statusHasNetAdmin(status) || (status.empty() && geteuid() == 0)) return {};
  return Error::make(
      "lumarin-tunnel needs root or the CAP_NET_ADMIN capability to create its tunnel device and change routes");
}

}  // namespace lumarin::platform::linuxos
