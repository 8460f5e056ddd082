#include "host/last_error.h"

#include "base/format.h"
#include "base/log.h"
#include "host/binary_plist.h"
#include "host/lumarin_error.h"

namespace lumarin::host {

namespace {

std::string describe(const LastErrorIPCData& d) {
  return format("LastErrorIPCData(errorCode: %q, errorJson: %q)", d.errorCode, d.errorJson);
}

}  // namespace

Result<std::string> encodeLastErrorIPCData(const LastErrorIPCData& d) {
  return encodeBinaryPlist(PlistDict{{"errorCode", d.errorCode}, {"errorJson", d.errorJson}});
}

Result<LastErrorIPCData> decodeLastErrorIPCData(std::string_view bytes) {
  auto root = decodeBinaryPlist(bytes);
  if (!root) return fail(errorf("last error record: %w", root.error()));
  const PlistValue* code = root->find("errorCode");
  const PlistValue* json = root->find("errorJson");
  if (!code || !code->text() || !json || !json->text())
    return fail(Error::make("last error record: not a dictionary with the texts errorCode and errorJson"));
  return LastErrorIPCData{*code->text(), *json->text()};
}

void saveLastError(platform::SettingsStore& standard, const Error& err) {
  if (!err) {
    if (Error e = standard.remove(kLastDisconnectErrorKey))
      log::error("failed to clear lastDisconnectError: " + e.text());
    return;
  }
  LastErrorIPCData record{toLumarinError(err).code(), marshalErrorJson(err)};
  auto bytes = encodeLastErrorIPCData(record);
  if (!bytes) {
    log::error("failed to persist lastDisconnectError " + describe(record) + ": " + bytes.error().text());
    return;
  }
  // The store keeps the value in memory even when the file write fails, so
  // the app still gets it from this process; the line says why it will not
  // survive a restart.
  if (Error e = standard.setData(kLastDisconnectErrorKey, *bytes))
    log::error("failed to persist lastDisconnectError " + describe(record) + ": " + e.text());
}

std::optional<std::string> loadLastErrorToIPCResponse(const platform::SettingsStore& standard) {
  return standard.data(kLastDisconnectErrorKey);
}

}  // namespace lumarin::host
