#include "lumarin/config/awg/awg_json.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strconv.h"

namespace lumarin::config::awgjson {

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Builds the tree from text that scanJSON has accepted, so the grammar is
// known to hold; every index is still bounds-checked so that a mistake here
// cannot read past the text.
class Builder {
 public:
  explicit Builder(std::string_view s) : s_(s) {}

  Result<Value> value(size_t depth) {
    skipSpace();
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return Value::string(string());
      case 't':
        i_ += 4;
        return Value::boolean(true);
      case 'f':
        i_ += 5;
        return Value::boolean(false);
      case 'n':
        i_ += 4;
        return Value{};
      default:
        return Value::number(number());
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void skipSpace() {
    while (i_ < s_.size() && isJsonSpace(s_[i_])) ++i_;
  }
  static Error tooDeep() { return Error::make(format("exceeded max depth of %d", kMaxDepth)); }

  Result<Value> object(size_t depth) {
    if (depth > kMaxDepth) return fail(tooDeep());
    ++i_;  // {
    Value v;
    v.kind = JsonKind::Object;
    skipSpace();
    if (peek() == '}') {
      ++i_;
      return v;
    }
    while (i_ < s_.size()) {
      skipSpace();
      std::string key = string();
      skipSpace();
      ++i_;  // :
      auto member = value(depth);
      if (!member) return member;
      v.members.insert_or_assign(std::move(key), std::move(*member));
      skipSpace();
      char c = peek();
      ++i_;
      if (c != ',') break;
    }
    return v;
  }

  Result<Value> array(size_t depth) {
    if (depth > kMaxDepth) return fail(tooDeep());
    ++i_;  // [
    Value v;
    v.kind = JsonKind::Array;
    skipSpace();
    if (peek() == ']') {
      ++i_;
      return v;
    }
    while (i_ < s_.size()) {
      auto item = value(depth);
      if (!item) return item;
      v.items.push_back(std::move(*item));
      skipSpace();
      char c = peek();
      ++i_;
      if (c != ',') break;
    }
    return v;
  }

  std::string string() {
    size_t start = i_;
    ++i_;  // opening quote
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;  // closing quote
    if (i_ > s_.size()) i_ = s_.size();
    return jsonStringValue(RawJsonValue{JsonKind::String, s_.substr(start, i_ - start)});
  }

  std::string number() {
    size_t start = i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
      ++i_;
    }
    if (i_ == start) ++i_;  // cannot happen on scanned text; never loop in place
    return std::string(s_.substr(start, i_ - start));
  }

  std::string_view s_;
  size_t i_ = 0;
};

void encodeTo(std::string& out, const Value& v) {
  switch (v.kind) {
    case JsonKind::Null:
      out += "null";
      return;
    case JsonKind::Bool:
    case JsonKind::Number:
      out += v.text;
      return;
    case JsonKind::String:
      appendJSONString(out, v.text);
      return;
    case JsonKind::Array: {
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        encodeTo(out, v.items[i]);
      }
      out += ']';
      return;
    }
    case JsonKind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.members) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, k);
        out += ':';
        encodeTo(out, m);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  auto scanned = scanJSON(text);
  if (!scanned) return fail(scanned.error());
  return Builder(scanned->raw).value(0);
}

std::string encode(const Value& v) {
  std::string out;
  encodeTo(out, v);
  return out;
}

const char* kindWord(const Value& v) { return jsonKindName(v.kind); }

Result<configyaml::ConfigNode> toConfigNode(const Value& v, const std::string& where) {
  using configyaml::ConfigNode;
  switch (v.kind) {
    case JsonKind::Null:
      return ConfigNode();
    case JsonKind::Bool:
      return ConfigNode(v.text == "true");
    case JsonKind::String:
      return ConfigNode(v.text);
    case JsonKind::Number: {
      if (auto i = parseInt(v.text, 10, 64)) return ConfigNode(*i);
      auto f = parseFloat(v.text);
      if (!f)
        return fail(Error::make(format("json: cannot unmarshal number %s into %s of type float64", v.text, where)));
      return ConfigNode(*f);
    }
    case JsonKind::Array: {
      ConfigNode::List list;
      list.reserve(v.items.size());
      for (const Value& item : v.items) {
        auto n = toConfigNode(item, where);
        if (!n) return n;
        list.push_back(std::move(*n));
      }
      return ConfigNode(std::move(list));
    }
    case JsonKind::Object: {
      ConfigNode::Map map;
      for (const auto& [k, m] : v.members) {
        auto n = toConfigNode(m, where);
        if (!n) return n;
        map.emplace(k, std::move(*n));
      }
      return ConfigNode(std::move(map));
    }
  }
  return ConfigNode();
}

}  // namespace lumarin::config::awgjson
