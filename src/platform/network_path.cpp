#include "platform/network_path.h"

namespace lumarin::platform {

const char* interfaceTypeName(InterfaceType t) {
  switch (t) {
    case InterfaceType::wifi:
      return "wifi";
    case InterfaceType::cellular:
      return "cellular";
    case InterfaceType::wired:
      return "wired";
    case InterfaceType::loopback:
      return "loopback";
    case InterfaceType::other:
      return "other";
  }
  return "other";
}

bool NetworkPath::isEqualToPath(const NetworkPath& o) const {
  return status == o.status && isExpensive == o.isExpensive && isConstrained == o.isConstrained &&
         availableInterfaces == o.availableInterfaces && supportsIPv4 == o.supportsIPv4 &&
         supportsIPv6 == o.supportsIPv6 && gateway == o.gateway && localAddress == o.localAddress;
}

std::string describePath(const NetworkPath& p) {
  switch (p.status) {
    case PathStatus::satisfied:
      break;
    case PathStatus::unsatisfied:
      return "unsatisfied (No network route)";
    case PathStatus::satisfiable:
      return "satisfiable (Path requires a connection)";
    case PathStatus::invalid:
      return "invalid";
  }
  std::string d = "satisfied (Path is satisfied), interface: ";
  for (size_t i = 0; i < p.availableInterfaces.size(); ++i) {
    if (i) d += ", ";
    d += p.availableInterfaces[i].name;
  }
  if (p.availableInterfaces.empty()) d += "none";
  if (!p.gateway.empty()) d += ", gateway: " + p.gateway;
  if (!p.localAddress.empty()) d += ", local: " + p.localAddress;
  if (p.supportsIPv4) d += ", ipv4";
  if (p.supportsIPv6) d += ", ipv6";
  if (p.isExpensive) d += ", expensive";
  if (p.isConstrained) d += ", constrained";
  return d;
}

}  // namespace lumarin::platform
