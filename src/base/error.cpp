#include "base/error.h"

#include <cctype>
#include <cstring>

namespace lumarin {

namespace {
const std::string kNilText = "<nil>";
const std::vector<Error> kNoCauses;
const std::any kNoPayload;
}  // namespace

Error Error::make(std::string text) { return wrap(std::move(text), {}); }

Error Error::wrap(std::string text, std::vector<Error> causes, std::any payload) {
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(causes), std::move(payload)}));
}

const std::string& Error::text() const { return node_ ? node_->text : kNilText; }
const std::vector<Error>& Error::causes() const { return node_ ? node_->causes : kNoCauses; }
Error Error::unwrap() const {
  if (node_ && node_->causes.size() == 1) return node_->causes.front();
  return {};
}
const std::any& Error::payload() const { return node_ ? node_->payload : kNoPayload; }

bool is(const Error& err, const Error& target) {
  if (!err) return !target;
  if (err.sameAs(target)) return true;
  for (const Error& c : err.causes())
    if (is(c, target)) return true;
  return false;
}

bool isErrno(const Error& err, int errnum) {
  if (!err) return false;
  if (const auto* ec = std::any_cast<std::error_code>(&err.payload()))
    if (ec->category() == std::system_category() && ec->value() == errnum) return true;
  for (const Error& c : err.causes())
    if (isErrno(c, errnum)) return true;
  return false;
}

Error systemError(std::error_code ec) {
  std::string text = ec.message();
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    // Go's errno texts are strerror's with a lowercase first letter.
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error::wrap(std::move(text), {}, ec);
}

Error systemError(int errnum) { return systemError(std::error_code(errnum, std::system_category())); }

const Error& unsupportedError() {
  static const Error e = Error::make("unsupported operation");
  return e;
}
const Error& eofError() {
  static const Error e = Error::make("EOF");
  return e;
}
const Error& unexpectedEofError() {
  static const Error e = Error::make("unexpected EOF");
  return e;
}
const Error& closedConnError() {
  static const Error e = Error::make("use of closed network connection");
  return e;
}
const Error& timeoutError() {
  static const Error e = Error::make("i/o timeout");
  return e;
}

}  // namespace lumarin
