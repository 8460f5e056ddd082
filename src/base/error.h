// Error values in the style of wrapped Go errors.
//
// An `Error` is a small immutable chain: a text, the errors it wraps (its
// causes), an optional identity (sentinels are compared by identity, as Go
// compares errors.New values), and an optional typed payload (a system
// error_code, a PlatformError, ...). A default-constructed Error is "no error".
//
//   Error e = errorf("failed to create StreamEndpoint: %w", cause);
//   is(e, cause)            // true: the chain contains cause
//   as<std::error_code>(e)  // the first payload of that type in the chain
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumarin {

class Error {
 public:
  Error() = default;

  // errors.New: a new error with its own identity.
  static Error make(std::string text);
  // An error with text, causes and an optional payload.
  static Error wrap(std::string text, std::vector<Error> causes, std::any payload = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool isNil() const { return node_ == nullptr; }

  // The error's text; "<nil>" for no error.
  const std::string& text() const;
  // The wrapped errors (Go's Unwrap() error / Unwrap() []error).
  const std::vector<Error>& causes() const;
  // The single wrapped error, or nil when there is none or several.
  Error unwrap() const;
  const std::any& payload() const;

  // Identity: two Errors are the same error when they share one node.
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail(err);` in a function returning Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// errors.Is: whether target appears in err's chain (depth first, causes in order).
bool is(const Error& err, const Error& target);

// errors.As: the first payload of type T in err's chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = std::any_cast<T>(&err.payload())) return p;
  for (const Error& c : err.causes())
    if (const T* p = as<T>(c)) return p;
  return nullptr;
}

// Whether err's chain carries a system error with this errno value.
bool isErrno(const Error& err, int errnum);

// A system error: the text is the lowercase strerror text, as Go's syscall
// errors read ("connection refused"); the error_code is its payload.
Error systemError(std::error_code ec);
Error systemError(int errnum);

// Shared sentinels.
const Error& unsupportedError();  // "unsupported operation"
const Error& eofError();          // "EOF"
const Error& unexpectedEofError();  // "unexpected EOF"
const Error& closedConnError();   // "use of closed network connection"
const Error& timeoutError();      // "i/o timeout"

}  // namespace lumarin
