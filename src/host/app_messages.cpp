#include "host/app_messages.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "host/last_error.h"
#include "host/lumarin_error.h"
#include "host/split_tunnel_state.h"
#include "platform/state_files.h"

namespace lumarin::host {

namespace {

// Messages nested deeper than this are not decoded as JSON: the decoder and
// the encoder recurse per level, and no real message comes close.
constexpr int kMaxJsonNesting = 256;

bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return true;
}

// Invalid UTF-8 sequences become U+FFFD, as the platform's lossy text
// conversion does, so that the log line stays text.
std::string lossyUtf8(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    size_t n = b0 < 0x80                    ? 1
               : (b0 >= 0xC2 && b0 <= 0xDF) ? 2
               : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
               : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                            : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n >= 3) {
      auto b1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(b0 == 0xE0 && b1 < 0xA0) && !(b0 == 0xED && b1 >= 0xA0) && !(b0 == 0xF0 && b1 < 0x90) &&
           !(b0 == 0xF4 && b1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

void reapplyForSplitTunnel(AppMessageHost& host) {
  host.reapplyTunnelSettings([](Error err) {
    if (err) log::error("split-tunnel reapply failed: " + localizedDescription(err));
  });
}

void handleReconnectPolicy(const nlohmann::ordered_json& value, AppMessageHost& host) {
  std::optional<std::string> text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_object()) {
    text = value.dump();
  }
  if (!text) return;
  auto r = handOverReconnectPolicy(host.platform().appGroupContainer(), *text);
  if (!r) {
    // Not silent: the app believes the new policy is in force.
    log::error("IPC: reconnectPolicy not written: " + r.error().text());
  } else if (*r == PolicyHandOver::written) {
    log::info("IPC: reconnectPolicy changed -> reconnectPolicy.json (NE supervisor re-reads live)");
  }
}

// The JSON messages; false when the message is to be handled as text.
bool handleJsonMessage(const std::string& message, AppMessageHost& host) {
  if (!nestingWithin(message, kMaxJsonNesting)) return false;
  auto doc = nlohmann::ordered_json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  if (auto it = doc.find("splitTunnel"); it != doc.end()) {
    // The persisting side reads plain JSON; key order does not matter to it.
    bool changed = fkPersistSplitTunnel(host.platform().appGroupSettings(), nlohmann::json::parse(it->dump()));
    stSessionConfigArrived();
    if (changed) {
      log::info("IPC: setSplitTunnel (changed) -> reapply routes");
      reapplyForSplitTunnel(host);
    }
    return true;
  }
  if (auto it = doc.find("reconnectPolicy"); it != doc.end()) {
    handleReconnectPolicy(*it, host);
    return true;
  }
  return false;
}

}  // namespace

void handleProviderAppMessage(std::string message, AppMessageHost& host, const platform::AppMessageReply& completion) {
  bool handled = false;
  try {
    handled = handleJsonMessage(message, host);
  } catch (const std::exception&) {
    handled = false;
  }
  if (handled) {
    completion(std::nullopt);
    return;
  }
  if (message == kFetchLastErrorMessage) {
    completion(loadLastErrorToIPCResponse(host.platform().standardSettings()));
  } else if (message == kReapplyTunnelSettingsMessage) {
    log::info("IPC: reapplyTunnelSettings");
    host.reapplyTunnelSettings([](Error err) {
      if (err) log::error("reapplyTunnelSettings failed: " + localizedDescription(err));
    });
    completion(std::nullopt);
  } else if (message == kStopTunnelMessage) {
    log::info("IPC: stopTunnel");
    host.stopTunnel();
    completion(std::string(kStopTunnelReply));
  } else if (message == kTunnelStatusMessage) {
    completion(encodeTunnelStatus(host.tunnelStatus()));
  } else {
    log::warn("Invalid Extension IPC call: " + lossyUtf8(message));
    completion(std::nullopt);
  }
}

Result<PolicyHandOver> handOverReconnectPolicy(const std::optional<std::string>& container, std::string_view bytes) {
  if (!container) return PolicyHandOver::noContainer;
  const std::string path = *container + "/" + kReconnectPolicyFileName;
  // A file that cannot be read (a link, a special file) counts as different
  // and is replaced, never followed.
  auto current = platform::readStateFile(path);
  if (current && *current && **current == bytes) return PolicyHandOver::unchanged;
  if (Error e = platform::writeFileAtomic(path, bytes, 0600)) return fail(e);
  return PolicyHandOver::written;
}

std::string encodeTunnelStatus(const TunnelStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["tunnelAddress"] = s.tunnelAddress;
  j["udp"] = s.udp;
  j["bytesUp"] = s.bytesUp;
  j["bytesDown"] = s.bytesDown;
  j["udpDropped"] = s.udpDropped;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<TunnelStatus> decodeTunnelStatus(std::string_view bytes) {
  auto bad = [] { return fail(Error::make("tunnel status: not a status object")); };
  if (!nestingWithin(bytes, kMaxJsonNesting)) return bad();
  auto j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return bad();
  auto text = [&](const char* k) -> const nlohmann::json* {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? &*it : nullptr;
  };
  auto count = [&](const char* k) -> const nlohmann::json* {
    auto it = j.find(k);
    return it != j.end() && it->is_number_unsigned() ? &*it : nullptr;
  };
  auto udp = j.find("udp");
  if (!text("state") || !text("tunnelAddress") || udp == j.end() || !udp->is_boolean() || !count("bytesUp") ||
      !count("bytesDown"))
    return bad();
  uint64_t dropped = 0;
  if (j.contains("udpDropped")) {
    if (!count("udpDropped")) return bad();
    dropped = count("udpDropped")->get<uint64_t>();
  }
  return TunnelStatus{text("state")->get<std::string>(), text("tunnelAddress")->get<std::string>(), udp->get<bool>(),
                      count("bytesUp")->get<uint64_t>(), count("bytesDown")->get<uint64_t>(),       dropped};
}

}  // namespace lumarin::host
