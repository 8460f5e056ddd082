#include "lumarin/iptable_dialers.h"

#include "base/format.h"
#include "base/strconv.h"

namespace lumarin {

namespace ip = boost::asio::ip;

Result<IPPrefix> IPPrefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail(errorf("invalid prefix %q", text));
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) return fail(errorf("invalid prefix %q", text));
  auto bits = parseUint(text.substr(slash + 1), 10, 8);
  int max = a.is_v4() ? 32 : 128;
  if (!bits || static_cast<int>(*bits) > max) return fail(errorf("invalid prefix %q", text));
  return IPPrefix{a, static_cast<int>(*bits)};
}

bool IPPrefix::contains(const ip::address& a0) const {
  ip::address a = a0;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  if (a.is_v4() != addr.is_v4()) return false;
  auto bytesA = a.is_v4() ? std::vector<unsigned char>(a.to_v4().to_bytes().begin(), a.to_v4().to_bytes().end())
                          : std::vector<unsigned char>(a.to_v6().to_bytes().begin(), a.to_v6().to_bytes().end());
  auto bytesP = addr.is_v4()
                    ? std::vector<unsigned char>(addr.to_v4().to_bytes().begin(), addr.to_v4().to_bytes().end())
                    : std::vector<unsigned char>(addr.to_v6().to_bytes().begin(), addr.to_v6().to_bytes().end());
  int left = bits;
  for (size_t i = 0; i < bytesA.size() && left > 0; ++i, left -= 8) {
    unsigned char mask = left >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - left));
    if ((bytesA[i] & mask) != (bytesP[i] & mask)) return false;
  }
  return true;
}

std::string hostOfAddress(const std::string& address) {
  auto hp = splitHostPort(address);
  return hp ? hp->first : address;
}

template <class D>
D IPTable<D>::lookup(const std::string& address) const {
  boost::system::error_code ec;
  auto a = ip::make_address(hostOfAddress(address), ec);
  std::lock_guard lk(mu_);
  if (!ec)
    for (const auto& [p, d] : entries_)
      if (p.contains(a)) return d;
  return default_;
}

template class IPTable<StreamDialerPtr>;
template class IPTable<PacketDialerPtr>;
template class IPTable<PacketListenerPtr>;

Task<Result<StreamConnPtr>> IPTableStreamDialer::DialStream(Context ctx, std::string address) const {
  StreamDialerPtr d = lookup(address);
  if (!d) co_return fail(errorf("no dialer available for address %s", address));
  co_return co_await d->dial(std::move(ctx), std::move(address));
}

Task<Result<ConnPtr>> IPTablePacketDialer::DialPacket(Context ctx, std::string address) const {
  PacketDialerPtr d = lookup(address);
  if (!d) co_return fail(errorf("no dialer available for address %s", address));
  co_return co_await d->dial(std::move(ctx), std::move(address));
}

Result<PacketListenerPtr> IPTablePacketListenerDialer::listenerFor(const std::string& address) const {
  PacketListenerPtr l = lookup(address);
  if (!l) return fail(Error::make("no dialer available"));
  return l;
}

}  // namespace lumarin
