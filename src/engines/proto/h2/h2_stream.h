// One HTTP/2 request stream as a byte pipe, without I/O (nghttp2 underneath):
// the request body carries the caller's bytes, the response body the
// server's.
//
// The caller queues bytes to send (queueData, bounded by kSendQueue), ends
// the request body (endRequest), sends what takeOutput() returns, feeds what
// it receives to input() and reports the end of the connection with
// inputEnded(). readData() hands out response body bytes and gives their
// flow-control window back, so the server can never have more than one
// window of unread bytes with us. A response other than 200, a reset stream,
// a GOAWAY that covers the stream or a protocol error ends it with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lumarin::proto::h2 {

inline constexpr size_t kSendQueue = 256 * 1024;
inline constexpr uint32_t kStreamWindow = 4 << 20;

struct RequestHead {
  std::string method = "PUT";
  std::string authority;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
};

class H2Stream {
 public:
  explicit H2Stream(RequestHead req);
  ~H2Stream();
  H2Stream(const H2Stream&) = delete;
  H2Stream& operator=(const H2Stream&) = delete;

  // Bytes accepted into the send queue (fewer than data.size() when full).
  size_t queueData(std::span<const uint8_t> data);
  size_t queued() const;
  void endRequest();

  // Appends the frames to send now to out.
  void takeOutput(std::vector<uint8_t>& out);
  void input(std::span<const uint8_t> data);
  void inputEnded(const Error& err);

  // Response body bytes; 0 when none are buffered.
  size_t readData(std::span<uint8_t> out);
  size_t buffered() const;
  // The response body ended cleanly (END_STREAM) and everything was read.
  bool finished() const;
  // Set once the stream or connection failed.
  const Error& error() const;
  int status() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumarin::proto::h2
