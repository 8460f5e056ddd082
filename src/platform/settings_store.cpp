#include "platform/settings_store.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/state_files.h"

namespace lumarin::platform {

using nlohmann::json;

struct SettingsStore::Impl {
  std::string path;  // empty: memory only
  mode_t mode = 0600;
  mutable std::mutex mu;
  json values = json::object();
  std::map<std::string, std::string> data;  // key -> raw bytes

  // Under mu. Writes the whole store; the caller has already changed memory.
  Error persist() const {
    if (path.empty()) return {};
    json dataOut = json::object();
    for (const auto& [k, v] : data) dataOut[k] = base64::encode(v);
    json doc = {{"values", values}, {"data", dataOut}};
    std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
    text += '\n';
    if (Error e = writeFileAtomic(path, text, mode)) return errorf("saving settings: %w", e);
    return {};
  }

  template <class F>
  Error change(F&& f) {
    std::lock_guard lk(mu);
    f();
    return persist();
  }
};

SettingsStore::SettingsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SettingsStore::~SettingsStore() = default;

std::unique_ptr<SettingsStore> SettingsStore::inMemory() {
  return std::unique_ptr<SettingsStore>(new SettingsStore(std::make_unique<Impl>()));
}

Result<std::unique_ptr<SettingsStore>> SettingsStore::open(std::string path, mode_t mode) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->mode = mode;
  auto text = readStateFile(path);
  if (!text) return fail(errorf("opening settings: %w", text.error()));
  if (*text) {
    json doc = json::parse(**text, nullptr, false);
    json values = doc.is_object() ? doc.value("values", json::object()) : json();
    json stored = doc.is_object() ? doc.value("data", json::object()) : json();
    bool ok = values.is_object() && stored.is_object();
    std::map<std::string, std::string> data;
    if (ok) {
      for (const auto& [k, v] : stored.items()) {
        auto bytes = v.is_string() ? base64::decode(v.get<std::string>()) : fail(Error::make("not a string"));
        if (!bytes) {
          ok = false;
          break;
        }
        data[k] = *bytes;
      }
    }
    if (ok) {
      impl->values = std::move(values);
      impl->data = std::move(data);
    } else {
      log::warn("settings file is not readable as settings; starting empty", {{"path", path}});
    }
  }
  return std::unique_ptr<SettingsStore>(new SettingsStore(std::move(impl)));
}

std::optional<std::string> SettingsStore::string(const std::string& key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->values.find(key);
  if (it == impl_->values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<std::string>> SettingsStore::stringArray(const std::string& key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->values.find(key);
  if (it == impl_->values.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::optional<bool> SettingsStore::boolean(const std::string& key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->values.find(key);
  if (it == impl_->values.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return std::nullopt;
}

std::optional<std::string> SettingsStore::data(const std::string& key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->data.find(key);
  if (it == impl_->data.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> SettingsStore::jsonValue(const std::string& key) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->values.find(key);
  if (it == impl_->values.end()) return std::nullopt;
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

bool SettingsStore::contains(const std::string& key) const {
  std::lock_guard lk(impl_->mu);
  return impl_->values.contains(key) || impl_->data.count(key) != 0;
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : impl_->values.items()) out.push_back(k);
  for (const auto& [k, v] : impl_->data) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

Error SettingsStore::setString(const std::string& key, const std::string& value) {
  return impl_->change([&] {
    impl_->data.erase(key);
    impl_->values[key] = value;
  });
}

Error SettingsStore::setStringArray(const std::string& key, const std::vector<std::string>& value) {
  return impl_->change([&] {
    impl_->data.erase(key);
    impl_->values[key] = value;
  });
}

Error SettingsStore::setBool(const std::string& key, bool value) {
  return impl_->change([&] {
    impl_->data.erase(key);
    impl_->values[key] = value;
  });
}

Error SettingsStore::setData(const std::string& key, const std::string& bytes) {
  return impl_->change([&] {
    impl_->values.erase(key);
    impl_->data[key] = bytes;
  });
}

Error SettingsStore::setJSONValue(const std::string& key, const std::string& jsonText) {
  json v = json::parse(jsonText, nullptr, false);
  if (v.is_discarded()) return errorf("setting %q: not one JSON value", key);
  return impl_->change([&] {
    impl_->data.erase(key);
    impl_->values[key] = std::move(v);
  });
}

Error SettingsStore::remove(const std::string& key) {
  return impl_->change([&] {
    impl_->values.erase(key);
    impl_->data.erase(key);
  });
}

const std::string& SettingsStore::path() const { return impl_->path; }

}  // namespace lumarin::platform
