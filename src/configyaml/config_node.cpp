#include "configyaml/config_node.h"

#include <cmath>

#include "base/json.h"

namespace lumarin::configyaml {

const ConfigNode* ConfigNode::find(std::string_view key) const {
  const Map* m = map();
  if (!m) return nullptr;
  auto it = m->find(std::string(key));
  return it == m->end() ? nullptr : &it->second;
}

std::string ConfigNode::goTypeName() const {
  switch (kind()) {
    case Kind::Nil: return "<nil>";
    case Kind::String: return "string";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint64";
    case Kind::Float: return "float64";
    case Kind::Bool: return "bool";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
    case Kind::Opaque: return std::get<Opaque>(v_).typeName;
  }
  return "<nil>";
}

std::string ConfigNode::goValueText() const {
  switch (kind()) {
    case Kind::Nil: return "<nil>";
    case Kind::String: return *str();
    case Kind::Int: return std::to_string(*integer());
    case Kind::Uint: return std::to_string(*uinteger());
    case Kind::Float: return formatFloatShortest(*floating());
    case Kind::Bool: return *boolean() ? "true" : "false";
    case Kind::List: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : *list()) {
        if (!first) out += ' ';
        first = false;
        out += e.goValueText();
      }
      return out + "]";
    }
    case Kind::Map: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : *map()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + v.goValueText();
      }
      return out + "]";
    }
    case Kind::Opaque: return "&{...}";
  }
  return {};
}

bool ConfigNode::operator==(const ConfigNode& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::Nil: return true;
    case Kind::String: return *str() == *o.str();
    case Kind::Int: return *integer() == *o.integer();
    case Kind::Uint: return *uinteger() == *o.uinteger();
    case Kind::Float: return *floating() == *o.floating();
    case Kind::Bool: return *boolean() == *o.boolean();
    case Kind::List: return *list() == *o.list();
    case Kind::Map: return *map() == *o.map();
    case Kind::Opaque: return std::get<Opaque>(v_).value == std::get<Opaque>(o.v_).value;
  }
  return false;
}

FmtArg toFmtArg(const ConfigNode& n) {
  switch (n.kind()) {
    case ConfigNode::Kind::Nil: return FmtArg(nullptr);
    case ConfigNode::Kind::String: return FmtArg(*n.str());
    case ConfigNode::Kind::Int: return FmtArg(*n.integer());
    case ConfigNode::Kind::Uint: return FmtArg(*n.uinteger());
    case ConfigNode::Kind::Float: return FmtArg(*n.floating());
    case ConfigNode::Kind::Bool: return FmtArg(*n.boolean());
    default: return FmtArg::custom(n.goTypeName(), n.goValueText());
  }
}

namespace {

Error encode(std::string& out, const ConfigNode& n) {
  switch (n.kind()) {
    case ConfigNode::Kind::Nil: out += "null"; return {};
    case ConfigNode::Kind::String: appendJSONString(out, *n.str()); return {};
    case ConfigNode::Kind::Int: out += std::to_string(*n.integer()); return {};
    case ConfigNode::Kind::Uint: out += std::to_string(*n.uinteger()); return {};
    case ConfigNode::Kind::Float: {
      double f = *n.floating();
      if (std::isnan(f) || std::isinf(f)) return Error::make("json: unsupported value: " + formatFloatShortest(f));
      out += jsonFloat(f);
      return {};
    }
    case ConfigNode::Kind::Bool: out += *n.boolean() ? "true" : "false"; return {};
    case ConfigNode::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& e : *n.list()) {
        if (!first) out += ',';
        first = false;
        if (Error err = encode(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case ConfigNode::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : *n.map()) {
        if (!first) out += ',';
        first = false;
        appendJSONString(out, k);
        out += ':';
        if (Error err = encode(out, v)) return err;
      }
      out += '}';
      return {};
    }
    case ConfigNode::Kind::Opaque: return Error::make("json: unsupported type: " + n.goTypeName());
  }
  return {};
}

}  // namespace

Result<std::string> toJSON(const ConfigNode& n) {
  std::string out;
  if (Error e = encode(out, n)) return fail(e);
  return out;
}

}  // namespace lumarin::configyaml
