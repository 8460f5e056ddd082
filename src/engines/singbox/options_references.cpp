// The reference checks of loaded options: tags, detours, group members,
// resolvers, and cycles through detours and groups.
#include <map>
#include <set>

#include "base/format.h"
#include "engines/singbox/options_loader.h"

namespace lumarin::singbox {

namespace {

std::string outPath(size_t i) { return "outbounds[" + std::to_string(i) + "]"; }

const std::vector<std::string>* membersOf(const OutboundOptions& o) {
  if (const auto* s = std::get_if<SelectorOutbound>(&o.settings)) return &s->outbounds;
  if (const auto* u = std::get_if<URLTestOutbound>(&o.settings)) return &u->outbounds;
  return nullptr;
}

// Finds a cycle through detours and members with an iterative depth-first
// walk (a document may hold many outbounds; the walk must not recurse).
Error findCycle(const Options& o, const std::map<std::string, size_t>& byTag) {
  size_t n = o.outbounds.size();
  std::vector<std::vector<size_t>> edges(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& ob = o.outbounds[i];
    if (!ob.dial.detour.empty()) edges[i].push_back(byTag.at(ob.dial.detour));
    if (const auto* m = membersOf(ob))
      for (const auto& t : *m) edges[i].push_back(byTag.at(t));
  }
  enum Color : uint8_t { White, Grey, Black };
  std::vector<Color> color(n, White);
  for (size_t start = 0; start < n; ++start) {
    if (color[start] != White) continue;
    std::vector<std::pair<size_t, size_t>> stack{{start, 0}};  // node, next edge
    color[start] = Grey;
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      if (next == edges[node].size()) {
        color[node] = Black;
        stack.pop_back();
        continue;
      }
      size_t to = edges[node][next++];
      if (color[to] == White) {
        color[to] = Grey;
        stack.emplace_back(to, 0);
      } else if (color[to] == Grey) {
        std::string chain;
        bool on = false;
        for (const auto& [s, _] : stack) {
          on = on || s == to;
          if (on) chain += o.outbounds[s].tag + " -> ";
        }
        chain += o.outbounds[to].tag;
        return errorf("%s: circular reference through detours and groups: %s", outPath(to), chain);
      }
    }
  }
  return {};
}

}  // namespace

Error checkReferences(const Options& o) {
  std::map<std::string, size_t> byTag;
  for (size_t i = 0; i < o.outbounds.size(); ++i) {
    const auto& t = o.outbounds[i].tag;
    if (!byTag.emplace(t, i).second) return errorf("%s.tag: duplicate outbound tag %q", outPath(i), t);
  }
  std::set<std::string> dnsTags;
  for (size_t i = 0; i < o.dns.servers.size(); ++i) {
    const auto& s = o.dns.servers[i];
    std::string p = "dns.servers[" + std::to_string(i) + "]";
    if (!dnsTags.insert(s.tag).second) return errorf("%s.tag: duplicate DNS server tag %q", p, s.tag);
    if (!s.detour.empty() && !byTag.count(s.detour)) return errorf("%s.detour: no outbound tagged %q", p, s.detour);
  }
  auto resolver = [&](const std::string& path, const std::string& tag) -> Error {
    if (!tag.empty() && !dnsTags.count(tag)) return errorf("%s: no DNS server tagged %q", path, tag);
    return {};
  };
  if (Error e = resolver("dns.final", o.dns.final)) return e;
  if (Error e = resolver("route.default_domain_resolver", o.route.defaultDomainResolver)) return e;
  if (o.ntp && !o.ntp->detour.empty() && !byTag.count(o.ntp->detour))
    return errorf("ntp.detour: no outbound tagged %q", o.ntp->detour);
  for (size_t i = 0; i < o.outbounds.size(); ++i) {
    const auto& ob = o.outbounds[i];
    std::string p = outPath(i);
    if (!ob.dial.detour.empty() && !byTag.count(ob.dial.detour))
      return errorf("%s.detour: no outbound tagged %q", p, ob.dial.detour);
    if (Error e = resolver(p + ".domain_resolver", ob.dial.domainResolver)) return e;
    const auto* members = membersOf(ob);
    if (!members) continue;
    if (members->empty()) return errorf("%s.outbounds: a group needs at least one member", p);
    std::set<std::string> seen;
    for (size_t j = 0; j < members->size(); ++j) {
      const auto& m = (*members)[j];
      std::string mp = p + ".outbounds[" + std::to_string(j) + "]";
      if (!byTag.count(m)) return errorf("%s: no outbound tagged %q", mp, m);
      if (!seen.insert(m).second) return errorf("%s: %q is a member twice", mp, m);
    }
    if (const auto* s = std::get_if<SelectorOutbound>(&ob.settings); s && !s->defaultTag.empty() && !seen.count(s->defaultTag))
      return errorf("%s.default: %q is not a member of the group", p, s->defaultTag);
  }
  return findCycle(o, byTag);
}

}  // namespace lumarin::singbox
