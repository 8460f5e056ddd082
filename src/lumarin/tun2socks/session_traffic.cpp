#include "lumarin/tun2socks/session_traffic.h"

#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/strconv.h"
#include "lumarin/config/reconnect/nofollow_files.h"
#include "lumarin/config/reconnect/state_dir.h"
#include "base/platform_flags.h"

namespace lumarin::tun2socks {

namespace {
constexpr mode_t kTrafficFileMode = 0644;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

void SessionTraffic::begin() {
  (void)removeStateFileNoFollow(stateFilePath(kTrafficFileName));
  uint64_t up = 0, down = 0;
  {
    std::lock_guard lk(savedMu_);
    if (!isNativeDesktop() && saved_ && Runtime::get().clock().now() - savedAt_ < kTrafficContinuationWindow) {
      up = saved_->first;
      down = saved_->second;
    }
  }
  up_.store(up);
  down_.store(down);
}

void SessionTraffic::save() {
  uint64_t up = this->up(), down = this->down();
  {
    std::lock_guard lk(savedMu_);
    saved_ = {up, down};
    savedAt_ = Runtime::get().clock().now();
  }
  if (Error e = writeStateFileNoFollow(stateFilePath(kTrafficFileName), trafficFileText(up, down), kTrafficFileMode))
    log::debug("session traffic not written", {{"err", e}});
}

std::string trafficFileText(uint64_t up, uint64_t down) { return format("%d %d", up, down); }

std::optional<std::pair<uint64_t, uint64_t>> parseTrafficFileText(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() != 2) return std::nullopt;
  auto up = parseUint(fields[0], 10, 64);
  auto down = parseUint(fields[1], 10, 64);
  if (!up || !down) return std::nullopt;
  return std::make_pair(*up, *down);
}

std::string lastSessionTrafficJSON() {
  auto text = readStateFileNoFollow(stateFilePath(kTrafficFileName), kTrafficFileReadLimit);
  if (!text) return "";
  auto counts = parseTrafficFileText(*text);
  if (!counts) return "";
  return format(R"({"up":%d,"down":%d,"total":%d})", counts->first, counts->second, counts->first + counts->second);
}

}  // namespace lumarin::tun2socks
