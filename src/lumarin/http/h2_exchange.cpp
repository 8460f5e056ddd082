#include "lumarin/http/h2_exchange.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace lumarin::http {

namespace {

// Our SETTINGS and connection window follow Firefox's, so that the
// connection looks like the browser the ClientHello imitates. Server push
// is refused outright.
constexpr uint32_t kHeaderTableSize = 65536;
constexpr uint32_t kInitialWindowSize = 131072;
constexpr uint32_t kMaxFrameSize = 16384;
constexpr int32_t kConnectionWindow = 12582912;
// The largest response header list we hold (name + value + 32 per field).
constexpr size_t kMaxHeaderListSize = 10 << 20;

const char* errCodeName(uint32_t code) {
  switch (code) {
    case NGHTTP2_NO_ERROR:
      return "NO_ERROR";
    case NGHTTP2_PROTOCOL_ERROR:
      return "PROTOCOL_ERROR";
    case NGHTTP2_INTERNAL_ERROR:
      return "INTERNAL_ERROR";
    case NGHTTP2_FLOW_CONTROL_ERROR:
      return "FLOW_CONTROL_ERROR";
    case NGHTTP2_SETTINGS_TIMEOUT:
      return "SETTINGS_TIMEOUT";
    case NGHTTP2_STREAM_CLOSED:
      return "STREAM_CLOSED";
    case NGHTTP2_FRAME_SIZE_ERROR:
      return "FRAME_SIZE_ERROR";
    case NGHTTP2_REFUSED_STREAM:
      return "REFUSED_STREAM";
    case NGHTTP2_CANCEL:
      return "CANCEL";
    case NGHTTP2_COMPRESSION_ERROR:
      return "COMPRESSION_ERROR";
    case NGHTTP2_CONNECT_ERROR:
      return "CONNECT_ERROR";
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return "ENHANCE_YOUR_CALM";
    case NGHTTP2_INADEQUATE_SECURITY:
      return "INADEQUATE_SECURITY";
    case NGHTTP2_HTTP_1_1_REQUIRED:
      return "HTTP_1_1_REQUIRED";
    default:
      return nullptr;
  }
}

std::string errCodeText(uint32_t code) {
  if (const char* n = errCodeName(code)) return n;
  return format("unknown error code 0x%x", code);
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Go's CanonicalMIMEHeaderKey: "content-type" -> "Content-Type"; names with
// other than token characters stay as they are.
std::string canonicalKey(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string requestPath(const Url& u) {
  if (!u.opaque.empty()) return u.opaque;
  std::string t = u.rawPath.empty() ? "/" : u.rawPath;
  if (!u.rawQuery.empty() || u.forceQuery) t += "?" + u.rawQuery;
  return t;
}

// Fields that belong to one HTTP/1 connection and are not sent over HTTP/2.
bool connectionSpecific(const std::string& lowerName, const std::string& value) {
  if (lowerName == "connection" || lowerName == "proxy-connection" || lowerName == "keep-alive" ||
      lowerName == "transfer-encoding" || lowerName == "upgrade" || lowerName == "host" ||
      lowerName == "content-length")
    return true;
  return lowerName == "te" && lower(value) != "trailers";
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

struct H2Exchange::Impl {
  nghttp2_session* session = nullptr;
  Request req;
  size_t maxBody;
  size_t bodyOffset = 0;  // request body bytes handed to nghttp2
  int32_t streamId = -1;

  // The header block being received, until its frame completes.
  int blockStatus = 0;
  Header blockHeader;
  size_t headerListSize = 0;

  bool haveResponse = false;
  Response resp;
  bool finished = false;  // the exchange is over, successfully or not
  Error err;              // the failure, if any

  bool goaway = false;
  int32_t goawayLastStream = 0;
  uint32_t goawayCode = 0;
  std::string goawayDebug;
  bool rstFromPeer = false;

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  Error goawayError() const {
    return errorf("http2: server sent GOAWAY and closed the connection; LastStreamID=%d, ErrCode=%s, debug=%q",
                  goawayLastStream, errCodeText(goawayCode), goawayDebug);
  }

  // Ends the exchange with err; after the response headers it is the
  // body's error.
  void failWith(Error e) {
    if (finished) return;
    finished = true;
    err = std::move(e);
  }

  void start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return failWith(Error::make("http2: out of memory"));
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    int rv = nghttp2_session_client_new(&session, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return failWith(errorf("http2: %s", nghttp2_strerror(rv)));

    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, kHeaderTableSize},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kInitialWindowSize},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
    };
    rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv == 0) rv = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    if (rv != 0) return failWith(errorf("http2: %s", nghttp2_strerror(rv)));

    // Pseudo-header fields in Firefox's order, then the request's own.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", req.method}, {":path", requestPath(req.url)}, {":authority", req.url.host}, {":scheme", "https"}};
    bool haveUA = false;
    for (const auto& [k, v] : req.header.fields()) {
      std::string name = lower(k);
      if (!nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(name.data()), name.size()))
        return failWith(errorf("invalid HTTP header name %q", k));
      if (!nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(v.data()), v.size()))
        return failWith(errorf("invalid HTTP header value for header %q", k));
      if (connectionSpecific(name, v)) continue;
      haveUA = haveUA || name == "user-agent";
      fields.emplace_back(std::move(name), v);
    }
    if (!haveUA) fields.emplace_back("user-agent", "Go-http-client/2.0");
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH")
      fields.emplace_back("content-length", std::to_string(req.body.size()));
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (const auto& [k, v] : fields) nva.push_back(nv(k, v));

    nghttp2_data_provider body{};
    body.read_callback = readBody;
    streamId =
        nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), req.body.empty() ? nullptr : &body, nullptr);
    if (streamId < 0) return failWith(errorf("http2: %s", nghttp2_strerror(streamId)));
  }

  static Impl* self(void* user) { return static_cast<Impl*>(user); }

  static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                          void* user) {
    Impl* s = self(user);
    size_t n = std::min(length, s->req.body.size() - s->bodyOffset);
    std::copy_n(s->req.body.data() + s->bodyOffset, n, buf);
    s->bodyOffset += n;
    if (s->bodyOffset == s->req.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl* s = self(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->hd.stream_id == s->streamId) {
      s->blockStatus = 0;
      s->blockHeader = Header();
      s->headerListSize = 0;
    }
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Impl* s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != s->streamId) return 0;
    s->headerListSize += namelen + valuelen + 32;
    if (s->headerListSize > kMaxHeaderListSize) {
      s->failWith(Error::make("http2: response header list too large"));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      // nghttp2 has checked that it is three digits.
      int code = 0;
      for (char c : v) code = code * 10 + (c - '0');
      s->blockStatus = code;
    } else if (!n.starts_with(':')) {
      s->blockHeader.add(canonicalKey(n), std::string(v));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl* s = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        // Informational answers (1xx) are skipped; a block after the final
        // one holds trailers, which nobody here reads.
        if (frame->hd.stream_id == s->streamId && !s->haveResponse && s->blockStatus >= 200) {
          s->haveResponse = true;
          s->resp.statusCode = s->blockStatus;
          s->resp.status = statusText(s->blockStatus);
          s->resp.proto = "HTTP/2.0";
          s->resp.header = std::move(s->blockHeader);
        }
        break;
      case NGHTTP2_RST_STREAM:
        if (frame->hd.stream_id == s->streamId) s->rstFromPeer = true;
        break;
      case NGHTTP2_GOAWAY:
        s->goaway = true;
        s->goawayLastStream = frame->goaway.last_stream_id;
        s->goawayCode = frame->goaway.error_code;
        s->goawayDebug.assign(reinterpret_cast<const char*>(frame->goaway.opaque_data), frame->goaway.opaque_data_len);
        break;
      default:
        break;
    }
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // A GOAWAY of ours means the peer broke the protocol; the connection
    // is over.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
      self(user)->failWith(errorf("connection error: %s", errCodeText(frame->goaway.error_code)));
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t streamId, const uint8_t* data, size_t len,
                         void* user) {
    Impl* s = self(user);
    if (streamId != s->streamId || s->finished) return 0;
    size_t room = s->maxBody - std::min(s->maxBody, s->resp.body.size());
    s->resp.body.append(reinterpret_cast<const char*>(data), std::min(room, len));
    if (len > room) {
      s->failWith(Error::make("http: body limit exceeded"));
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t code, void* user) {
    Impl* s = self(user);
    if (streamId != s->streamId || s->finished) return 0;
    if (code == NGHTTP2_NO_ERROR) {
      if (s->haveResponse)
        s->finished = true;
      else
        s->failWith(Error::make("http2: stream closed without a response"));
    } else if (s->goaway && streamId > s->goawayLastStream && !s->rstFromPeer) {
      s->failWith(s->goawayError());
    } else if (s->rstFromPeer) {
      s->failWith(errorf("stream error: stream ID %d; %s; received from peer", streamId, errCodeText(code)));
    } else {
      s->failWith(errorf("stream error: stream ID %d; %s", streamId, errCodeText(code)));
    }
    return 0;
  }
};

H2Exchange::H2Exchange(Request req, size_t maxBodyBytes) : impl_(std::make_unique<Impl>()) {
  impl_->req = std::move(req);
  impl_->maxBody = maxBodyBytes;
  impl_->start();
}

H2Exchange::~H2Exchange() = default;

std::string H2Exchange::takeOutput() {
  std::string out;
  // Once the exchange is over the connection is closed; nothing more is
  // worth sending.
  if (!impl_->session || impl_->finished) return out;
  for (;;) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(impl_->session, &p);
    if (n < 0) {
      impl_->failWith(errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
      break;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  }
  return out;
}

void H2Exchange::input(std::span<const uint8_t> data) {
  if (impl_->finished || !impl_->session) return;
  ssize_t n = nghttp2_session_mem_recv(impl_->session, data.data(), data.size());
  if (n < 0) {
    impl_->failWith(errorf("http2: %s", nghttp2_strerror(static_cast<int>(n))));
    return;
  }
  // The peer broke the connection (nghttp2 queued our GOAWAY and reads no
  // more) without an error code reaching us yet.
  if (!impl_->finished && !nghttp2_session_want_read(impl_->session) && !nghttp2_session_want_write(impl_->session))
    impl_->failWith(impl_->goaway ? impl_->goawayError() : Error::make("http2: connection closed"));
}

void H2Exchange::inputEnded(const Error& err) {
  if (impl_->finished) return;
  if (impl_->goaway) return impl_->failWith(impl_->goawayError());
  impl_->failWith(err.sameAs(eofError()) ? unexpectedEofError() : err);
}

bool H2Exchange::done() const { return impl_->finished; }

Result<Response> H2Exchange::result() {
  if (!impl_->finished) return fail(Error::make("http2: exchange not finished"));
  if (!impl_->haveResponse) return fail(impl_->err ? impl_->err : Error::make("http2: no response"));
  Response r = std::move(impl_->resp);
  r.bodyError = impl_->err;
  r.request = std::move(impl_->req);
  return r;
}

}  // namespace lumarin::http
