// Normalization of a served `xray` core document. The client does not trust
// the document: before the core sees it, everything that could make the
// device serve connections, leak traffic or DNS outside the tunnel, write
// files, fetch addresses of the server's choosing or crash the core is
// removed or repaired, the client's own logging and policy settings are
// forced, and what the core needs to start is added. Every change a user or
// operator should know of leaves one note. Pure: no network, no files.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "configyaml/config_node.h"
#include "lumarin/config/xray/json_tree.h"
#include "lumarin/config/xray/notes.h"

namespace lumarin::config {

// The plain-HTTP connectivity endpoint (answers 204) that the probes of the
// core are pointed at; a served document may not choose it.
inline constexpr const char* kXrayProbeURL = "http://www.gstatic.com/generate_204";

// The client-side leg settings that sit next to `config` in the transport
// entry, as served; the leg preparation step reads and checks them.
struct XrayLegSiblings {
  configyaml::ConfigNode legSelect;
  configyaml::ConfigNode legProbe;
  configyaml::ConfigNode legUdp;
  configyaml::ConfigNode legTolerance;
  configyaml::ConfigNode requiredLegs;
};
XrayLegSiblings xrayLegSiblingsFrom(const configyaml::ConfigNode& entry);

// Leg preparation: runs on the repaired document before the client's own
// settings are forced; its notes follow the others and its error ends
// normalization.
using XrayLegPrep = std::function<Error(Json& doc, const XrayLegSiblings& siblings, XrayNotes& notes)>;

struct XrayNormalizeOptions {
  std::string probeURL = kXrayProbeURL;
  XrayLegPrep legPrep;  // empty: the step adds nothing
};

struct XrayNormalized {
  std::string json;  // empty on error
  XrayNotes notes;   // the notes so far, also on error
  Error err;
};

// The JSON text of a core document, normalized.
XrayNormalized xrayNormalizeJSONWith(std::string_view json, const XrayLegSiblings& siblings,
                                     const XrayNormalizeOptions& options = {});

// The transport entry (without `$type`) to its normalized document:
// xrayConfigToJSON, the leg siblings, xrayNormalizeJSONWith.
XrayNormalized xrayPipelineJSON(const configyaml::ConfigNode& entry, const XrayNormalizeOptions& options = {});

}  // namespace lumarin::config
