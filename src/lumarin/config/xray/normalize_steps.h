// The steps of normalization, in the order they run, each on the decoded
// document; a step that changes something appends its note. Shared with the
// leg preparation, which carves DNS routes with the same rules.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lumarin/config/xray/json_tree.h"
#include "lumarin/config/xray/notes.h"

namespace lumarin::config {

// Decode: the first JSON object of text (trailing text noted).
Result<Json> xrayDecodeDocument(std::string_view text, XrayNotes& notes);
// Removes the sections that would serve connections or expose the core.
void xrayDropSections(Json& doc);

// The `settings` of `awg` outbounds, kept out of key folding.
struct XrayAwgSettingsAside {
  std::vector<std::pair<size_t, Json>> byIndex;
};
XrayAwgSettingsAside xraySetAsideAwgSettings(Json& doc);
void xrayRestoreAwgSettings(Json& doc, XrayAwgSettingsAside aside);

// Folds keys onto the documented spelling.
void xrayCanonicalizeKeys(Json& doc, XrayNotes& notes);

// Whether a value is a text naming a geo list ("geoip:", "geosite:", "ext:",
// "ext-domain:", "ext-ip:", each possibly after "!").
bool xrayIsGeoToken(const Json& v);
void xrayStripGeoAssets(Json& doc, XrayNotes& notes);
void xrayStripHostRouting(Json& doc, XrayNotes& notes);
void xrayGuardDNSDirect(Json& doc, XrayNotes& notes);
void xrayStripRuleWebhooks(Json& doc, XrayNotes& notes);
void xrayStripVLESSReverse(Json& doc, XrayNotes& notes);
void xrayMigrateHysteriaSettings(Json& doc, XrayNotes& notes);
void xrayGuardHysteria(Json& doc, XrayNotes& notes);
void xrayStripMasterKeyLog(Json& doc, XrayNotes& notes);
void xrayDropAddresslessDownloadSettings(Json& doc, XrayNotes& notes);
void xrayGuardXHTTP(Json& doc, XrayNotes& notes);
void xrayGuardXHTTPMore(Json& doc, XrayNotes& notes);
void xrayFingerprintNotes(const Json& doc, XrayNotes& notes);
void xrayForceLogging(Json& doc);
void xrayNormalizePolicy(Json& doc);
void xrayConstrainProbes(Json& doc, const std::string& probeURL, XrayNotes& notes);
void xrayEnsureObservatory(Json& doc, const std::string& probeURL, XrayNotes& notes);
void xrayRoutingNote(const Json& doc, XrayNotes& notes);

// The DNS carve: every routing rule whose target can send DNS outside the
// tunnel is narrowed to ports and protocols other than DNS, or dropped. The
// target test returns a description of the rule's target, empty when it
// cannot leak DNS. guardSuffix goes after "DNS guard" in the note.
using XrayDNSTargetTest = std::function<std::string(const Json& rule)>;
void xrayCarveDNSRoutes(Json& doc, const XrayDNSTargetTest& target, std::string_view guardSuffix, XrayNotes& notes);

// How one rule fares in the carve.
enum class XrayCarve { Keep, Narrowed, Drop };
XrayCarve xrayCarveDNSRule(Json& rule);

// The port text with 53 carved out. Keep: the spec does not reach 53 or
// cannot be read; Drop: nothing is left or the result is unknown; Narrowed:
// out holds the rest.
XrayCarve xrayPortSpecCarve53(const Json& port, std::string& out);

// The outbounds list, or nullptr when it is not a list.
Json* xrayOutbounds(Json& doc);
const Json* xrayOutbounds(const Json& doc);
// routing.rules as a list, or nullptr.
Json* xrayRules(Json& doc);

}  // namespace lumarin::config
