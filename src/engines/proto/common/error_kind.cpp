#include "engines/proto/common/error_kind.h"

#include <cerrno>

#include "base/context.h"

namespace lumarin::proto {

const Error& authRefusedError() {
  static const Error e = Error::make("authentication refused by the server");
  return e;
}
const Error& tlsHandshakeError() {
  static const Error e = Error::make("tls: handshake failure");
  return e;
}
const Error& transportClosedError() {
  static const Error e = Error::make("transport closed");
  return e;
}
const Error& dialTimeoutError() {
  static const Error e = Error::wrap("i/o timeout", {timeoutError()});
  return e;
}
const Error& dialCanceledError() {
  static const Error e = Error::make("operation was canceled");
  return e;
}

namespace {

ErrorKind errnoKind(int v) {
  switch (v) {
    case ECONNREFUSED: return ErrorKind::Refused;
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED: return ErrorKind::Reset;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN: return ErrorKind::NoRoute;
    case EPERM:
    case EACCES: return ErrorKind::NotPermitted;
    case ETIMEDOUT: return ErrorKind::IOTimeout;
    default: return ErrorKind::Other;
  }
}

}  // namespace

ErrorKind errorKind(const Error& err) {
  if (!err) return ErrorKind::None;
  if (is(err, authRefusedError())) return ErrorKind::AuthRefused;
  if (is(err, tlsHandshakeError())) return ErrorKind::TLSHandshake;
  if (is(err, dialTimeoutError())) return ErrorKind::DialTimeout;
  if (is(err, dialCanceledError())) return ErrorKind::DialCanceled;
  if (const auto* ec = as<std::error_code>(err)) {
    if (ErrorKind k = errnoKind(ec->value()); k != ErrorKind::Other) return k;
  }
  if (is(err, deadlineExceededError())) return ErrorKind::DeadlineExceeded;
  if (is(err, timeoutError())) return ErrorKind::IOTimeout;
  if (is(err, transportClosedError()) || is(err, closedConnError()) || is(err, unexpectedEofError()) ||
      is(err, eofError()))
    return ErrorKind::TransportClosed;
  return ErrorKind::Other;
}

std::string_view errorKindName(ErrorKind k) {
  switch (k) {
    case ErrorKind::None: return "none";
    case ErrorKind::Refused: return "refused";
    case ErrorKind::Reset: return "reset";
    case ErrorKind::DialTimeout: return "dial timeout";
    case ErrorKind::DialCanceled: return "dial canceled";
    case ErrorKind::IOTimeout: return "i/o timeout";
    case ErrorKind::DeadlineExceeded: return "deadline exceeded";
    case ErrorKind::TransportClosed: return "transport closed";
    case ErrorKind::NoRoute: return "no route";
    case ErrorKind::NotPermitted: return "not permitted";
    case ErrorKind::TLSHandshake: return "tls handshake";
    case ErrorKind::AuthRefused: return "authentication refused";
    case ErrorKind::Other: return "other";
  }
  return "other";
}

}  // namespace lumarin::proto
