#include "engines/proto/common/http_head.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/format.h"

namespace lumarin::proto {

namespace http = boost::beast::http;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string ResponseHead::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (iequal(k, name)) return v;
  return {};
}

bool ResponseHead::fieldHasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : fields) {
    if (!iequal(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view t = rest.substr(0, comma);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (iequal(t, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

struct ResponseHeadReader::Impl {
  http::response_parser<http::empty_body> parser;
  std::vector<uint8_t> pending;  // bytes the parser has not taken yet
};

ResponseHeadReader::ResponseHeadReader(size_t limit) : impl_(std::make_unique<Impl>()) {
  impl_->parser.header_limit(static_cast<std::uint32_t>(limit));
  // A head that opens a tunnel has no body to wait for.
  impl_->parser.skip(true);
  impl_->parser.eager(false);
}

ResponseHeadReader::~ResponseHeadReader() = default;

ResponseHeadReader::State ResponseHeadReader::feed(std::span<const uint8_t> bytes) {
  if (state_ != State::NeedMore) return state_;
  auto& pending = impl_->pending;
  pending.insert(pending.end(), bytes.begin(), bytes.end());
  auto& p = impl_->parser;
  size_t used = 0;
  while (!p.is_header_done() && used < pending.size()) {
    boost::system::error_code ec;
    size_t n = p.put(boost::asio::buffer(pending.data() + used, pending.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) break;
    if (ec) {
      err_ = errorf("bad HTTP response: %s", ec.message());
      state_ = State::Failed;
      return state_;
    }
    if (n == 0) break;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  if (!p.is_header_done()) return state_;
  const auto& res = p.get();
  head_.status = static_cast<int>(res.result_int());
  head_.reason = std::string(res.reason());
  for (const auto& f : res) head_.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  leftover_ = std::move(pending);
  pending.clear();
  state_ = State::Done;
  return state_;
}

Task<Result<std::pair<ResponseHead, std::vector<uint8_t>>>> readResponseHead(StreamConn& conn, size_t limit) {
  ResponseHeadReader reader(limit);
  std::vector<uint8_t> buf(4096);
  bool any = false;
  for (;;) {
    auto r = co_await conn.read(buf);
    if (!r) {
      if (r.error().sameAs(eofError()) && any) co_return fail(unexpectedEofError());
      co_return fail(r.error());
    }
    any = true;
    auto st = reader.feed(std::span<const uint8_t>(buf).first(*r));
    if (st == ResponseHeadReader::State::Failed) co_return fail(reader.error());
    if (st == ResponseHeadReader::State::Done) co_return std::make_pair(reader.head(), reader.takeLeftover());
  }
}

bool validHeaderName(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar); }

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

Error checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [k, v] : headers) {
    if (!validHeaderName(k)) return errorf("invalid HTTP header name %q", k);
    if (!validHeaderValue(v)) return errorf("invalid HTTP header value for header %q", k);
  }
  return {};
}

bool validRequestTarget(std::string_view t) {
  return !t.empty() && t.front() == '/' &&
         std::none_of(t.begin(), t.end(), [](char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\0'; });
}

namespace {

class PrefixedConn final : public StreamConn {
 public:
  PrefixedConn(StreamConnPtr inner, std::vector<uint8_t> prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    if (off_ < prefix_.size()) {
      if (closed_) co_return fail(closedConnError());
      size_t n = std::min(buf.size(), prefix_.size() - off_);
      std::memcpy(buf.data(), prefix_.data() + off_, n);
      off_ += n;
      if (off_ == prefix_.size()) {
        prefix_.clear();
        prefix_.shrink_to_fit();
        off_ = 0;
      }
      co_return n;
    }
    co_return co_await inner_->read(buf);
  }
  Task<Result<size_t>> write(std::span<const uint8_t> buf) override { return inner_->write(buf); }
  Task<Error> closeWrite() override { return inner_->closeWrite(); }
  Error closeRead() override { return inner_->closeRead(); }
  Error close() override {
    closed_ = true;
    return inner_->close();
  }
  void setReadDeadline(std::optional<TimePoint> t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(std::optional<TimePoint> t) override { inner_->setWriteDeadline(t); }
  HostPort localAddr() const override { return inner_->localAddr(); }
  HostPort remoteAddr() const override { return inner_->remoteAddr(); }

 private:
  StreamConnPtr inner_;
  std::vector<uint8_t> prefix_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

StreamConnPtr withReadPrefix(StreamConnPtr conn, std::vector<uint8_t> prefix) {
  if (prefix.empty()) return conn;
  return std::make_unique<PrefixedConn>(std::move(conn), std::move(prefix));
}

}  // namespace lumarin::proto
