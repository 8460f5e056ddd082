// The URL-test history store: the latest probe result (delay and time) per
// real outbound tag, shared by every URL-test group of an instance and read
// by callers choosing among live members. A failed probe, or a failed dial
// through a group's selection, deletes the entry: a member without an entry
// is not known to be alive.
//
// Thread-safe. Observers run after each change, outside the store's lock, on
// the thread that made it; they must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace lumarin::singbox {

struct URLTestHistory {
  uint16_t delay = 0;  // milliseconds, at least 1
  WallTime time;
};

class HistoryStore {
 public:
  std::optional<URLTestHistory> load(const std::string& tag) const;
  void store(const std::string& tag, URLTestHistory h);
  // Deletes the entry; false when there was none.
  bool remove(const std::string& tag);
  std::map<std::string, URLTestHistory> snapshot() const;

  using Observer = std::function<void(const std::string& tag, const std::optional<URLTestHistory>& now)>;
  uint64_t subscribe(Observer fn);
  void unsubscribe(uint64_t id);

 private:
  void notify(const std::string& tag, const std::optional<URLTestHistory>& now);

  mutable std::mutex mu_;
  std::map<std::string, URLTestHistory> entries_;
  std::map<uint64_t, std::shared_ptr<Observer>> observers_;
  uint64_t nextId_ = 1;
};

}  // namespace lumarin::singbox
