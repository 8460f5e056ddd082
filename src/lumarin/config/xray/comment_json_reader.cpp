#include "lumarin/config/xray/comment_json_reader.h"

namespace lumarin::config {

JSONCommentFilter::ReadResult JSONCommentFilter::read(std::span<char> out) {
  ReadResult r;
  auto emit = [&](char c) { out[r.n++] = c; };
  // Stop one byte early so that a held '/' can always be written out with
  // the byte after it.
  while (r.n + 2 <= out.size() && pos_ < src_.size()) {
    char c = src_[pos_++];
    switch (st_) {
      case State::Normal:
        if (c == '"') {
          st_ = State::String;
          emit(c);
        } else if (c == '/') {
          st_ = State::Slash;
        } else if (c == '#') {
          st_ = State::Line;
        } else {
          emit(c);
        }
        break;
      case State::String:
        if (c == '\\')
          st_ = State::StringEscape;
        else if (c == '"')
          st_ = State::Normal;
        emit(c);
        break;
      case State::StringEscape:
        st_ = State::String;
        emit(c);
        break;
      case State::Slash:
        if (c == '/') {
          st_ = State::Line;
        } else if (c == '*') {
          st_ = State::Block;
        } else {
          // A lone slash is not a comment: keep it, and read this byte again.
          emit('/');
          st_ = State::Normal;
          --pos_;
        }
        break;
      case State::Line:
        if (c == '\n') {
          st_ = State::Normal;
          emit(c);
        }
        break;
      case State::Block:
        if (c == '*') st_ = State::BlockStar;
        break;
      case State::BlockStar:
        if (c == '/') {
          st_ = State::Normal;
          emit(' ');
        } else if (c != '*') {
          st_ = State::Block;
        }
        break;
    }
  }
  if (pos_ >= src_.size()) {
    if (st_ == State::Slash && r.n < out.size()) {
      emit('/');
      st_ = State::Normal;
    }
    if (st_ == State::Block || st_ == State::BlockStar) {
      r.err = Error::make("unterminated /* comment");
      return r;
    }
    r.eof = st_ != State::Slash;
  }
  return r;
}

const Error& commentFilterStalled() {
  static const Error* e = new Error(Error::make("comment filter made no progress"));
  return *e;
}

Result<std::string> xrayStripJSONComments(std::string_view text) {
  JSONCommentFilter f(text);
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = f.read(buf);
    out.append(buf, r.n);
    if (r.err) return fail(r.err);
    if (r.eof) return out;
    if (r.n == 0) return fail(commentFilterStalled());
  }
}

}  // namespace lumarin::config
