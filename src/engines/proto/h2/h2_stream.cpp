#include "engines/proto/h2/h2_stream.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/format.h"
#include "engines/proto/common/error_kind.h"

namespace lumarin::proto::h2 {

namespace {

constexpr size_t kMaxHeaderListSize = 64 * 1024;

std::string codeName(uint32_t code) {
  const char* n = nghttp2_http2_strerror(code);
  return n ? n : format("error code 0x%x", code);
}

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

struct H2Stream::Impl {
  nghttp2_session* session = nullptr;
  int32_t streamId = -1;
  // Bytes to send, as a queue of chunks read by nghttp2's data source.
  std::deque<std::vector<uint8_t>> sendQ;
  size_t sendHead = 0;  // offset in sendQ.front()
  size_t sendQueued = 0;
  bool requestEnded = false, deferred = false;
  // Received response body not yet read.
  std::deque<std::vector<uint8_t>> recvQ;
  size_t recvHead = 0;
  size_t recvBuffered = 0;
  int status = 0;
  size_t headerBytes = 0;
  std::vector<uint8_t> pendingOut;  // made while taking input, not yet taken
  bool responseEnded = false;
  Error err;

  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  void failWith(Error e) {
    if (!err) err = std::move(e);
  }

  static Impl* self(void* u) { return static_cast<Impl*>(u); }

  static ssize_t readSource(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    Impl* s = self(user);
    size_t n = 0;
    while (n < length && !s->sendQ.empty()) {
      auto& front = s->sendQ.front();
      size_t take = std::min(length - n, front.size() - s->sendHead);
      std::memcpy(buf + n, front.data() + s->sendHead, take);
      n += take;
      s->sendHead += take;
      if (s->sendHead == front.size()) {
        s->sendQ.pop_front();
        s->sendHead = 0;
      }
    }
    s->sendQueued -= n;
    if (s->sendQ.empty() && s->requestEnded) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Impl* s = self(user);
    if (frame->hd.stream_id != s->streamId) return 0;
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > kMaxHeaderListSize) {
      s->failWith(Error::make("h2: response header list too large"));
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      int code = 0;
      for (size_t i = 0; i < valuelen; ++i) code = code * 10 + (value[i] - '0');
      s->status = code;
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Impl* s = self(user);
    if (frame->hd.stream_id == s->streamId && frame->hd.type == NGHTTP2_HEADERS && s->status >= 200 &&
        s->status != 200)
      s->failWith(errorf("h2: unexpected response status %d", s->status));
    if (frame->hd.stream_id == s->streamId && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS))
      s->responseEnded = true;
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.last_stream_id < s->streamId)
      s->failWith(errorf("h2: server sent GOAWAY (%s): %w", codeName(frame->goaway.error_code), transportClosedError()));
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t len, void* user) {
    Impl* s = self(user);
    if (streamId != s->streamId || len == 0) return 0;
    s->recvQ.emplace_back(data, data + len);
    s->recvBuffered += len;
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t code, void* user) {
    Impl* s = self(user);
    if (streamId != s->streamId) return 0;
    if (code != NGHTTP2_NO_ERROR)
      s->failWith(errorf("h2: stream reset (%s): %w", codeName(code), systemError(ECONNRESET)));
    else if (!s->responseEnded)
      s->failWith(errorf("h2: stream closed: %w", unexpectedEofError()));
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR)
      self(user)->failWith(errorf("h2: connection error: %s", codeName(frame->goaway.error_code)));
    return 0;
  }

  void start(const RequestHead& req) {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return failWith(Error::make("h2: out of memory"));
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The window is given back as the caller reads, not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_max_send_header_block_length(opt, kMaxHeaderListSize);
    int rv = nghttp2_session_client_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return failWith(errorf("h2: %s", nghttp2_strerror(rv)));
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListSize)},
    };
    rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    if (rv == 0) rv = nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(kStreamWindow));
    if (rv != 0) return failWith(errorf("h2: %s", nghttp2_strerror(rv)));
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", req.method}, {":scheme", "https"}, {":authority", req.authority}, {":path", req.path}};
    for (const auto& [k, v] : req.headers) {
      std::string name = lower(k);
      if (name == "host" || name == "connection" || name == "transfer-encoding" || name == "upgrade" ||
          name == "keep-alive" || name == "proxy-connection" || name == "content-length")
        continue;
      fields.emplace_back(std::move(name), v);
    }
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields) {
      if (!nghttp2_check_header_name(reinterpret_cast<const uint8_t*>(k.data()), k.size()) && k[0] != ':')
        return failWith(errorf("invalid HTTP header name %q", k));
      if (!nghttp2_check_header_value(reinterpret_cast<const uint8_t*>(v.data()), v.size()))
        return failWith(errorf("invalid HTTP header value for header %q", k));
      nva.push_back(nv(k, v));
    }
    nghttp2_data_provider body{};
    body.read_callback = readSource;
    streamId = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), &body, nullptr);
    if (streamId < 0) return failWith(errorf("h2: %s", nghttp2_strerror(streamId)));
  }

  void resume() {
    if (deferred && session && streamId > 0) {
      deferred = false;
      nghttp2_session_resume_data(session, streamId);
    }
  }
};

H2Stream::H2Stream(RequestHead req) : impl_(std::make_unique<Impl>()) { impl_->start(req); }
H2Stream::~H2Stream() = default;

size_t H2Stream::queueData(std::span<const uint8_t> data) {
  Impl& s = *impl_;
  if (s.err || s.requestEnded || data.empty()) return 0;
  size_t room = kSendQueue - std::min(kSendQueue, s.sendQueued);
  size_t n = std::min(room, data.size());
  if (n == 0) return 0;
  s.sendQ.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  s.sendQueued += n;
  s.resume();
  return n;
}

size_t H2Stream::queued() const { return impl_->sendQueued; }

void H2Stream::endRequest() {
  impl_->requestEnded = true;
  impl_->resume();
}

void H2Stream::takeOutput(std::vector<uint8_t>& out) {
  Impl& s = *impl_;
  if (!s.session) return;
  if (&out != &s.pendingOut && !s.pendingOut.empty()) {
    out.insert(out.end(), s.pendingOut.begin(), s.pendingOut.end());
    s.pendingOut.clear();
  }
  for (;;) {
    const uint8_t* p = nullptr;
    ssize_t n = nghttp2_session_mem_send(s.session, &p);
    if (n < 0) {
      s.failWith(errorf("h2: %s", nghttp2_strerror(static_cast<int>(n))));
      return;
    }
    if (n == 0) return;
    out.insert(out.end(), p, p + n);
  }
}

void H2Stream::input(std::span<const uint8_t> data) {
  Impl& s = *impl_;
  if (!s.session || (s.err && !s.responseEnded)) return;
  ssize_t n = nghttp2_session_mem_recv(s.session, data.data(), data.size());
  if (n < 0) return s.failWith(errorf("h2: %s", nghttp2_strerror(static_cast<int>(n))));
  // What the input calls for (acknowledgements, or our GOAWAY for a broken
  // connection, whose sending ends the stream) is made now and kept for the
  // next takeOutput, so a failure shows at once.
  takeOutput(s.pendingOut);
}

void H2Stream::inputEnded(const Error& err) {
  Impl& s = *impl_;
  if (s.responseEnded) return;
  s.failWith(err.sameAs(eofError()) ? errorf("h2: %w", unexpectedEofError()) : err);
}

size_t H2Stream::readData(std::span<uint8_t> out) {
  Impl& s = *impl_;
  size_t n = 0;
  while (n < out.size() && !s.recvQ.empty()) {
    auto& front = s.recvQ.front();
    size_t take = std::min(out.size() - n, front.size() - s.recvHead);
    std::memcpy(out.data() + n, front.data() + s.recvHead, take);
    n += take;
    s.recvHead += take;
    if (s.recvHead == front.size()) {
      s.recvQ.pop_front();
      s.recvHead = 0;
    }
  }
  s.recvBuffered -= n;
  if (n > 0 && s.session) nghttp2_session_consume(s.session, s.streamId, n);
  return n;
}

size_t H2Stream::buffered() const { return impl_->recvBuffered; }
bool H2Stream::finished() const { return impl_->responseEnded && impl_->recvBuffered == 0; }
const Error& H2Stream::error() const { return impl_->err; }
int H2Stream::status() const { return impl_->status; }

}  // namespace lumarin::proto::h2
