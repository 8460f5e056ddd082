// TypeParser<T>: turns a configuration node into a T by dispatching on the
// node's "$type" key to a named sub-parser, or handing anything else to a
// fallback. `first-supported` tries a list of options and takes the first
// that is not unsupported.
//
//   TypeParser<StreamDialerPtr> p("*config.Dialer[transport.StreamConn]", fallback);
//   p.registerSubParser("shadowsocks", ssParser);
//   auto d = co_await p.parse(ctx, node);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/format.h"
#include "configyaml/config_node.h"
#include "configyaml/map_to_any.h"

namespace lumarin::configyaml {

struct FirstSupportedConfig {
  std::vector<ConfigNode> options;
};
template <>
struct RecordTraits<FirstSupportedConfig> {
  static constexpr const char* goType = "configyaml.FirstSupportedConfig";
  static constexpr auto fields() { return std::make_tuple(field("options", &FirstSupportedConfig::options)); }
};

template <class T>
class TypeParser : public std::enable_shared_from_this<TypeParser<T>> {
 public:
  using Fallback = std::function<Task<Result<T>>(Context, ConfigNode)>;
  using SubParser = std::function<Task<Result<T>>(Context, ConfigNode)>;  // receives the map without $type

  // goType: the Go name of T, as "%T" prints it in the not-available error.
  TypeParser(std::string goType, Fallback fallback) : goType_(std::move(goType)), fallback_(std::move(fallback)) {}

  void registerSubParser(const std::string& name, SubParser p) {
    std::lock_guard lk(mu_);
    subParsers_[name] = std::move(p);
  }

  Task<Result<T>> parse(Context ctx, ConfigNode node) const {
    if (const ConfigNode* typeNode = node.find("$type")) {
      const std::string* name = typeNode->str();
      if (!name) co_return fail(errorf("parser name must be a string, found \"%T\"", *typeNode));
      SubParser sub;
      {
        std::lock_guard lk(mu_);
        auto it = subParsers_.find(*name);
        if (it != subParsers_.end()) sub = it->second;
      }
      if (!sub)
        co_return fail(errorf("parser %q for type %s is not available: %w", *name, goType_, unsupportedError()));
      ConfigNode::Map rest = *node.map();
      rest.erase("$type");
      auto r = co_await sub(ctx, ConfigNode(std::move(rest)));
      if (!r) co_return fail(errorf("parser %q failed: %w", *name, r.error()));
      co_return std::move(*r);
    }
    if (const T* already = node.opaqueAs<T>()) co_return *already;
    co_return co_await fallback_(ctx, std::move(node));
  }

  const std::string& goType() const { return goType_; }

 private:
  std::string goType_;
  Fallback fallback_;
  mutable std::mutex mu_;
  std::map<std::string, SubParser> subParsers_;
};

namespace detail {
template <class T>
Task<Result<T>> parseFirstSupported(std::shared_ptr<const TypeParser<T>> parser, Context ctx, ConfigNode node) {
  FirstSupportedConfig cfg;
  if (Error e = MapToAny(node, cfg)) co_return fail(errorf("invalid config format: %w", e));
  if (cfg.options.empty()) co_return fail(Error::make("empty list of options"));
  for (const auto& opt : cfg.options) {
    auto r = co_await parser->parse(ctx, opt);
    if (r || !is(r.error(), unsupportedError())) co_return r;
  }
  co_return fail(errorf("no supported option found: %w", unsupportedError()));
}
}  // namespace detail

// Registers `first-supported` on parser. The sub-parser holds the parser
// weakly, so a parser does not keep itself alive.
template <class T>
void registerFirstSupported(const std::shared_ptr<TypeParser<T>>& parser) {
  std::weak_ptr<const TypeParser<T>> weak = parser;
  parser->registerSubParser("first-supported", [weak](Context ctx, ConfigNode node) -> Task<Result<T>> {
    auto p = weak.lock();
    if (!p) return []() -> Task<Result<T>> { co_return fail(Error::make("parser is gone")); }();
    return detail::parseFirstSupported<T>(std::move(p), std::move(ctx), std::move(node));
  });
}

}  // namespace lumarin::configyaml
