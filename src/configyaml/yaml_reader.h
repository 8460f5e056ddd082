// The YAML reader: YAML 1.2 text (and so JSON) into a tree of resolved
// nodes with their tags and line numbers, and from there into ConfigNode.
//
// Plain scalars are typed by the YAML 1.2 core schema as the Go reader does
// it: null (~, null, empty), booleans (true/false in three casings), integers
// (decimal, 0x, 0o, 0b, a leading 0 for octal, underscores between digits;
// "int" when they fit 64 bits signed, else "uint64"), floats (1.5, 1e3, .5,
// .inf, .nan), everything else text. Quoted scalars are always text.
// Timestamps stay text. Duplicate keys, invalid UTF-8, control characters,
// excessive aliasing and excessive nesting are errors.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configyaml/config_node.h"

namespace lumarin::configyaml {

struct RawEntry;

struct RawNode {
  enum class Kind { Null, Scalar, Seq, Map };
  Kind kind = Kind::Null;
  std::string tag;    // "!!null", "!!str", "!!int", "!!float", "!!bool", "!!seq", "!!map"
  std::string value;  // the scalar's text
  int line = 1;       // 1-based
  ConfigNode resolved;
  std::vector<RawNode> items;                        // Seq
  std::vector<RawEntry> entries;  // Map, in document order
};

struct RawEntry {
  RawNode key;
  RawNode value;
};

// Reads the first document of text. An empty document is a Null node.
// Errors read like "yaml: line 3: <what>".
Result<RawNode> parseYAMLTree(std::string_view text);

// ParseConfigYAML: YAML text into a ConfigNode; the reader's error as is.
Result<ConfigNode> ParseConfigYAML(std::string_view text);

ConfigNode toConfigNode(const RawNode& n);

}  // namespace lumarin::configyaml
