// Reading the document and putting its keys in order: decode, drop the
// sections the device must never run, keep `awg` settings out of the key
// folding, and fold keys onto the documented spelling.
#include "base/format.h"
#include "lumarin/config/reconnect/trim_space.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/key_fold.h"
#include "lumarin/config/xray/normalize_steps.h"

namespace lumarin::config {

namespace {

// Sections that make the device listen (inbounds), expose the core's control
// or statistics services, or run its own reverse proxy or fake DNS.
constexpr const char* kDroppedSections[] = {"inbounds", "api",     "metrics",   "stats",
                                            "reverse",  "fakedns", "transport", "services"};

// Keys whose members are names chosen by the document (domains, header
// names, attribute names), never keys of the core.
bool keepsItsKeys(std::string_view key) { return key == "hosts" || key == "headers" || key == "attrs"; }

}  // namespace

Json* xrayOutbounds(Json& doc) {
  Json* o = member(doc, "outbounds");
  return o != nullptr && o->is_array() ? o : nullptr;
}

const Json* xrayOutbounds(const Json& doc) {
  const Json* o = member(doc, "outbounds");
  return o != nullptr && o->is_array() ? o : nullptr;
}

Json* xrayRules(Json& doc) {
  Json* routing = member(doc, "routing");
  Json* rules = routing ? member(*routing, "rules") : nullptr;
  return rules != nullptr && rules->is_array() ? rules : nullptr;
}

Result<Json> xrayDecodeDocument(std::string_view text, XrayNotes& notes) {
  auto d = decodeJSONObjectPrefix(text);
  if (!d) return fail(errorf("xray config is not a JSON object: %w", d.error()));
  std::string_view rest = trimSpace(text.substr(d->consumed));
  if (!rest.empty()) {
    std::string shown(rest.substr(0, 16));
    if (rest.size() > 16) shown += "…";
    notes.push_back(
        format("ignored %d trailing byte(s) after the JSON object (%q) — Xray's own loader ignores them too",
               rest.size(), shown));
  }
  return std::move(d->value);
}

void xrayDropSections(Json& doc) {
  for (auto it = doc.begin(); it != doc.end();) {
    bool drop = false;
    for (const char* s : kDroppedSections) drop = drop || equalFold(it.key(), s);
    it = drop ? doc.erase(it) : std::next(it);
  }
}

XrayAwgSettingsAside xraySetAsideAwgSettings(Json& doc) {
  XrayAwgSettingsAside aside;
  // Folding keeps the exact `outbounds` when there is one, else the first
  // other spelling: the list that survives is the one set aside from.
  auto spellings = xrayFoldKeys(doc, "outbounds");
  if (spellings.empty()) return aside;
  Json& list = doc[spellings.front()];
  if (!list.is_array()) return aside;
  for (size_t i = 0; i < list.size(); ++i) {
    Json& ob = list[i];
    if (!ob.is_object()) continue;
    if (!equalFold(trimSpace(textOf(xrayGetFold(ob, "protocol"))), "awg")) continue;
    if (auto settings = xrayTakeFold(ob, "settings")) aside.byIndex.emplace_back(i, std::move(*settings));
  }
  return aside;
}

void xrayRestoreAwgSettings(Json& doc, XrayAwgSettingsAside aside) {
  Json* list = xrayOutbounds(doc);
  if (list == nullptr) return;
  for (auto& [i, settings] : aside.byIndex)
    if (i < list->size() && (*list)[i].is_object()) (*list)[i]["settings"] = std::move(settings);
}

void xrayCanonicalizeKeys(Json& doc, XrayNotes& notes) {
  std::vector<std::string> renames;
  std::vector<Json*> work{&doc};
  while (!work.empty()) {
    Json* cur = work.back();
    work.pop_back();
    if (cur->is_array()) {
      for (auto it = cur->rbegin(); it != cur->rend(); ++it) work.push_back(&*it);
      continue;
    }
    if (!cur->is_object()) continue;
    std::vector<std::string> keys;
    for (auto it = cur->begin(); it != cur->end(); ++it) keys.push_back(it.key());
    for (const std::string& key : keys) {
      const std::string* canon = canonicalKeySpelling(key);
      if (canon == nullptr || *canon == key) continue;
      renames.push_back(servedText(key) + "->" + *canon);
      auto it = cur->find(key);
      if (!cur->contains(*canon)) (*cur)[*canon] = std::move(*it);
      cur->erase(cur->find(key));
    }
    std::vector<Json*> children;
    for (auto it = cur->begin(); it != cur->end(); ++it)
      if (!keepsItsKeys(it.key())) children.push_back(&*it);
    for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(*it);
  }
  const Json* outbounds = xrayOutbounds(doc);
  if (!renames.empty() && outbounds != nullptr && !outbounds->empty())
    notes.push_back(
        format("folded %d key(s) onto Xray's documented spelling (%s): Xray reads them "
               "case-insensitively, the client's normalisers by exact name",
               renames.size(), firstSix(renames)));
}

}  // namespace lumarin::config
