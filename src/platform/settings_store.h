// Settings stores in the shape of the original platform's user settings: a
// key-value store of texts, lists of texts, booleans, numbers, raw data and
// free JSON values. The host has two: its own "standard" settings and the
// app-group settings it shares with the app.
//
// A store is in memory only, or backed by one small JSON file in the state
// directory that is rewritten atomically (mode 0600) on every change:
//   {"values": {"splitTunnel.mode": "manual", ...}, "data": {"lastDisconnectError": "<base64>"}}
// Raw data lives in its own map so that no JSON value can pass for it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace lumarin::platform {

class SettingsStore {
 public:
  // A store that keeps its values in memory only.
  static std::unique_ptr<SettingsStore> inMemory();
  // A store backed by path. A file that is not JSON of the shape above is
  // logged and replaced by the next write; a link, a special file or an
  // unreadable one is an error (the store cannot be opened).
  static Result<std::unique_ptr<SettingsStore>> open(std::string path, mode_t mode = 0600);

  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Typed reads: nothing when the key is missing or holds another type.
  std::optional<std::string> string(const std::string& key) const;
  std::optional<std::vector<std::string>> stringArray(const std::string& key) const;
  // true/false, or a number read as true when it is not zero.
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::string> data(const std::string& key) const;
  // Any value other than raw data, as JSON text.
  std::optional<std::string> jsonValue(const std::string& key) const;
  bool contains(const std::string& key) const;
  std::vector<std::string> keys() const;

  // Writes persist before they return; the error says why they could not.
  // The value in memory is changed either way, as the original platform's
  // settings keep a value they could not yet write out.
  Error setString(const std::string& key, const std::string& value);
  Error setStringArray(const std::string& key, const std::vector<std::string>& value);
  Error setBool(const std::string& key, bool value);
  Error setData(const std::string& key, const std::string& bytes);
  // jsonText must be one JSON value; anything else is refused unstored.
  Error setJSONValue(const std::string& key, const std::string& jsonText);
  Error remove(const std::string& key);

  // The backing file, or empty for an in-memory store.
  const std::string& path() const;

  struct Impl;

 private:
  explicit SettingsStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumarin::platform
