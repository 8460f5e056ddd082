#include "engines/singbox/history.h"

#include <vector>

namespace lumarin::singbox {

std::optional<URLTestHistory> HistoryStore::load(const std::string& tag) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(tag);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void HistoryStore::store(const std::string& tag, URLTestHistory h) {
  {
    std::lock_guard lk(mu_);
    entries_[tag] = h;
  }
  notify(tag, h);
}

bool HistoryStore::remove(const std::string& tag) {
  {
    std::lock_guard lk(mu_);
    if (!entries_.erase(tag)) return false;
  }
  notify(tag, std::nullopt);
  return true;
}

std::map<std::string, URLTestHistory> HistoryStore::snapshot() const {
  std::lock_guard lk(mu_);
  return entries_;
}

uint64_t HistoryStore::subscribe(Observer fn) {
  std::lock_guard lk(mu_);
  uint64_t id = nextId_++;
  observers_[id] = std::make_shared<Observer>(std::move(fn));
  return id;
}

void HistoryStore::unsubscribe(uint64_t id) {
  std::lock_guard lk(mu_);
  observers_.erase(id);
}

void HistoryStore::notify(const std::string& tag, const std::optional<URLTestHistory>& now) {
  std::vector<std::shared_ptr<Observer>> obs;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, o] : observers_) obs.push_back(o);
  }
  for (auto& o : obs) (*o)(tag, now);
}

}  // namespace lumarin::singbox
