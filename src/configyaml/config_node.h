// ConfigNode: a generic configuration value as the YAML reader produces it —
// absent (nil), text, integer, float, boolean, list, or map with text keys —
// plus an opaque slot for an already-built object, so that a parser handed
// its own product returns it as is.
//
// Nodes are immutable values; lists and maps are shared between copies.
// Their Go type names ("int", "string", "[]interface {}", ...) and Go %v text
// appear in error messages, so both are kept exactly.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace lumarin::configyaml {

class ConfigNode {
 public:
  enum class Kind { Nil, String, Int, Uint, Float, Bool, List, Map, Opaque };
  using List = std::vector<ConfigNode>;
  using Map = std::map<std::string, ConfigNode>;

  ConfigNode() = default;
  ConfigNode(std::nullptr_t) {}
  ConfigNode(std::string s) : v_(std::move(s)) {}
  ConfigNode(std::string_view s) : v_(std::string(s)) {}
  ConfigNode(const char* s) : v_(std::string(s)) {}
  ConfigNode(bool b) : v_(b) {}
  ConfigNode(int v) : v_(static_cast<int64_t>(v)) {}
  ConfigNode(int64_t v) : v_(v) {}
  ConfigNode(uint64_t v) : v_(v) {}
  ConfigNode(double v) : v_(v) {}
  ConfigNode(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  ConfigNode(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}

  // An already-built object of type T, shown by %T as goTypeName.
  template <class T>
  static ConfigNode opaque(T value, std::string goTypeName) {
    ConfigNode n;
    n.v_ = Opaque{std::make_shared<const std::any>(std::move(value)), std::move(goTypeName)};
    return n;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool isNil() const { return kind() == Kind::Nil; }
  bool isString() const { return kind() == Kind::String; }
  bool isMap() const { return kind() == Kind::Map; }
  bool isList() const { return kind() == Kind::List; }

  const std::string* str() const { return std::get_if<std::string>(&v_); }
  const Map* map() const {
    auto p = std::get_if<std::shared_ptr<const Map>>(&v_);
    return p ? p->get() : nullptr;
  }
  const List* list() const {
    auto p = std::get_if<std::shared_ptr<const List>>(&v_);
    return p ? p->get() : nullptr;
  }
  const bool* boolean() const { return std::get_if<bool>(&v_); }
  const int64_t* integer() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* uinteger() const { return std::get_if<uint64_t>(&v_); }
  const double* floating() const { return std::get_if<double>(&v_); }
  template <class T>
  const T* opaqueAs() const {
    auto p = std::get_if<Opaque>(&v_);
    return p ? std::any_cast<T>(p->value.get()) : nullptr;
  }

  // The member of a map node, or nullptr.
  const ConfigNode* find(std::string_view key) const;

  // Go's %T: "<nil>", "string", "int", "uint64", "float64", "bool",
  // "[]interface {}", "map[string]interface {}", or the opaque type's name.
  std::string goTypeName() const;
  // Go's %v: "map[a:1 b:[x y]]", "<nil>", "1.5", ...
  std::string goValueText() const;

  bool operator==(const ConfigNode& o) const;

 private:
  struct Opaque {
    std::shared_ptr<const std::any> value;
    std::string typeName;
  };
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, Opaque>
      v_;
};

FmtArg toFmtArg(const ConfigNode& n);

// JSON text of a node as Go's encoding/json writes it (sorted keys).
// NaN and infinities fail with "json: unsupported value: NaN"; an opaque
// object with "json: unsupported type: <type>".
Result<std::string> toJSON(const ConfigNode& n);

}  // namespace lumarin::configyaml
