#include "configyaml/yaml_reader.h"

#include <cmath>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "base/format.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace lumarin::configyaml {

namespace {

constexpr size_t kMaxInput = 64 << 20;
constexpr size_t kMaxNodes = 1 << 18;  // bounds alias expansion ("billion laughs")
constexpr int kMaxDepth = 1000;

struct ScalarValue {
  const char* tag;
  ConfigNode value;
};

bool isYAMLFloat(std::string_view s) {
  // [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
  size_t i = 0;
  auto digits = [&] {
    size_t st = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > st;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

ScalarValue resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return {"!!null", ConfigNode()};
  if (s == "true" || s == "True" || s == "TRUE") return {"!!bool", ConfigNode(true)};
  if (s == "false" || s == "False" || s == "FALSE") return {"!!bool", ConfigNode(false)};
  static const std::unordered_map<std::string, double> specials = {
      {".inf", HUGE_VAL},   {".Inf", HUGE_VAL},   {".INF", HUGE_VAL},   {"+.inf", HUGE_VAL},
      {"+.Inf", HUGE_VAL},  {"+.INF", HUGE_VAL},  {"-.inf", -HUGE_VAL}, {"-.Inf", -HUGE_VAL},
      {"-.INF", -HUGE_VAL}, {".nan", std::nan("")}, {".NaN", std::nan("")}, {".NAN", std::nan("")}};
  if (auto it = specials.find(s); it != specials.end()) return {"!!float", ConfigNode(it->second)};
  char c = s[0];
  if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
    std::string plain;
    for (char ch : s)
      if (ch != '_') plain += ch;
    if (auto i = parseInt(plain, 0, 64)) return {"!!int", ConfigNode(*i)};
    if (plain[0] != '-' && plain[0] != '+')
      if (auto u = parseUint(plain, 0, 64)) return {"!!int", ConfigNode(*u)};
    if (isYAMLFloat(plain))
      if (auto f = parseFloat(plain)) return {"!!float", ConfigNode(*f)};
  }
  return {"!!str", ConfigNode(s)};
}

Error yamlError(int line, const std::string& what) {
  if (line > 0) return Error::make(format("yaml: line %d: %s", line, what));
  return Error::make("yaml: " + what);
}

// Checks that text is UTF-8 made of YAML's printable characters.
Error checkCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [r, w] = utf8Decode(text.substr(i));
    if (r == kRuneError && w == 1) return yamlError(0, "invalid leading UTF-8 octet");
    bool printable = r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0x7E) || r == 0x85 ||
                     (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
    if (!printable) return yamlError(0, "control characters are not allowed");
    i += w;
  }
  return {};
}

class Converter {
 public:
  Result<RawNode> convert(const YAML::Node& n, int depth) {
    if (++nodes_ > kMaxNodes) return fail(yamlError(0, "document contains excessive aliasing"));
    if (depth > kMaxDepth) return fail(yamlError(line(n), format("exceeded max depth of %d", kMaxDepth)));
    RawNode out;
    out.line = line(n);
    std::string tag = n.Tag();
    const std::string kStd = "tag:yaml.org,2002:";
    std::string stdTag = tag.rfind(kStd, 0) == 0 ? tag.substr(kStd.size()) : "";
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        if (stdTag == "str") {
          out.kind = RawNode::Kind::Scalar;
          out.tag = "!!str";
          out.resolved = ConfigNode(std::string());
          return out;
        }
        out.kind = RawNode::Kind::Null;
        out.tag = "!!null";
        return out;
      case YAML::NodeType::Scalar: {
        out.kind = RawNode::Kind::Scalar;
        out.value = n.Scalar();
        if (tag == "?" || stdTag == "int" || stdTag == "float" || stdTag == "bool" || stdTag == "null") {
          ScalarValue sv = resolvePlain(out.value);
          if (!stdTag.empty()) {
            std::string want = "!!" + stdTag;
            bool ok = sv.tag == want || (stdTag == "float" && std::string(sv.tag) == "!!int");
            if (!ok) return fail(yamlError(out.line, format("cannot decode %s `%s` as a %s", sv.tag, out.value, want)));
            if (stdTag == "float" && std::string(sv.tag) == "!!int") {
              double f = sv.value.integer() ? static_cast<double>(*sv.value.integer())
                                            : static_cast<double>(*sv.value.uinteger());
              sv = {"!!float", ConfigNode(f)};
            }
          }
          out.tag = sv.tag;
          out.resolved = std::move(sv.value);
          if (out.tag == "!!null") out.kind = RawNode::Kind::Null;
        } else if (stdTag == "binary") {
          std::string decoded;
          if (!decodeBase64(out.value, decoded)) return fail(yamlError(out.line, "!!binary value contains invalid base64 data"));
          out.tag = "!!str";
          out.resolved = ConfigNode(std::move(decoded));
        } else {
          out.tag = "!!str";
          out.resolved = ConfigNode(out.value);
        }
        return out;
      }
      case YAML::NodeType::Sequence: {
        out.kind = RawNode::Kind::Seq;
        out.tag = "!!seq";
        ConfigNode::List list;
        for (const auto& item : n) {
          auto c = convert(item, depth + 1);
          if (!c) return c;
          list.push_back(c->resolved);
          out.items.push_back(std::move(*c));
        }
        out.resolved = ConfigNode(std::move(list));
        return out;
      }
      case YAML::NodeType::Map: {
        out.kind = RawNode::Kind::Map;
        out.tag = "!!map";
        ConfigNode::Map map;
        std::unordered_map<std::string, int> seen;
        std::vector<size_t> merges;  // indices into out.entries
        for (auto it = n.begin(); it != n.end(); ++it) {
          auto k = convert(it->first, depth + 1);
          if (!k) return k;
          if (k->kind == RawNode::Kind::Seq || k->kind == RawNode::Kind::Map)
            return fail(yamlError(k->line, "invalid map key: " + k->resolved.goTypeName()));
          auto v = convert(it->second, depth + 1);
          if (!v) return v;
          std::string key = k->kind == RawNode::Kind::Null ? std::string() : k->value;
          bool isMerge = key == "<<" && it->first.Tag() == "?";
          if (!isMerge) {
            if (auto [pos, fresh] = seen.emplace(key, k->line); !fresh)
              return fail(Error::make(format("yaml: unmarshal errors:\n  line %d: mapping key %s already defined at line %d",
                                             k->line, quote(key), pos->second)));
            map[key] = v->resolved;
          }
          out.entries.push_back(RawEntry{std::move(*k), std::move(*v)});
          if (isMerge) merges.push_back(out.entries.size() - 1);
        }
        // Merge keys: entries of the merged maps fill keys not set explicitly.
        for (size_t mi : merges) {
          const RawNode* m = &out.entries[mi].value;
          std::vector<const RawNode*> sources;
          if (m->kind == RawNode::Kind::Map) sources.push_back(m);
          else if (m->kind == RawNode::Kind::Seq)
            for (const auto& item : m->items) sources.push_back(&item);
          for (const RawNode* src : sources) {
            if (src->kind != RawNode::Kind::Map)
              return fail(yamlError(src->line, "map merge requires map or sequence of maps as the value"));
            for (const auto& [sk, sv] : *src->resolved.map()) map.emplace(sk, sv);
          }
        }
        out.resolved = ConfigNode(std::move(map));
        return out;
      }
    }
    return out;
  }

 private:
  static int line(const YAML::Node& n) {
    auto m = n.Mark();
    return m.line >= 0 ? m.line + 1 : 0;
  }
  static bool decodeBase64(const std::string& in, std::string& out) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int val = 0, bits = -8;
    for (char c : in) {
      if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
      if (c == '=') break;
      auto p = chars.find(c);
      if (p == std::string::npos) return false;
      val = (val << 6) + static_cast<int>(p);
      bits += 6;
      if (bits >= 0) {
        out += static_cast<char>((val >> bits) & 0xFF);
        bits -= 8;
      }
    }
    return true;
  }
  size_t nodes_ = 0;
};

}  // namespace

Result<RawNode> parseYAMLTree(std::string_view text) {
  if (text.size() > kMaxInput) return fail(yamlError(0, "input too large"));
  if (Error e = checkCharacters(text)) return fail(e);
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    int line = e.mark.line >= 0 ? e.mark.line + 1 : 0;
    return fail(yamlError(line, e.msg));
  } catch (const std::exception& e) {
    return fail(yamlError(0, e.what()));
  }
  try {
    Converter conv;
    return conv.convert(root, 0);
  } catch (const YAML::Exception& e) {
    int line = e.mark.line >= 0 ? e.mark.line + 1 : 0;
    return fail(yamlError(line, e.msg));
  }
}

Result<ConfigNode> ParseConfigYAML(std::string_view text) {
  auto tree = parseYAMLTree(text);
  if (!tree) return fail(tree.error());
  return std::move(tree->resolved);
}

ConfigNode toConfigNode(const RawNode& n) { return n.resolved; }

}  // namespace lumarin::configyaml
