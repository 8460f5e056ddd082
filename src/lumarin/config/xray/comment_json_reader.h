// A reader that removes comments from JSON text: `//` and `#` up to the end
// of the line, and `/* ... */`, everywhere outside strings. Served core
// documents are written with them. The reader is pulled in chunks, so a
// document of any size passes through a fixed buffer.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumarin::config {

class JSONCommentFilter {
 public:
  explicit JSONCommentFilter(std::string_view source) : src_(source) {}

  struct ReadResult {
    size_t n = 0;
    bool eof = false;  // nothing more will come
    Error err;
  };
  // Fills out with the next bytes of the text without comments. A block
  // comment is replaced by one space so that it never joins two tokens; a
  // line comment keeps its line break. A block comment that never ends is an
  // error.
  ReadResult read(std::span<char> out);

 private:
  enum class State { Normal, String, StringEscape, Slash, Line, Block, BlockStar };
  std::string_view src_;
  size_t pos_ = 0;
  State st_ = State::Normal;
};

// The error of a read that returned nothing and did not end (a sentinel).
const Error& commentFilterStalled();

// The whole text through the filter, read 4096 bytes at a time.
Result<std::string> xrayStripJSONComments(std::string_view text);

}  // namespace lumarin::config
