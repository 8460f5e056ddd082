// MapToAny: fills a typed record from a map node, strictly.
//
// Keys beginning with "$" are dropped, the rest is encoded as JSON and read
// back with the YAML reader into the record: a key that matches no field is
// an error, and so is a value of the wrong kind. Errors read as the Go YAML
// decoder writes them, e.g.
//   error decoding YAML: yaml: unmarshal errors:
//     line 1: field comment not found in type config.DialEndpointConfig
//
// A record declares its Go type name and fields once:
//   struct DialEndpointConfig { std::string address; ConfigNode dialer; };
//   template <> struct RecordTraits<DialEndpointConfig> {
//     static constexpr const char* goType = "config.DialEndpointConfig";
//     static constexpr auto fields() {
//       return std::make_tuple(field("address", &DialEndpointConfig::address),
//                              field("dialer", &DialEndpointConfig::dialer));
//     }
//   };
// Field kinds: std::string, bool, signed and unsigned integers, double,
// ConfigNode (anything), std::vector<F>, std::map<std::string, F>,
// std::optional<F> (set when the key is present and not null) and records.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "configyaml/config_node.h"
#include "configyaml/yaml_reader.h"

namespace lumarin::configyaml {

template <class T>
struct RecordTraits;

template <class R, class F>
struct Field {
  const char* key;
  F R::*member;
};
template <class R, class F>
constexpr Field<R, F> field(const char* key, F R::*member) {
  return {key, member};
}

template <class T>
concept Record = requires { RecordTraits<T>::goType; };

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Go's name of the type a field decodes into, as decoder errors print it.
template <class F>
std::string goTypeOf() {
  if constexpr (std::is_same_v<F, std::string>) return "string";
  else if constexpr (std::is_same_v<F, bool>) return "bool";
  else if constexpr (std::is_same_v<F, ConfigNode>) return "interface {}";
  else if constexpr (std::is_same_v<F, double>) return "float64";
  else if constexpr (std::is_same_v<F, uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<F, uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<F, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<F, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<F, int32_t>) return "int32";
  else if constexpr (std::is_integral_v<F>) return "int";
  else if constexpr (IsVector<F>::value) return "[]" + goTypeOf<typename F::value_type>();
  else if constexpr (IsMap<F>::value) return "map[string]" + goTypeOf<typename F::mapped_type>();
  else if constexpr (IsOptional<F>::value) return "*" + goTypeOf<typename F::value_type>();
  else return RecordTraits<F>::goType;
}

class Decoder {
 public:
  explicit Decoder(bool strict) : strict_(strict) {}

  const std::vector<std::string>& errors() const { return errors_; }

  template <class F>
  void decode(const RawNode& n, F& out) {
    if constexpr (std::is_same_v<F, ConfigNode>) {
      out = n.resolved;
    } else if constexpr (IsOptional<F>::value) {
      if (n.kind == RawNode::Kind::Null) return;
      typename F::value_type v{};
      decode(n, v);
      out = std::move(v);
    } else if constexpr (std::is_same_v<F, std::string>) {
      if (n.kind == RawNode::Kind::Null) return;
      if (n.kind != RawNode::Kind::Scalar) return typeError(n, goTypeOf<F>());
      out = n.resolved.str() ? *n.resolved.str() : n.value;
    } else if constexpr (std::is_same_v<F, bool>) {
      if (n.kind == RawNode::Kind::Null) return;
      if (!n.resolved.boolean()) return typeError(n, "bool");
      out = *n.resolved.boolean();
    } else if constexpr (std::is_same_v<F, double>) {
      if (n.kind == RawNode::Kind::Null) return;
      if (auto f = n.resolved.floating()) out = *f;
      else if (auto i = n.resolved.integer()) out = static_cast<double>(*i);
      else if (auto u = n.resolved.uinteger()) out = static_cast<double>(*u);
      else typeError(n, "float64");
    } else if constexpr (std::is_integral_v<F>) {
      if (n.kind == RawNode::Kind::Null) return;
      if (auto i = n.resolved.integer()) {
        if (std::is_unsigned_v<F> ? (*i < 0 || static_cast<uint64_t>(*i) > std::numeric_limits<F>::max())
                                  : (*i < static_cast<int64_t>(std::numeric_limits<F>::min()) ||
                                     *i > static_cast<int64_t>(std::numeric_limits<F>::max())))
          return typeError(n, goTypeOf<F>());
        out = static_cast<F>(*i);
      } else if (auto u = n.resolved.uinteger()) {
        if (*u > static_cast<uint64_t>(std::numeric_limits<F>::max())) return typeError(n, goTypeOf<F>());
        out = static_cast<F>(*u);
      } else if (auto f = n.resolved.floating(); f && *f == static_cast<double>(static_cast<int64_t>(*f)) &&
                                                 *f >= static_cast<double>(std::numeric_limits<F>::min()) &&
                                                 *f <= static_cast<double>(std::numeric_limits<F>::max())) {
        out = static_cast<F>(*f);
      } else {
        typeError(n, goTypeOf<F>());
      }
    } else if constexpr (IsVector<F>::value) {
      if (n.kind == RawNode::Kind::Null) return;
      if (n.kind != RawNode::Kind::Seq) return typeError(n, goTypeOf<F>());
      out.clear();
      for (const auto& item : n.items) {
        typename F::value_type v{};
        decode(item, v);
        out.push_back(std::move(v));
      }
    } else if constexpr (IsMap<F>::value) {
      if (n.kind == RawNode::Kind::Null) return;
      if (n.kind != RawNode::Kind::Map) return typeError(n, goTypeOf<F>());
      for (const auto& [k, v] : n.entries) {
        typename F::mapped_type mv{};
        decode(v, mv);
        out[k.kind == RawNode::Kind::Null ? std::string() : k.value] = std::move(mv);
      }
    } else {
      decodeRecord(n, out);
    }
  }

  template <Record R>
  void decodeRecord(const RawNode& n, R& out) {
    if (n.kind == RawNode::Kind::Null) return;
    if (n.kind != RawNode::Kind::Map) return typeError(n, RecordTraits<R>::goType);
    auto fields = RecordTraits<R>::fields();
    for (const auto& [k, v] : n.entries) {
      const std::string& key = k.value;
      bool found = false;
      std::apply([&](auto&... f) { ((found = found || tryField(f, key, v, out)), ...); }, fields);
      if (!found && strict_)
        errors_.push_back(format("line %d: field %s not found in type %s", k.line, key, RecordTraits<R>::goType));
    }
  }

 private:
  template <class R, class F>
  bool tryField(const Field<R, F>& f, const std::string& key, const RawNode& v, R& out) {
    if (key != f.key) return false;
    decode(v, out.*(f.member));
    return true;
  }

  void typeError(const RawNode& n, const std::string& into) {
    std::string value;
    if (n.kind == RawNode::Kind::Scalar || n.kind == RawNode::Kind::Null) {
      std::string v = n.value;
      value = v.size() > 10 ? " `" + v.substr(0, 7) + "...`" : " `" + v + "`";
    }
    errors_.push_back(format("line %d: cannot unmarshal %s%s into %s", n.line, n.tag, value, into));
  }

  bool strict_;
  std::vector<std::string> errors_;
};

Error unmarshalErrors(const std::vector<std::string>& errors);
Result<RawNode> mapToJSONTree(const ConfigNode& mapNode);

}  // namespace detail

// Fills out from a map node (see above); nil on success.
template <Record R>
Error MapToAny(const ConfigNode& mapNode, R& out) {
  auto tree = detail::mapToJSONTree(mapNode);
  if (!tree) return tree.error();
  detail::Decoder dec(true);
  dec.decodeRecord(*tree, out);
  if (!dec.errors().empty()) return errorf("error decoding YAML: %w", detail::unmarshalErrors(dec.errors()));
  return {};
}

// Decodes a parsed document into a record, ignoring unknown keys (the
// top-level configuration shape). Type errors read as in MapToAny, without
// the "error decoding YAML" prefix.
template <Record R>
Error decodeLoose(const RawNode& tree, R& out) {
  detail::Decoder dec(false);
  dec.decodeRecord(tree, out);
  if (!dec.errors().empty()) return detail::unmarshalErrors(dec.errors());
  return {};
}

}  // namespace lumarin::configyaml
