#include "engines/proto/socks5/socks5_codec.h"

#include <cerrno>

#include "base/format.h"
#include "engines/proto/common/error_kind.h"
#include "engines/proto/shadowsocks/socks_address.h"

namespace lumarin::proto::socks5 {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0, kUserPass = 2, kNoAcceptable = 0xFF;

long addressSize(std::span<const uint8_t> in) {
  if (in.empty()) return 0;
  switch (in[0]) {
    case 1: return 1 + 4 + 2;
    case 4: return 1 + 16 + 2;
    case 3: return in.size() < 2 ? 0 : 2 + in[1] + 2;
    default: return -1;
  }
}

Error replyError(uint8_t code) {
  // Go's words for the replies; the system error where one says the same.
  switch (code) {
    case 1: return Error::make("unknown error general SOCKS server failure");
    case 2: return Error::make("unknown error connection not allowed by ruleset");
    case 3: return Error::wrap("unknown error network unreachable", {systemError(ENETUNREACH)});
    case 4: return Error::wrap("unknown error host unreachable", {systemError(EHOSTUNREACH)});
    case 5: return Error::wrap("unknown error connection refused", {systemError(ECONNREFUSED)});
    case 6: return Error::make("unknown error TTL expired");
    case 7: return Error::make("unknown error command not supported");
    case 8: return Error::make("unknown error address type not supported");
    default: return errorf("unknown error unknown code: %d", static_cast<int>(code));
  }
}

}  // namespace

ClientHandshake::ClientHandshake(std::string username, std::string password, uint8_t cmd, HostPort target)
    : user_(std::move(username)), pass_(std::move(password)), cmd_(cmd), target_(std::move(target)) {}

ClientHandshake::Step ClientHandshake::failWith(Error e) {
  state_ = State::Failed;
  Step s;
  s.kind = Step::Failed;
  s.err = std::move(e);
  return s;
}

ClientHandshake::Step ClientHandshake::start() {
  if (state_ != State::Start) return failWith(Error::make("socks: handshake already started"));
  if (user_.size() > 255 || pass_.size() > 255) return failWith(Error::make("socks: username or password too long"));
  Step s;
  s.kind = Step::Send;
  bool auth = !user_.empty() || !pass_.empty();
  s.send = auth ? std::vector<uint8_t>{kVersion, 2, kNoAuth, kUserPass} : std::vector<uint8_t>{kVersion, 1, kNoAuth};
  state_ = State::Method;
  return s;
}

ClientHandshake::Step ClientHandshake::request() {
  auto addr = ss::encodeSocksAddress(target_);
  if (!addr) return failWith(addr.error());
  Step s;
  s.kind = Step::Send;
  s.send = {kVersion, cmd_, 0};
  s.send.insert(s.send.end(), addr->span().begin(), addr->span().end());
  state_ = State::Reply;
  return s;
}

ClientHandshake::Step ClientHandshake::input(std::span<const uint8_t> in, size_t& used) {
  used = 0;
  switch (state_) {
    case State::Method: {
      if (in.size() < 2) return {};
      used = 2;
      if (in[0] != kVersion) return failWith(errorf("socks: unexpected protocol version %d", static_cast<int>(in[0])));
      bool auth = !user_.empty() || !pass_.empty();
      if (in[1] == kNoAcceptable)
        return failWith(errorf("socks: no acceptable authentication methods: %w", authRefusedError()));
      if (in[1] == kNoAuth) return request();
      if (in[1] == kUserPass && auth) {
        Step s;
        s.kind = Step::Send;
        s.send.push_back(1);
        s.send.push_back(static_cast<uint8_t>(user_.size()));
        s.send.insert(s.send.end(), user_.begin(), user_.end());
        s.send.push_back(static_cast<uint8_t>(pass_.size()));
        s.send.insert(s.send.end(), pass_.begin(), pass_.end());
        state_ = State::Auth;
        return s;
      }
      return failWith(errorf("socks: unsupported authentication method %d", static_cast<int>(in[1])));
    }
    case State::Auth: {
      if (in.size() < 2) return {};
      used = 2;
      if (in[0] != 1) return failWith(errorf("socks: invalid username/password version %d", static_cast<int>(in[0])));
      if (in[1] != 0) return failWith(errorf("socks: username/password authentication failed: %w", authRefusedError()));
      return request();
    }
    case State::Reply: {
      if (in.size() < 4) return {};
      if (in[0] != kVersion) {
        used = in.size();
        return failWith(errorf("socks: unexpected protocol version %d", static_cast<int>(in[0])));
      }
      if (in[1] != 0) {
        used = in.size();
        return failWith(replyError(in[1]));
      }
      long asz = addressSize(in.subspan(3));
      if (asz < 0) {
        used = in.size();
        return failWith(errorf("socks: invalid address type %d", static_cast<int>(in[3])));
      }
      if (asz == 0 || in.size() < 3 + static_cast<size_t>(asz)) return {};
      auto addr = ss::decodeSocksAddress(in.subspan(3, static_cast<size_t>(asz)));
      used = 3 + static_cast<size_t>(asz);
      if (!addr) return failWith(errorf("socks: %w", addr.error()));
      state_ = State::Done;
      Step s;
      s.kind = Step::Done;
      s.bound = addr->addr;
      return s;
    }
    case State::Start: return failWith(Error::make("socks: handshake not started"));
    case State::Done: return failWith(Error::make("socks: handshake already done"));
    case State::Failed: return failWith(Error::make("socks: handshake failed"));
  }
  return failWith(Error::make("socks: bad state"));
}

Error appendUdpHeader(const HostPort& dst, std::vector<uint8_t>& out) {
  auto addr = ss::encodeSocksAddress(dst);
  if (!addr) return addr.error();
  out.push_back(0);
  out.push_back(0);
  out.push_back(0);
  out.insert(out.end(), addr->span().begin(), addr->span().end());
  return {};
}

Result<UdpPacket> decodeUdpPacket(std::span<const uint8_t> d) {
  if (d.size() < 4) return fail(Error::make("socks: short UDP datagram"));
  if (d[0] != 0 || d[1] != 0) return fail(Error::make("socks: bad reserved bytes in a UDP datagram"));
  if (d[2] != 0) return fail(errorf("socks: fragmented UDP datagram (fragment %d) dropped", static_cast<int>(d[2])));
  auto addr = ss::decodeSocksAddress(d.subspan(3));
  if (!addr) return fail(errorf("socks: %w", addr.error()));
  return UdpPacket{addr->addr, d.subspan(3 + addr->size)};
}

}  // namespace lumarin::proto::socks5
