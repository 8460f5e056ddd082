#include "platform/linux/resolv_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "platform/state_files.h"

namespace lumarin::platform::linuxos {

namespace {

// The saved copy: "present\n" and the original bytes, or "absent\n".
constexpr std::string_view kPresent = "present\n";
constexpr std::string_view kAbsent = "absent\n";

Error refuseLink(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) {
    char target[512] = {};
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return errorf("refusing to change %s: it is a symbolic link to %s, managed by another resolver", path,
                  n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?"));
  }
  if (!S_ISREG(st.st_mode)) return errorf("refusing to change %s: not a regular file", path);
  return {};
}

Error writeInPlace(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errorf("open %s: %w", path, systemError(errno));
  size_t off = 0;
  Error err;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errorf("write %s: %w", path, systemError(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
  return err;
}

}  // namespace

std::string ResolvConf::render(const SettingsPlan& plan) {
  std::string out = "# Written by lumarin-tunnel while its tunnel runs; the previous file returns when it stops.\n";
  for (const auto& s : plan.dnsServers) out += "nameserver " + s + "\n";
  if (!plan.searchDomains.empty()) {
    out += "search";
    for (const auto& d : plan.searchDomains) out += " " + d;
    out += "\n";
  }
  return out;
}

Error ResolvConf::save() {
  auto saved = readStateFile(saved_);
  if (!saved) return saved.error();
  if (*saved) return {};  // the original is already safe (perhaps from a previous process)
  if (Error e = refuseLink(path_)) return e;
  auto current = readStateFile(path_);
  if (!current) return current.error();
  std::string copy = *current ? std::string(kPresent) + **current : std::string(kAbsent);
  return writeFileAtomic(saved_, copy, 0600);
}

Error ResolvConf::write(const std::string& content) {
  if (Error e = refuseLink(path_)) return e;
  Error atomic = writeFileAtomic(path_, content, 0644);
  if (!atomic) return {};
  // A bind-mounted resolv.conf cannot be renamed over; write it in place.
  if (isErrno(atomic, EBUSY) || isErrno(atomic, EXDEV) || isErrno(atomic, EACCES) || isErrno(atomic, EROFS))
    return writeInPlace(path_, content);
  return atomic;
}

Error ResolvConf::apply(const SettingsPlan& plan) {
  if (!plan.hasDNS) return restore();
  bool everyDomain = std::all_of(plan.matchDomains.begin(), plan.matchDomains.end(), [](auto& d) { return d.empty(); });
  if (!everyDomain)
    log::warnOnce("resolv-match-domains",
                  "resolv.conf cannot limit DNS servers to some domains; the tunnel's servers answer every query");
  if (Error e = save()) return errorf("saving %s: %w", path_, e);
  auto current = readStateFile(path_);
  std::string want = render(plan);
  if (current && *current && **current == want) return {};
  return write(want);
}

Error ResolvConf::restore() {
  auto saved = readStateFile(saved_);
  if (!saved) return saved.error();
  if (!*saved) return {};
  const std::string& copy = **saved;
  Error err;
  if (copy.starts_with(kPresent)) {
    err = write(copy.substr(kPresent.size()));
  } else if (copy == kAbsent) {
    if (Error e = refuseLink(path_)) {
      err = e;
    } else if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      err = errorf("remove %s: %w", path_, systemError(errno));
    }
  } else {
    err = errorf("saved copy %s is not one this program wrote; leaving %s as it is", saved_, path_);
  }
  if (err) return err;
  return removeStateFile(saved_);
}

}  // namespace lumarin::platform::linuxos
