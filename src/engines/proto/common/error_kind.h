// Error kinds of the proxy engines: what a caller may test without reading
// an error's text. The texts stay the ones Go-style callers expect ("i/o
// timeout", "connection refused", ...); a kind is read off an error's chain:
// its sentinels and the system error it carries.
//
//   if (errorKind(err) == ErrorKind::AuthRefused) ...
//   return fail(errorf("vless: %w", authRefusedError()));
#pragma once

#include <string_view>

#include "base/error.h"

namespace lumarin::proto {

enum class ErrorKind {
  None,              // no error
  Refused,           // the peer refused the connection (ECONNREFUSED)
  Reset,             // reset by the peer or broken pipe (ECONNRESET, EPIPE)
  DialTimeout,       // a TCP connect that ran out of time
  DialCanceled,      // a TCP connect whose context was cancelled
  IOTimeout,         // a read or write past its deadline ("i/o timeout")
  DeadlineExceeded,  // a context deadline ("context deadline exceeded")
  TransportClosed,   // our side closed the connection ("use of closed network connection"), EOF mid-exchange
  NoRoute,           // local network unreachable, down, or no route (ENETUNREACH, EHOSTUNREACH, ENETDOWN)
  NotPermitted,      // the local system forbade it (EPERM, EACCES)
  TLSHandshake,      // the TLS handshake failed (certificate, alert, protocol)
  AuthRefused,       // the proxy server refused our credentials
  Other,
};

// The kind of err: the first recognisable cause in its chain, in the order of
// the enumeration's specificity (auth and TLS before the system error they
// may wrap).
ErrorKind errorKind(const Error& err);
std::string_view errorKindName(ErrorKind k);

// Sentinels that mark an error's kind where no system error says it.
const Error& authRefusedError();      // "authentication refused by the server"
const Error& tlsHandshakeError();     // "tls: handshake failure"
const Error& transportClosedError();  // "transport closed"
const Error& dialTimeoutError();      // "i/o timeout" of a connect (also is timeoutError())
const Error& dialCanceledError();     // "operation was canceled" of a connect

}  // namespace lumarin::proto
