#include "lumarin/config/xray/xray_resolve.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/ip/address.hpp>

#include "base/async.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "lumarin/config/xray/json_fold.h"

namespace lumarin::config {

namespace {

struct LastKnown {
  std::mutex mu;
  std::map<std::string, std::string> byDomain;
};
LastKnown& lastKnown() { return Runtime::get().service<LastKnown>(); }

bool isIPLiteral(const std::string& s) {
  boost::system::error_code ec;
  std::string h = s;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  (void)boost::asio::ip::make_address(h, ec);
  return !ec;
}

Json* serverEntry(Json& ob) {
  Json* settings = member(ob, "settings");
  if (!settings || !settings->is_object()) return nullptr;
  for (const char* list : {"vnext", "servers"}) {
    Json* l = member(*settings, list);
    if (l && l->is_array() && !l->empty() && (*l)[0].is_object()) return &(*l)[0];
  }
  return nullptr;
}

std::string viaTagOf(const Json& ob, std::string* domainStrategy) {
  const Json* ss = member(ob, "streamSettings");
  const Json* sockopt = ss ? member(*ss, "sockopt") : nullptr;
  std::string dialer = sockopt ? textOf(member(*sockopt, "dialerProxy")) : std::string();
  if (domainStrategy) *domainStrategy = sockopt ? textOf(member(*sockopt, "domainStrategy")) : std::string();
  if (!dialer.empty()) return dialer;
  if (domainStrategy) domainStrategy->clear();
  const Json* proxy = member(ob, "proxySettings");
  return proxy ? textOf(member(*proxy, "tag")) : std::string();
}

// Whether the outbound's server name is left to the core: it dials through
// another outbound of the document, unless that is a dialer-proxy chain
// that resolves the name itself (a domainStrategy other than AsIs).
bool dialsThroughAnother(const Json& ob, const std::set<std::string>& tags) {
  std::string strategy;
  std::string via = viaTagOf(ob, &strategy);
  if (via.empty() || !tags.count(via)) return false;
  bool chainResolves = !strategy.empty() && strategy != "AsIs";
  return !chainResolves;
}

void keepNameWhereNeeded(Json& ob, const std::string& domain) {
  Json* ss = member(ob, "streamSettings");
  if (!ss || !ss->is_object()) return;
  std::string security = lowerASCII(textOf(member(*ss, "security")));
  std::string network = lowerASCII(textOf(member(*ss, "network")));
  auto setIfEmpty = [&](const char* block, const char* key) {
    Json& b = (*ss)[block];
    if (!b.is_object()) b = Json::object();
    if (textOf(member(b, key)).empty()) b[key] = domain;
  };
  if (security == "tls") setIfEmpty("tlsSettings", "serverName");
  if (security == "reality") setIfEmpty("realitySettings", "serverName");
  if (network == "grpc" || network == "gun") setIfEmpty("grpcSettings", "authority");
  if (network == "httpupgrade") setIfEmpty("httpupgradeSettings", "host");
  if (network == "ws" || network == "websocket") {
    Json& ws = (*ss)["wsSettings"];
    if (!ws.is_object()) ws = Json::object();
    bool hostHeader = false;
    if (const Json* h = member(ws, "headers"); h && h->is_object())
      for (auto it = h->begin(); it != h->end(); ++it)
        if (lowerASCII(it.key()) == "host" && !textOf(&it.value()).empty()) hostHeader = true;
    if (!hostHeader && textOf(member(ws, "host")).empty()) ws["host"] = domain;
  }
  if (network == "xhttp" || network == "splithttp") {
    const char* block = member(*ss, "splithttpSettings") && network == "splithttp" ? "splithttpSettings" : "xhttpSettings";
    setIfEmpty(block, "host");
  }
}

// One worker's share of the names, looked up one after the other. A free
// function: its arguments live in the coroutine frame.
Task<void> lookupShare(Context ctx, XrayLookup lookup, std::shared_ptr<std::map<std::string, std::string>> answers,
                       std::shared_ptr<std::mutex> mu, std::vector<std::string> names) {
  for (const std::string& name : names) {
    auto r = co_await lookup(ctx, name);
    if (r && !r->empty()) {
      std::lock_guard lk(*mu);
      (*answers)[name] = r->front();
    }
  }
}

}  // namespace

Task<Result<std::vector<std::string>>> xraySystemLookup(Context ctx, std::string name) {
  if (Error e = ctx.err()) co_return fail(e);
  auto r = co_await runBlocking([name]() -> Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) return fail(Error::make(std::string("lookup ") + name + ": " + gai_strerror(rc)));
    std::vector<std::string> v4, v6;
    for (addrinfo* p = res; p; p = p->ai_next) {
      char buf[NI_MAXHOST];
      if (getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
      auto& into = p->ai_family == AF_INET ? v4 : v6;
      if (std::find(into.begin(), into.end(), buf) == into.end()) into.emplace_back(buf);
    }
    freeaddrinfo(res);
    v4.insert(v4.end(), v6.begin(), v6.end());
    return v4;
  });
  co_return r;
}

std::vector<std::string> xrayServerDomains(const Json& doc) {
  std::vector<std::string> out;
  const Json* obs = member(doc, "outbounds");
  if (!obs || !obs->is_array()) return out;
  std::set<std::string> tags;
  for (const Json& ob : *obs)
    if (ob.is_object())
      if (std::string t = textOf(member(ob, "tag")); !t.empty()) tags.insert(t);
  for (const Json& obc : *obs) {
    if (!obc.is_object()) continue;
    Json ob = obc;
    Json* server = serverEntry(ob);
    if (!server) continue;
    std::string address = textOf(member(*server, "address"));
    if (address.empty() || isIPLiteral(address) || dialsThroughAnother(obc, tags)) continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

Task<XrayResolveOutcome> xrayResolveServers(Context ctx, Json& doc, XrayLookup lookup) {
  XrayResolveOutcome out;
  std::vector<std::string> domains = xrayServerDomains(doc);
  if (domains.empty()) co_return out;
  if (!lookup) lookup = xraySystemLookup;

  // At most kXrayResolveParallel lookups at once: the names are dealt out
  // to that many workers.
  auto answers = std::make_shared<std::map<std::string, std::string>>();
  auto mu = std::make_shared<std::mutex>();
  {
    TaskGroup workers{"xray pre-resolution", ctx};
    size_t n = std::min<size_t>(domains.size(), kXrayResolveParallel);
    std::vector<std::vector<std::string>> shares(n);
    for (size_t i = 0; i < domains.size(); ++i) shares[i % n].push_back(domains[i]);
    for (auto& share : shares) workers.spawn(lookupShare(ctx, lookup, answers, mu, std::move(share)), "xray lookup");
    co_await workers.wait();
  }

  std::map<std::string, std::string> chosen;
  {
    auto& lk = lastKnown();
    std::lock_guard g(lk.mu);
    for (const std::string& d : domains) {
      auto a = answers->find(d);
      if (a != answers->end()) {
        lk.byDomain[d] = a->second;
        chosen[d] = a->second;
        ++out.resolved;
      } else if (auto k = lk.byDomain.find(d); k != lk.byDomain.end()) {
        chosen[d] = k->second;
        ++out.reused;
      } else {
        ++out.unresolved;
      }
    }
  }

  xrayApplyResolved(doc, chosen);
  co_return out;
}

void xrayApplyResolved(Json& doc, const std::map<std::string, std::string>& chosen) {
  Json* obs = member(doc, "outbounds");
  if (!obs || !obs->is_array() || chosen.empty()) return;
  std::set<std::string> tags;
  for (const Json& ob : *obs)
    if (ob.is_object())
      if (std::string t = textOf(member(ob, "tag")); !t.empty()) tags.insert(t);
  for (Json& ob : *obs) {
    if (!ob.is_object() || dialsThroughAnother(ob, tags)) continue;
    Json* server = serverEntry(ob);
    if (!server) continue;
    std::string address = textOf(member(*server, "address"));
    if (address.empty() || isIPLiteral(address)) continue;
    auto c = chosen.find(address);
    if (c == chosen.end()) continue;
    (*server)["address"] = c->second;
    keepNameWhereNeeded(ob, address);
  }
}

void xrayForgetResolved() {
  auto& lk = lastKnown();
  std::lock_guard g(lk.mu);
  lk.byDomain.clear();
}

}  // namespace lumarin::config
