// The HTTP/2 exchange against an in-memory nghttp2 server session, scripted
// per case: answers, informational answers, resets, GOAWAY, lost
// connections, garbage and the body limit.
#include "lumarin/http/h2_exchange.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <deque>
#include <functional>

namespace lumarin::http {
namespace {

// The peer: a server session that records the request and, once the
// request has ended, runs the case's script.
class Server {
 public:
  using Script = std::function<void(Server&, int32_t stream)>;

  explicit Server(Script script) : script_(std::move(script)) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n,
                                                             size_t nl, const uint8_t* v, size_t vl, uint8_t, void* u) {
      static_cast<Server*>(u)->requestHeaders.emplace_back(std::string(reinterpret_cast<const char*>(n), nl),
                                                           std::string(reinterpret_cast<const char*>(v), vl));
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* d, size_t n, void* u) {
          static_cast<Server*>(u)->requestBody.append(reinterpret_cast<const char*>(d), n);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      auto* s = static_cast<Server*>(u);
      if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM))
        s->script_(*s, f->hd.stream_id);
      return 0;
    });
    nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Server() { nghttp2_session_del(session_); }

  void feed(const std::string& bytes) {
    nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // What the server sends now; steps queued with then() run one by one,
  // each after what came before has been sent.
  std::string output() {
    std::string out;
    for (;;) {
      const uint8_t* p;
      while (ssize_t n = nghttp2_session_mem_send(session_, &p)) {
        if (n < 0) break;
        out.append(reinterpret_cast<const char*>(p), n);
      }
      if (steps_.empty()) return out;
      auto step = std::move(steps_.front());
      steps_.pop_front();
      step();
    }
  }
  void then(std::function<void()> step) { steps_.push_back(std::move(step)); }

  // Headers (":status" first), then the body; with endStream false the
  // body is sent without ending the stream.
  void respond(int32_t stream, std::vector<std::pair<std::string, std::string>> headers, std::string body = "",
               bool endStream = true) {
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : headers)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    if (body.empty() && endStream) {
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_END_STREAM, stream, nullptr, nva.data(), nva.size(), nullptr);
      return;
    }
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream, nullptr, nva.data(), nva.size(), nullptr);
    if (body.empty()) return;
    bodies_.push_back({std::move(body), 0, endStream});
    nghttp2_data_provider prd;
    prd.source.ptr = &bodies_.back();
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* src, void*) -> ssize_t {
      auto* b = static_cast<Body*>(src->ptr);
      if (b->off == b->data.size()) return NGHTTP2_ERR_DEFERRED;
      size_t n = std::min(len, b->data.size() - b->off);
      memcpy(buf, b->data.data() + b->off, n);
      b->off += n;
      if (b->off == b->data.size() && b->end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_data(session_, endStream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream, &prd);
  }
  void reset(int32_t stream, uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, code); }
  void goaway(int32_t lastStream, uint32_t code, const std::string& debug) {
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastStream, code, reinterpret_cast<const uint8_t*>(debug.data()),
                          debug.size());
  }

  std::vector<std::pair<std::string, std::string>> requestHeaders;
  std::string requestBody;

 private:
  struct Body {
    std::string data;
    size_t off;
    bool end;
  };
  Script script_;
  nghttp2_session* session_ = nullptr;
  std::deque<Body> bodies_;
  std::deque<std::function<void()>> steps_;
};

// Moves bytes both ways until the exchange is done or nothing moves; then
// the connection ends (EOF) if the exchange still waits.
Result<Response> run(H2Exchange& ex, Server& server, std::string extraServerBytes = "") {
  bool first = true;
  while (!ex.done()) {
    std::string c2s = ex.takeOutput();
    server.feed(c2s);
    std::string s2c = server.output();
    if (first) s2c += extraServerBytes;
    first = false;
    if (c2s.empty() && s2c.empty()) break;
    ex.input({reinterpret_cast<const uint8_t*>(s2c.data()), s2c.size()});
  }
  if (!ex.done()) ex.inputEnded(eofError());
  return ex.result();
}

Request get(const std::string& url) {
  Request r;
  r.url = *parseUrl(url);
  return r;
}

TEST(H2Exchange, SendsTheRequestAsFirefoxOrdersItAndReadsTheAnswer) {
  Server server([](Server& s, int32_t id) {
    s.respond(id, {{":status", "200"}, {"content-type", "text/plain"}, {"x-session-id", "abc"}}, "hello");
  });
  Request req = get("https://cp.example:8443/v1/config?id=7");
  req.header.add("User-Agent", "Quillora/FENLO/macos/1.21.1");
  req.header.add("Connection", "keep-alive");
  req.header.add("Product-Code", "FENLO");
  H2Exchange ex(req, 1 << 20);
  auto r = run(ex, server);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->statusCode, 200);
  EXPECT_EQ(r->status, "200 OK");
  EXPECT_EQ(r->proto, "HTTP/2.0");
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->bodyError);
  EXPECT_EQ(r->header.get("X-Session-Id"), "abc");
  EXPECT_EQ(r->header.fields().front().first, "Content-Type");
  EXPECT_EQ(r->request.url.String(), req.url.String());
  std::vector<std::pair<std::string, std::string>> want = {
      {":method", "GET"},
      {":path", "/v1/config?id=7"},
      {":authority", "cp.example:8443"},
      {":scheme", "https"},
      {"user-agent", "Quillora/FENLO/macos/1.21.1"},
      {"product-code", "FENLO"},
  };
  EXPECT_EQ(server.requestHeaders, want);
}

TEST(H2Exchange, PostSendsBodyAndLength) {
  Server server([](Server& s, int32_t id) { s.respond(id, {{":status", "201"}}, ""); });
  Request req = get("https://cp.example/report");
  req.method = "POST";
  req.body = std::string(40000, 'b');  // more than one frame and the peer's first window
  H2Exchange ex(req, 1 << 20);
  auto r = run(ex, server);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->statusCode, 201);
  EXPECT_EQ(server.requestBody, req.body);
  auto it = std::find(server.requestHeaders.begin(), server.requestHeaders.end(),
                      std::pair<std::string, std::string>{"content-length", "40000"});
  EXPECT_NE(it, server.requestHeaders.end());
}

TEST(H2Exchange, OutcomesTable) {
  struct Case {
    const char* name;
    Server::Script script;
    size_t maxBody;
    std::string wantError;  // an error before the response
    int wantStatus;         // otherwise the response
    std::string wantBody;
    std::string wantBodyError;  // and its body error
    std::string extraServerBytes = "";
  };
  std::vector<Case> cases = {
      {"informational answer skipped",
       [](Server& s, int32_t id) {
         s.respond(id, {{":status", "103"}, {"link", "</a>"}}, "", false);
         s.respond(id, {{":status", "204"}});
       },
       1024, "", 204, "", ""},
      {"reset before the answer", [](Server& s, int32_t id) { s.reset(id, NGHTTP2_REFUSED_STREAM); }, 1024,
       "stream error: stream ID 1; REFUSED_STREAM; received from peer", 0, "", ""},
      {"reset in the middle of the body",
       [](Server& s, int32_t id) {
         s.respond(id, {{":status", "200"}}, "part", false);
         s.then([&s, id] { s.reset(id, NGHTTP2_INTERNAL_ERROR); });
       },
       1024, "", 200, "part", "stream error: stream ID 1; INTERNAL_ERROR; received from peer"},
      {"GOAWAY that excludes the request", [](Server& s, int32_t) { s.goaway(0, NGHTTP2_NO_ERROR, "bye"); }, 1024,
       "http2: server sent GOAWAY and closed the connection; LastStreamID=0, ErrCode=NO_ERROR, debug=\"bye\"", 0, "",
       ""},
      {"graceful GOAWAY, then the answer",
       [](Server& s, int32_t id) {
         s.goaway(id, NGHTTP2_NO_ERROR, "");
         s.respond(id, {{":status", "200"}}, "ok");
       },
       1024, "", 200, "ok", ""},
      {"GOAWAY, then the connection ends before the answer",
       [](Server& s, int32_t id) { s.goaway(id, NGHTTP2_ENHANCE_YOUR_CALM, ""); }, 1024,
       "http2: server sent GOAWAY and closed the connection; LastStreamID=1, ErrCode=ENHANCE_YOUR_CALM, debug=\"\"", 0,
       "", ""},
      {"connection ends before the answer", [](Server&, int32_t) {}, 1024, "unexpected EOF", 0, "", ""},
      {"connection ends in the middle of the body",
       [](Server& s, int32_t id) {
         s.respond(id, {{":status", "200"}}, "par", false);
       },
       1024, "", 200, "par", "unexpected EOF"},
      {"body over the limit",
       [](Server& s, int32_t id) {
         s.respond(id, {{":status", "200"}}, std::string(20, 'x'));
       },
       8, "", 200, std::string(8, 'x'), "http: body limit exceeded"},
      {"garbage instead of frames", [](Server&, int32_t) {}, 1024, "connection error: PROTOCOL_ERROR", 0, "", "",
       std::string("\x00\x00\x04\x09\x00\x00\x00\x00\x00garbage!", 17)},
  };
  for (auto& c : cases) {
    Server server(c.script);
    H2Exchange ex(get("https://cp.example/x"), c.maxBody);
    auto r = run(ex, server, c.extraServerBytes);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->statusCode, c.wantStatus) << c.name;
    EXPECT_EQ(r->body, c.wantBody) << c.name;
    EXPECT_EQ(r->bodyError ? r->bodyError.text() : "", c.wantBodyError) << c.name;
  }
}

TEST(H2Exchange, InvalidHeaderValueIsRefusedBeforeSending) {
  Request req = get("https://cp.example/");
  req.header.add("X-Bad", "a\r\nInjected: 1");
  H2Exchange ex(req, 1024);
  EXPECT_TRUE(ex.done());
  EXPECT_EQ(ex.takeOutput(), "");
  auto r = ex.result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid HTTP header value for header \"X-Bad\"");
}

}  // namespace
}  // namespace lumarin::http
