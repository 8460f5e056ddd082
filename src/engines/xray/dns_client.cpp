#include "engines/xray/dns_client.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/format.h"
#include "base/runtime.h"
#include "engines/xray/loader_detail.h"

namespace lumarin::xray {

namespace {

bool isIp(std::string_view s, bool& v6) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(s), ec);
  if (ec) return false;
  v6 = a.is_v6();
  return true;
}

std::vector<std::string> filter(std::vector<std::string> in, bool want4, bool want6) {
  std::vector<std::string> out;
  for (auto& a : in) {
    bool v6 = false;
    if (isIp(a, v6) && (v6 ? want6 : want4)) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> DnsClient::lookupStatic(std::string_view name) const {
  bool v6;
  if (isIp(name, v6)) return std::vector<std::string>{std::string(name)};
  std::string cur = detail::lower(name);
  for (int step = 0; step < 4; ++step) {
    auto it = cfg_.hosts.find(cur);
    if (it == cfg_.hosts.end()) return step == 0 ? std::nullopt : std::optional(std::vector<std::string>{});
    std::vector<std::string> ips;
    for (const auto& v : it->second)
      if (isIp(v, v6)) ips.push_back(v);
    if (!ips.empty()) return ips;
    // One name: an alias.
    if (it->second.size() != 1) return std::vector<std::string>{};
    cur = detail::lower(it->second.front());
  }
  return std::vector<std::string>{};
}

Task<Result<std::vector<std::string>>> DnsClient::lookup(std::string name, bool want4, bool want6) const {
  if (cfg_.queryStrategy == "UseIPv4") want6 = false;
  if (cfg_.queryStrategy == "UseIPv6") want4 = false;
  if (auto st = lookupStatic(name)) {
    auto r = filter(*st, want4, want6);
    if (r.empty()) co_return fail(errorf("lookup %s: no address of the wanted family in dns.hosts", name));
    co_return r;
  }
  asio::ip::tcp::resolver res(co_await asio::this_coro::executor);
  auto [ec, results] = co_await res.async_resolve(name, "", asio::as_tuple(asio::use_awaitable));
  if (ec || results.empty()) co_return fail(errorf("lookup %s: no such host", name));
  std::vector<std::string> all;
  for (const auto& r : results) {
    std::string a = r.endpoint().address().to_string();
    if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
  }
  auto r = filter(std::move(all), want4, want6);
  if (r.empty()) co_return fail(errorf("lookup %s: no address of the wanted family", name));
  co_return r;
}

}  // namespace lumarin::xray
