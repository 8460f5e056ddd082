#include "engines/proto/h2/h2_stream.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <string>
#include <vector>

namespace lumarin::proto::h2 {
namespace {

// A server session on nghttp2 that records the request and answers 200 with
// a body the test hands it.
struct Server {
  nghttp2_session* s = nullptr;
  int32_t stream = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string received;
  bool requestEnded = false;
  std::string toSend;
  size_t sent = 0;
  bool endBody = false;

  Server() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v, size_t vl,
                uint8_t, void* u) {
          auto* self = static_cast<Server*>(u);
          self->stream = f->hd.stream_id;
          self->headers.emplace_back(std::string(reinterpret_cast<const char*>(n), nl),
                                     std::string(reinterpret_cast<const char*>(v), vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t len, void* u) {
          static_cast<Server*>(u)->received.append(reinterpret_cast<const char*>(d), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session* s, const nghttp2_frame* f, void* u) {
      auto* self = static_cast<Server*>(u);
      if (f->hd.type == NGHTTP2_HEADERS && f->hd.stream_id == self->stream) {
        nghttp2_nv status{(uint8_t*)":status", (uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE};
        nghttp2_data_provider dp{};
        dp.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                              void* u) -> ssize_t {
          auto* me = static_cast<Server*>(u);
          size_t n = std::min(len, me->toSend.size() - me->sent);
          std::memcpy(buf, me->toSend.data() + me->sent, n);
          me->sent += n;
          if (me->sent == me->toSend.size()) {
            if (me->endBody) {
              *flags |= NGHTTP2_DATA_FLAG_EOF;
              return static_cast<ssize_t>(n);
            }
            if (n == 0) return NGHTTP2_ERR_DEFERRED;
          }
          return static_cast<ssize_t>(n);
        };
        nghttp2_submit_response(s, self->stream, &status, 1, &dp);
      }
      if ((f->hd.flags & NGHTTP2_FLAG_END_STREAM) && f->hd.stream_id == self->stream) self->requestEnded = true;
      return 0;
    });
    nghttp2_session_server_new(&s, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Server() { nghttp2_session_del(s); }
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return {};
  }
  void send(std::string more, bool end) {
    toSend += more;
    endBody = end;
    if (stream) nghttp2_session_resume_data(s, stream);
  }
};

// Moves bytes both ways until neither side has more to say.
void pump(H2Stream& c, Server& srv) {
  for (int i = 0; i < 1000; ++i) {
    std::vector<uint8_t> out;
    c.takeOutput(out);
    if (!out.empty()) {
      ASSERT_GE(nghttp2_session_mem_recv(srv.s, out.data(), out.size()), 0);
    }
    const uint8_t* p;
    ssize_t n, total = 0;
    while ((n = nghttp2_session_mem_send(srv.s, &p)) > 0) {
      c.input({p, static_cast<size_t>(n)});
      total += n;
    }
    if (out.empty() && total == 0) return;
  }
}

std::string readAll(H2Stream& c) {
  std::string got;
  std::vector<uint8_t> buf(100000);
  while (size_t n = c.readData(buf)) got.append(reinterpret_cast<char*>(buf.data()), n);
  return got;
}

TEST(H2Stream, RequestAndBodiesBothWays) {
  H2Stream c({"PUT", "proxy.test", "/tunnel", {{"X-Extra", "1"}, {"Host", "ignored"}}});
  Server srv;
  std::string up(100000, 'u');
  EXPECT_EQ(c.queueData({reinterpret_cast<const uint8_t*>(up.data()), up.size()}), up.size());
  c.endRequest();
  pump(c, srv);
  EXPECT_EQ(srv.header(":method"), "PUT");
  EXPECT_EQ(srv.header(":path"), "/tunnel");
  EXPECT_EQ(srv.header(":authority"), "proxy.test");
  EXPECT_EQ(srv.header("x-extra"), "1");
  EXPECT_EQ(srv.header("host"), "");
  EXPECT_EQ(srv.received, up);
  EXPECT_TRUE(srv.requestEnded);
  srv.send("down", true);
  pump(c, srv);
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(readAll(c), "down");
  EXPECT_TRUE(c.finished());
  EXPECT_FALSE(c.error());
}

// A reader that does not read stops the server after one window; reading
// gives the window back.
TEST(H2Stream, UnreadBytesAreBoundedByTheWindow) {
  H2Stream c({"PUT", "proxy.test", "/", {}});
  Server srv;
  pump(c, srv);  // the request headers go out on the first data or flush
  uint8_t one = 'x';
  c.queueData({&one, 1});
  pump(c, srv);
  srv.send(std::string(3 * kStreamWindow, 'd'), false);
  pump(c, srv);
  EXPECT_EQ(c.buffered(), kStreamWindow);
  EXPECT_EQ(nghttp2_session_get_stream_remote_window_size(srv.s, srv.stream), 0);
  std::vector<uint8_t> buf(kStreamWindow / 2);
  EXPECT_EQ(c.readData(buf), buf.size());
  pump(c, srv);
  EXPECT_EQ(c.buffered(), kStreamWindow);
  EXPECT_EQ(srv.sent, kStreamWindow + buf.size());
}

TEST(H2Stream, QueueIsBounded) {
  H2Stream c({"PUT", "proxy.test", "/", {}});
  std::vector<uint8_t> big(kSendQueue + 10, 1);
  EXPECT_EQ(c.queueData(big), kSendQueue);
  EXPECT_EQ(c.queueData(big), 0u);
}

TEST(H2Stream, ErrorsEndTheStream) {
  {
    H2Stream c({"PUT", "proxy.test", "/", {}});
    // A SETTINGS frame one byte long: the server broke the protocol.
    c.input(std::vector<uint8_t>{0, 0, 1, 4, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(c.error().text().starts_with("h2: ")) << c.error().text();
  }
  {
    H2Stream c({"PUT", "proxy.test", "/", {}});
    Server srv;
    pump(c, srv);
    c.inputEnded(eofError());
    EXPECT_EQ(c.error().text(), "h2: unexpected EOF");
  }
  {
    H2Stream c({"PUT", "proxy.test", "/", {{"Bad Name", "x"}}});
    EXPECT_EQ(c.error().text(), "invalid HTTP header name \"bad name\"");
  }
}

}  // namespace
}  // namespace lumarin::proto::h2
