// ConnStream: one of our stream connections seen as an Asio AsyncStream, so
// that Asio's TLS stream and Beast's HTTP codec can run over any transport
// (a Shadowsocks tunnel, a WebSocket, a plain socket). Includes Asio: use it
// in implementation files only.
//
// The first error of the underlying connection is kept (lastError) so that
// callers can report it in its own words rather than as an Asio code.
#pragma once

#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>

#include "base/async.h"
#include "base/net.h"

namespace lumarin {

class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = ConnStream;

  ConnStream(StreamConnPtr conn, executor_type ex) : conn_(std::move(conn)), ex_(std::move(ex)) {}

  executor_type get_executor() const noexcept { return ex_; }
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  StreamConn& conn() { return *conn_; }
  StreamConnPtr release() { return std::move(conn_); }
  const Error& lastError() const { return lastError_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& bufs) {
          asio::mutable_buffer b;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
            if (it->size() > 0) {
              b = *it;
              break;
            }
          start(read(b), std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& bufs) {
          asio::const_buffer b;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it)
            if (it->size() > 0) {
              b = *it;
              break;
            }
          start(write(b), std::move(handler));
        },
        token, buffers);
  }

 private:
  Task<std::pair<boost::system::error_code, size_t>> read(asio::mutable_buffer b) {
    if (b.size() == 0) co_return std::make_pair(boost::system::error_code{}, size_t{0});
    auto r = co_await conn_->read({static_cast<uint8_t*>(b.data()), b.size()});
    if (r) co_return std::make_pair(boost::system::error_code{}, *r);
    co_return std::make_pair(note(r.error()), size_t{0});
  }
  Task<std::pair<boost::system::error_code, size_t>> write(asio::const_buffer b) {
    if (b.size() == 0) co_return std::make_pair(boost::system::error_code{}, size_t{0});
    auto r = co_await conn_->write({static_cast<const uint8_t*>(b.data()), b.size()});
    if (r) co_return std::make_pair(boost::system::error_code{}, *r);
    co_return std::make_pair(note(r.error()), size_t{0});
  }
  boost::system::error_code note(const Error& e) {
    if (!lastError_) lastError_ = e;
    if (e.sameAs(eofError())) return asio::error::eof;
    if (is(e, closedConnError())) return asio::error::operation_aborted;
    if (is(e, timeoutError())) return asio::error::timed_out;
    if (auto ec = as<std::error_code>(e)) return boost::system::error_code(ec->value(), boost::system::system_category());
    return asio::error::connection_reset;
  }
  template <class Handler>
  void start(Task<std::pair<boost::system::error_code, size_t>> op, Handler handler) {
    auto hex = asio::get_associated_executor(handler, ex_);
    asio::co_spawn(ex_, std::move(op),
                   [h = std::move(handler), hex](std::exception_ptr ex,
                                                 std::pair<boost::system::error_code, size_t> r) mutable {
                     if (ex) r = {asio::error::fault, 0};
                     asio::dispatch(hex, [h = std::move(h), r]() mutable { std::move(h)(r.first, r.second); });
                   });
  }

  StreamConnPtr conn_;
  executor_type ex_;
  Error lastError_;
};

}  // namespace lumarin
