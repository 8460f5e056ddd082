#include "base/net.h"

#include "base/strconv.h"

namespace lumarin {

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

std::string HostPort::str() const { return joinHostPort(host, std::to_string(port)); }

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto addrErr = [&](const char* why) { return fail(Error::make("address " + std::string(hp) + ": " + why)); };
  const char* missingPort = "missing port in address";
  const char* tooManyColons = "too many colons in address";
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr(missingPort);
  std::string_view host;
  size_t j = 0, k = 0;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr(missingPort);
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr(tooManyColons);
      return addrErr(missingPort);
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr(tooManyColons);
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(hp.substr(i + 1)));
}

Result<HostPort> parseHostPort(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  auto port = parseUint(hp->second, 10, 16);
  if (!port) return fail(Error::make("address " + std::string(hostport) + ": invalid port"));
  return HostPort{hp->first, static_cast<uint16_t>(*port)};
}

}  // namespace lumarin
