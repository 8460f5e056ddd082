#include "host/last_error.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "host/binary_plist.h"
#include "host/lumarin_error.h"

namespace lumarin::host {
namespace {

TEST(LastError, SaveLoadAndClear) {
  auto store = platform::SettingsStore::inMemory();
  EXPECT_EQ(loadLastErrorToIPCResponse(*store), std::nullopt);

  // A start that fails for want of a configuration.
  saveLastError(*store, newInvalidConfigLumarinError("no config specified"));
  auto bytes = loadLastErrorToIPCResponse(*store);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, *store->data("lastDisconnectError"));
  auto record = decodeLastErrorIPCData(*bytes);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(*record, (LastErrorIPCData{"ERR_INVALID_CONFIG",
                                       R"({"code":"ERR_INVALID_CONFIG","message":"no config specified"})"}));

  // A plain platform error is stored as an internal error with its description.
  saveLastError(*store, Error::make("routes refused"));
  record = decodeLastErrorIPCData(*loadLastErrorToIPCResponse(*store));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record,
            (LastErrorIPCData{"ERR_INTERNAL_ERROR", R"({"code":"ERR_INTERNAL_ERROR","message":"routes refused"})"}));

  saveLastError(*store, Error{});
  EXPECT_EQ(loadLastErrorToIPCResponse(*store), std::nullopt);
  EXPECT_FALSE(store->contains("lastDisconnectError"));
}

TEST(LastError, UnencodableRecordIsLoggedAndTheOldOneStays) {
  auto sink = std::make_shared<log::MemorySink>();
  log::setSinks({sink});
  auto store = platform::SettingsStore::inMemory();
  saveLastError(*store, newInternalLumarinError("first"));
  auto before = loadLastErrorToIPCResponse(*store);
  // Details that are not UTF-8 have no property-list text form.
  saveLastError(*store,
                platformErrorObjectAsError(
                    {"d", 1, {{"DetailedJsonError_ErrorCode", "ERR_X"}, {"LumarinJsonError_JsonDetails", "\xff"}}}));
  EXPECT_EQ(loadLastErrorToIPCResponse(*store), before);
  auto records = sink->records();
  log::setSinks({log::stderrSink(log::Level::Warn)});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message,
            "failed to persist lastDisconnectError LastErrorIPCData(errorCode: \"ERR_X\", errorJson: \"\\xff\"): "
            "binary plist: text is not valid UTF-8 (byte 0)");
}

TEST(LastError, DecoderRejectsOtherLists) {
  auto enc = [](PlistValue v) { return *encodeBinaryPlist(v); };
  const std::pair<const char*, std::string> cases[] = {
      {"not a list", "garbage"},
      {"a list, not a dictionary", enc(PlistArray{"errorCode", "errorJson"})},
      {"no errorJson", enc(PlistDict{{"errorCode", "ERR_X"}})},
      {"errorCode not text", enc(PlistDict{{"errorCode", 3}, {"errorJson", "{}"}})},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = decodeLastErrorIPCData(bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text().rfind("last error record: ", 0), 0u) << r.error().text();
  }
}

}  // namespace
}  // namespace lumarin::host
