#include "lumarin/config/xray/normalize.h"

#include "base/format.h"
#include "lumarin/config/xray/config_to_json.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/normalize_steps.h"

namespace lumarin::config {

using configyaml::ConfigNode;

namespace {

bool hasOutbounds(const Json& doc) {
  const Json* o = xrayOutbounds(doc);
  return o != nullptr && !o->empty();
}

Error noOutbounds() { return Error::make("xray config has no outbounds"); }

}  // namespace

XrayLegSiblings xrayLegSiblingsFrom(const ConfigNode& entry) {
  XrayLegSiblings s;
  auto take = [&](const char* key, ConfigNode& out) {
    if (const ConfigNode* v = entry.find(key)) out = *v;
  };
  take("legSelect", s.legSelect);
  take("legProbe", s.legProbe);
  take("legUdp", s.legUdp);
  take("legTolerance", s.legTolerance);
  take("requiredLegs", s.requiredLegs);
  return s;
}

XrayNormalized xrayNormalizeJSONWith(std::string_view json, const XrayLegSiblings& siblings,
                                     const XrayNormalizeOptions& options) {
  XrayNormalized out;
  XrayNotes& notes = out.notes;
  auto decoded = xrayDecodeDocument(json, notes);
  if (!decoded) {
    out.err = decoded.error();
    return out;
  }
  Json& doc = *decoded;

  xrayDropSections(doc);
  XrayAwgSettingsAside awg = xraySetAsideAwgSettings(doc);
  xrayCanonicalizeKeys(doc, notes);
  xrayRestoreAwgSettings(doc, std::move(awg));
  if (!hasOutbounds(doc)) {
    out.err = noOutbounds();
    return out;
  }

  xrayStripGeoAssets(doc, notes);
  xrayStripHostRouting(doc, notes);
  xrayGuardDNSDirect(doc, notes);
  xrayStripRuleWebhooks(doc, notes);
  xrayStripVLESSReverse(doc, notes);
  xrayMigrateHysteriaSettings(doc, notes);
  // The receive-window cap for a tight memory budget does not apply here:
  // the extension's budget is never that small on this platform.
  xrayGuardHysteria(doc, notes);
  xrayStripMasterKeyLog(doc, notes);
  xrayDropAddresslessDownloadSettings(doc, notes);
  xrayGuardXHTTP(doc, notes);
  xrayGuardXHTTPMore(doc, notes);
  // The reduced XHTTP stream window of a tight memory budget does not apply
  // here either, so there is nothing to note about it.
  xrayFingerprintNotes(doc, notes);

  if (options.legPrep) {
    if (Error e = options.legPrep(doc, siblings, notes)) {
      out.err = e;
      return out;
    }
  }
  if (!hasOutbounds(doc)) {
    out.err = noOutbounds();
    return out;
  }
  xrayForceLogging(doc);
  xrayNormalizePolicy(doc);
  xrayConstrainProbes(doc, options.probeURL, notes);
  xrayEnsureObservatory(doc, options.probeURL, notes);
  xrayRoutingNote(doc, notes);
  // Binding the core's sockets to an interface or stamping socket marks is
  // not needed on this platform: the tunnel's own sockets bypass it already.

  auto bytes = encodeJSON(doc);
  if (!bytes) {
    out.err = bytes.error();
    return out;
  }
  out.json = std::move(*bytes);
  return out;
}

XrayNormalized xrayPipelineJSON(const ConfigNode& entry, const XrayNormalizeOptions& options) {
  auto json = xrayConfigToJSON(entry);
  if (!json) {
    XrayNormalized out;
    out.err = json.error();
    return out;
  }
  return xrayNormalizeJSONWith(*json, xrayLegSiblingsFrom(entry), options);
}

}  // namespace lumarin::config
