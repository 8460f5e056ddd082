// One HTTP/2 request and its response on a connection of its own, as a
// protocol core without I/O (nghttp2 underneath): the caller writes what
// takeOutput() returns, feeds what it reads to input(), reports the end of
// the connection with inputEnded(), and stops once done().
//
// Outcomes: a response whose body arrived whole; a response whose body broke
// off (bodyError set: reset stream, GOAWAY, lost connection, body limit); or
// an error before the response headers. Errors read as Go's HTTP/2 client
// words them ("stream error: stream ID 1; REFUSED_STREAM; received from
// peer", "http2: server sent GOAWAY and closed the connection; ...").
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lumarin/http/http.h"

namespace lumarin::http {

class H2Exchange {
 public:
  // Queues the connection preface, our settings and the request. A request
  // that cannot be sent (an invalid header) leaves the exchange done with
  // that error.
  H2Exchange(Request req, size_t maxBodyBytes);
  ~H2Exchange();
  H2Exchange(const H2Exchange&) = delete;
  H2Exchange& operator=(const H2Exchange&) = delete;

  // Bytes to send to the peer now; empty when nothing is pending.
  std::string takeOutput();
  // Bytes received from the peer.
  void input(std::span<const uint8_t> data);
  // The connection ended: a read or write failed, or the peer closed
  // (eofError()).
  void inputEnded(const Error& err);

  bool done() const;
  // Once done(): the response, or the error that came before its headers.
  Result<Response> result();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumarin::http
