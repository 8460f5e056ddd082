#include "host/binary_plist.h"

#include <bit>
#include <cstring>
#include <limits>
#include <map>

#include "base/format.h"

namespace lumarin::host {

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr size_t kTrailerSize = 32;
// Nesting deeper than this is refused; real lists are a few levels deep.
constexpr int kMaxDepth = 128;
// Work limit for one decode, in objects visited plus bytes copied: shared
// references can make a small file expand to a huge tree.
constexpr uint64_t kMaxWork = uint64_t{1} << 20;

Error plistError(std::string_view what) { return Error::make(format("binary plist: %s", what)); }

// ---- UTF-8 <-> UTF-16 ----

Result<std::u16string> utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    uint32_t cp;
    size_t n;
    if (b0 < 0x80) {
      cp = b0;
      n = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      cp = b0 & 0x1F;
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      cp = b0 & 0x0F;
      n = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      cp = b0 & 0x07;
      n = 4;
    } else {
      return fail(plistError(format("text is not valid UTF-8 (byte %d)", i)));
    }
    if (i + n > s.size()) return fail(plistError(format("text is not valid UTF-8 (byte %d)", i)));
    for (size_t k = 1; k < n; k++) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return fail(plistError(format("text is not valid UTF-8 (byte %d)", i)));
      cp = (cp << 6) | (b & 0x3F);
    }
    bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fail(plistError(format("text is not valid UTF-8 (byte %d)", i)));
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return out;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- encoder ----

void putBE(std::string& out, uint64_t v, int size) {
  for (int i = size - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

int bytesFor(uint64_t v) {
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) n++;
  return n;
}

void putInt(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  if (v >= 0 && u <= 0xFF) {
    out.push_back('\x10');
    putBE(out, u, 1);
  } else if (v >= 0 && u <= 0xFFFF) {
    out.push_back('\x11');
    putBE(out, u, 2);
  } else if (v >= 0 && u <= 0xFFFFFFFF) {
    out.push_back('\x12');
    putBE(out, u, 4);
  } else {
    out.push_back('\x13');
    putBE(out, u, 8);
  }
}

void putMarker(std::string& out, uint8_t kind, uint64_t count) {
  if (count < 15) {
    out.push_back(static_cast<char>(kind | count));
  } else {
    out.push_back(static_cast<char>(kind | 0x0F));
    putInt(out, static_cast<int64_t>(count));
  }
}

class Encoder {
 public:
  Result<std::string> run(const PlistValue& root) {
    auto top = flatten(root);
    if (!top) return fail(top.error());
    const uint64_t count = objs_.size();
    const int refSize = bytesFor(count - 1);
    std::string out(kMagic);
    std::vector<uint64_t> offsets;
    offsets.reserve(count);
    for (const Obj& o : objs_) {
      offsets.push_back(out.size());
      out += o.body;
      for (uint64_t r : o.refs) putBE(out, r, refSize);
    }
    const uint64_t tableOffset = out.size();
    const int offsetSize = bytesFor(tableOffset);
    for (uint64_t off : offsets) putBE(out, off, offsetSize);
    out.append(6, '\0');  // five unused bytes and the sort version
    out.push_back(static_cast<char>(offsetSize));
    out.push_back(static_cast<char>(refSize));
    putBE(out, count, 8);
    putBE(out, *top, 8);
    putBE(out, tableOffset, 8);
    return out;
  }

 private:
  struct Obj {
    std::string body;  // marker and inline bytes
    std::vector<uint64_t> refs;
  };

  uint64_t add(std::string body) {
    objs_.push_back({std::move(body), {}});
    return objs_.size() - 1;
  }

  Result<uint64_t> text(const std::string& s) {
    if (auto it = texts_.find(s); it != texts_.end()) return it->second;
    std::string body;
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
      putMarker(body, 0x50, s.size());
      body += s;
    } else {
      auto u16 = utf8ToUtf16(s);
      if (!u16) return fail(u16.error());
      putMarker(body, 0x60, u16->size());
      for (char16_t c : *u16) putBE(body, c, 2);
    }
    uint64_t idx = add(std::move(body));
    texts_.emplace(s, idx);
    return idx;
  }

  Result<uint64_t> flatten(const PlistValue& value) {
    return std::visit(
        [&](const auto& x) -> Result<uint64_t> {
          using T = std::decay_t<decltype(x)>;
          std::string body;
          if constexpr (std::is_same_v<T, std::monostate>) {
            body.push_back('\x00');
          } else if constexpr (std::is_same_v<T, bool>) {
            body.push_back(x ? '\x09' : '\x08');
          } else if constexpr (std::is_same_v<T, int64_t>) {
            putInt(body, x);
          } else if constexpr (std::is_same_v<T, double>) {
            body.push_back('\x23');
            putBE(body, std::bit_cast<uint64_t>(x), 8);
          } else if constexpr (std::is_same_v<T, PlistDate>) {
            body.push_back('\x33');
            putBE(body, std::bit_cast<uint64_t>(x.seconds), 8);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return text(x);
          } else if constexpr (std::is_same_v<T, PlistData>) {
            putMarker(body, 0x40, x.bytes.size());
            body += x.bytes;
          } else if constexpr (std::is_same_v<T, PlistUID>) {
            int n = bytesFor(x.value);
            body.push_back(static_cast<char>(0x80 | (n - 1)));
            putBE(body, x.value, n);
          } else if constexpr (std::is_same_v<T, PlistArray>) {
            putMarker(body, 0xA0, x.size());
            uint64_t idx = add(std::move(body));
            std::vector<uint64_t> refs;
            for (const PlistValue& item : x) {
              auto r = flatten(item);
              if (!r) return fail(r.error());
              refs.push_back(*r);
            }
            objs_[idx].refs = std::move(refs);
            return idx;
          } else if constexpr (std::is_same_v<T, PlistDict>) {
            putMarker(body, 0xD0, x.size());
            uint64_t idx = add(std::move(body));
            std::vector<uint64_t> keys, values;
            for (const auto& [k, _] : x) {
              auto r = text(k);
              if (!r) return fail(r.error());
              keys.push_back(*r);
            }
            for (const auto& [_, item] : x) {
              auto r = flatten(item);
              if (!r) return fail(r.error());
              values.push_back(*r);
            }
            keys.insert(keys.end(), values.begin(), values.end());
            objs_[idx].refs = std::move(keys);
            return idx;
          }
          return add(std::move(body));
        },
        value.v);
  }

  std::vector<Obj> objs_;
  std::map<std::string, uint64_t> texts_;
};

// ---- decoder ----

class Decoder {
 public:
  explicit Decoder(std::string_view b) : b_(b) {}

  Result<PlistValue> run() {
    if (b_.size() < kMagic.size() + 1 + kTrailerSize || b_.substr(0, kMagic.size()) != kMagic)
      return fail(plistError("not a binary property list"));
    const size_t t = b_.size() - kTrailerSize;
    offsetSize_ = static_cast<uint8_t>(b_[t + 6]);
    refSize_ = static_cast<uint8_t>(b_[t + 7]);
    count_ = be(t + 8, 8);
    const uint64_t top = be(t + 16, 8);
    const uint64_t table = be(t + 24, 8);
    end_ = t;
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
      return fail(plistError("bad integer sizes in the trailer"));
    if (count_ == 0 || top >= count_) return fail(plistError("bad object count in the trailer"));
    if (table < kMagic.size() || table > end_ || count_ > (end_ - table) / offsetSize_)
      return fail(plistError("offset table out of range"));
    // Objects lie between the header and the offset table.
    end_ = table;
    table_ = table;
    onPath_.assign(count_, false);
    return object(top, 0);
  }

 private:
  uint64_t be(size_t at, int size) const {
    uint64_t v = 0;
    for (int i = 0; i < size; i++) v = (v << 8) | static_cast<uint8_t>(b_[at + i]);
    return v;
  }

  Error spend(uint64_t units) {
    work_ += units;
    if (work_ > kMaxWork) return plistError("too large once expanded");
    return {};
  }

  // Reads an integer object at pos (for lengths); advances pos.
  Result<uint64_t> lengthInt(size_t& pos) const {
    if (pos >= end_) return fail(plistError("object runs past the object table"));
    auto m = static_cast<uint8_t>(b_[pos]);
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return fail(plistError("bad length marker"));
    int size = 1 << (m & 0x0F);
    if (end_ - pos - 1 < static_cast<size_t>(size)) return fail(plistError("object runs past the object table"));
    uint64_t v = be(pos + 1, size);
    pos += 1 + size;
    return v;
  }

  // The element count of a sized object at off; pos is left on its first byte of content.
  Result<uint64_t> count(size_t off, size_t& pos) const {
    pos = off + 1;
    uint64_t n = static_cast<uint8_t>(b_[off]) & 0x0F;
    if (n == 0x0F) return lengthInt(pos);
    return n;
  }

  Error need(size_t pos, uint64_t n, uint64_t unit) const {
    if (pos > end_ || n > (end_ - pos) / unit) return plistError("object runs past the object table");
    return {};
  }

  Result<PlistValue> object(uint64_t idx, int depth) {
    if (depth > kMaxDepth) return fail(plistError("nested too deeply"));
    if (auto e = spend(1)) return fail(e);
    const uint64_t off = be(table_ + idx * offsetSize_, offsetSize_);
    if (off < kMagic.size() || off >= end_) return fail(plistError(format("object %d: offset out of range", idx)));
    const auto m = static_cast<uint8_t>(b_[off]);
    const uint8_t low = m & 0x0F;
    size_t pos = off + 1;
    switch (m >> 4) {
      case 0x0:
        if (m == 0x00) return PlistValue{};
        if (m == 0x08) return PlistValue{false};
        if (m == 0x09) return PlistValue{true};
        break;
      case 0x1: {
        if (low > 4) break;
        const int size = 1 << low;
        if (auto e = need(pos, size, 1)) return fail(e);
        if (size <= 4) return PlistValue{static_cast<int64_t>(be(pos, size))};
        if (size == 8) return PlistValue{static_cast<int64_t>(be(pos, 8))};
        const uint64_t hi = be(pos, 8), lo = be(pos + 8, 8);
        const bool fits = (hi == 0 && lo <= uint64_t(std::numeric_limits<int64_t>::max())) ||
                          (hi == ~uint64_t{0} && lo > uint64_t(std::numeric_limits<int64_t>::max()));
        if (!fits) return fail(plistError(format("object %d: integer out of range", idx)));
        return PlistValue{static_cast<int64_t>(lo)};
      }
      case 0x2:
        if (low == 2) {
          if (auto e = need(pos, 4, 1)) return fail(e);
          return PlistValue{double(std::bit_cast<float>(static_cast<uint32_t>(be(pos, 4))))};
        }
        if (low == 3) {
          if (auto e = need(pos, 8, 1)) return fail(e);
          return PlistValue{std::bit_cast<double>(be(pos, 8))};
        }
        break;
      case 0x3:
        if (low != 3) break;
        if (auto e = need(pos, 8, 1)) return fail(e);
        return PlistValue{PlistDate{std::bit_cast<double>(be(pos, 8))}};
      case 0x4:
      case 0x5: {
        auto n = count(off, pos);
        if (!n) return fail(n.error());
        if (auto e = need(pos, *n, 1)) return fail(e);
        if (auto e = spend(*n)) return fail(e);
        std::string bytes(b_.substr(pos, *n));
        if ((m >> 4) == 0x4) return PlistValue{PlistData{std::move(bytes)}};
        for (unsigned char c : bytes)
          if (c >= 0x80) return fail(plistError(format("object %d: ASCII text holds a byte above 0x7f", idx)));
        return PlistValue{std::move(bytes)};
      }
      case 0x6: {
        auto n = count(off, pos);
        if (!n) return fail(n.error());
        if (auto e = need(pos, *n, 2)) return fail(e);
        if (auto e = spend(*n * 2)) return fail(e);
        std::string out;
        for (uint64_t i = 0; i < *n; i++) {
          uint32_t u = static_cast<uint32_t>(be(pos + 2 * i, 2));
          if (u >= 0xD800 && u <= 0xDBFF && i + 1 < *n) {
            uint32_t lo = static_cast<uint32_t>(be(pos + 2 * (i + 1), 2));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
              i++;
              continue;
            }
          }
          if (u >= 0xD800 && u <= 0xDFFF)
            return fail(plistError(format("object %d: UTF-16 text holds an unpaired surrogate", idx)));
          appendUtf8(out, u);
        }
        return PlistValue{std::move(out)};
      }
      case 0x8: {
        const int size = low + 1;
        if (size > 8) break;
        if (auto e = need(pos, size, 1)) return fail(e);
        return PlistValue{PlistUID{be(pos, size)}};
      }
      case 0xA:
      case 0xC:
      case 0xD:
        return container(idx, off, depth);
      default:
        break;
    }
    return fail(plistError(format("object %d: unknown marker 0x%02x", idx, m)));
  }

  Result<uint64_t> ref(size_t at) const {
    uint64_t r = be(at, refSize_);
    if (r >= count_) return fail(plistError(format("reference %d out of range", r)));
    return r;
  }

  // Arrays, sets (read as arrays) and dictionaries.
  Result<PlistValue> container(uint64_t idx, size_t off, int depth) {
    if (onPath_[idx]) return fail(plistError(format("object %d refers to itself", idx)));
    const bool dict = (static_cast<uint8_t>(b_[off]) >> 4) == 0xD;
    size_t pos;
    auto n = count(off, pos);
    if (!n) return fail(n.error());
    if (auto e = need(pos, *n, dict ? 2 * refSize_ : refSize_)) return fail(e);
    if (auto e = spend(*n)) return fail(e);
    onPath_[idx] = true;
    PlistValue result;
    if (dict) {
      PlistDict d;
      for (uint64_t i = 0; i < *n; i++) {
        auto kr = ref(pos + i * refSize_);
        if (!kr) return fail(kr.error());
        auto key = object(*kr, depth + 1);
        if (!key) return fail(key.error());
        if (!key->text()) return fail(plistError(format("object %d: dictionary key is not text", idx)));
        auto vr = ref(pos + (*n + i) * refSize_);
        if (!vr) return fail(vr.error());
        auto value = object(*vr, depth + 1);
        if (!value) return fail(value.error());
        d.emplace_back(std::move(*key->text()), std::move(*value));
      }
      result = PlistValue{std::move(d)};
    } else {
      PlistArray a;
      for (uint64_t i = 0; i < *n; i++) {
        auto r = ref(pos + i * refSize_);
        if (!r) return fail(r.error());
        auto item = object(*r, depth + 1);
        if (!item) return fail(item.error());
        a.push_back(std::move(*item));
      }
      result = PlistValue{std::move(a)};
    }
    onPath_[idx] = false;
    return result;
  }

  std::string_view b_;
  uint8_t offsetSize_ = 0, refSize_ = 0;
  uint64_t count_ = 0;
  size_t table_ = 0, end_ = 0;
  uint64_t work_ = 0;
  std::vector<bool> onPath_;
};

}  // namespace

const PlistValue* PlistValue::find(std::string_view key) const {
  const auto* d = std::get_if<PlistDict>(&v);
  if (!d) return nullptr;
  for (const auto& [k, value] : *d)
    if (k == key) return &value;
  return nullptr;
}

Result<std::string> encodeBinaryPlist(const PlistValue& root) { return Encoder().run(root); }

Result<PlistValue> decodeBinaryPlist(std::string_view bytes) { return Decoder(bytes).run(); }

}  // namespace lumarin::host
