// Outbound steps that remove what lets the document reach out of the
// device: VLESS reverse bridges and TLS key logs.
#include "base/format.h"
#include "lumarin/config/xray/json_fold.h"
#include "lumarin/config/xray/key_fold.h"
#include "lumarin/config/xray/normalize_steps.h"

namespace lumarin::config {

void xrayStripVLESSReverse(Json& doc, XrayNotes& notes) {
  Json* outbounds = xrayOutbounds(doc);
  if (outbounds == nullptr) return;
  std::vector<std::string> affected;
  for (size_t i = 0; i < outbounds->size(); ++i) {
    Json& ob = (*outbounds)[i];
    if (!equalFold(textOf(member(ob, "protocol")), "vless")) continue;
    Json* settings = member(ob, "settings");
    if (settings == nullptr || !settings->is_object()) continue;
    bool removed = xrayTakeFold(*settings, "reverse").has_value();
    if (Json* vnext = member(*settings, "vnext"); vnext != nullptr && vnext->is_array()) {
      for (auto& server : *vnext) {
        Json* users = member(server, "users");
        if (users == nullptr || !users->is_array()) continue;
        for (auto& user : *users)
          if (user.is_object() && xrayTakeFold(user, "reverse")) removed = true;
      }
    }
    if (!removed) continue;
    const Json* tag = member(ob, "tag");
    affected.push_back(tag != nullptr && tag->is_string() && !tag->get_ref<const std::string&>().empty()
                           ? quote(tag->get<std::string>())
                           : format("#%d (untagged)", i));
  }
  if (!affected.empty())
    notes.push_back(
        format("removed VLESS settings.reverse from %d outbound(s) (%s): a reverse bridge lets the "
               "config's operator open connections into the device and out of the user's network",
               affected.size(), guardList(affected)));
}

void xrayStripMasterKeyLog(Json& doc, XrayNotes& notes) {
  size_t n = xrayDeleteKeyDeep(doc, "masterKeyLog");
  if (n)
    notes.push_back(
        format("removed %d masterKeyLog entr(ies): a served config may not name a file for this client "
               "to create, append to, or write TLS master secrets into",
               n));
}

}  // namespace lumarin::config
