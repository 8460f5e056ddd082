// HTTP/1.1 pieces the stream layers and the HTTP CONNECT client share: the
// response head that answers an upgrade or a CONNECT (read incrementally,
// with the bytes after it kept for the stream), checks of header fields we
// are asked to send, and a connection that first replays such bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"

namespace lumarin::proto {

struct ResponseHead {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  // The first value of a field (case-insensitive); empty when absent.
  std::string field(std::string_view name) const;
  // Whether a comma-separated field holds token (case-insensitive).
  bool fieldHasToken(std::string_view name, std::string_view token) const;
};

// Reads one response head from bytes fed in any pieces. The head must fit
// in `limit` bytes. A body is never read: what follows the head is left.
class ResponseHeadReader {
 public:
  explicit ResponseHeadReader(size_t limit = 16 * 1024);
  ~ResponseHeadReader();
  enum class State { NeedMore, Done, Failed };
  // Takes bytes; once Done, leftover() holds those after the head.
  State feed(std::span<const uint8_t> bytes);
  const ResponseHead& head() const { return head_; }
  std::vector<uint8_t> takeLeftover() { return std::move(leftover_); }
  const Error& error() const { return err_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  ResponseHead head_;
  std::vector<uint8_t> leftover_;
  Error err_;
  State state_ = State::NeedMore;
};

// Reads a response head from conn. A stream that ends first fails with
// unexpectedEofError() (eofError() when nothing came at all).
Task<Result<std::pair<ResponseHead, std::vector<uint8_t>>>> readResponseHead(StreamConn& conn, size_t limit = 16 * 1024);

// A header name is a token; a value has no CR, LF or NUL.
bool validHeaderName(std::string_view name);
bool validHeaderValue(std::string_view value);
Error checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers);
// A request target: starts with '/', no space, CR, LF or NUL.
bool validRequestTarget(std::string_view target);

// conn, with `prefix` served to the first reads.
StreamConnPtr withReadPrefix(StreamConnPtr conn, std::vector<uint8_t> prefix);

}  // namespace lumarin::proto
