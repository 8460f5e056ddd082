// The last disconnect error: written by the provider when a start fails or
// the tunnel is cancelled with an error, cleared by a successful start and
// by every stop, and fetched by the app with the
// "fetchLastDisconnectDetailedJsonError" message.
//
// The record is a binary property list of a dictionary with the texts
// "errorCode" and "errorJson", kept as data under "lastDisconnectError" in
// the extension's own standard settings (not the app group's).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/settings_store.h"

namespace lumarin::host {

inline constexpr const char* kLastDisconnectErrorKey = "lastDisconnectError";

struct LastErrorIPCData {
  std::string errorCode;
  std::string errorJson;
  bool operator==(const LastErrorIPCData&) const = default;
};

// Fails only for texts that are not valid UTF-8.
Result<std::string> encodeLastErrorIPCData(const LastErrorIPCData& d);
// Reads a record from the app's side; anything but a binary property list
// of a dictionary holding both texts is an error.
Result<LastErrorIPCData> decodeLastErrorIPCData(std::string_view bytes);

// No error: removes the record. An error: stores errorCode = the code of
// toLumarinError(err) and errorJson = marshalErrorJson(err). A record that
// cannot be encoded is logged and the previous one stays.
void saveLastError(platform::SettingsStore& standard, const Error& err);
// The stored bytes unchanged, or nothing.
std::optional<std::string> loadLastErrorToIPCResponse(const platform::SettingsStore& standard);

}  // namespace lumarin::host
