#include "lumarin/config/reconnect/nofollow_files.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/format.h"

namespace lumarin {

namespace {

std::atomic<uint64_t> tempCounter{0};

struct SplitPath {
  std::string dir;
  std::string name;
};

// The directory and the plain file name of a path.
std::optional<SplitPath> splitStatePath(std::string_view path) {
  if (path.empty()) return std::nullopt;
  size_t slash = path.rfind('/');
  SplitPath out;
  if (slash == std::string_view::npos) {
    out.dir = ".";
    out.name = path;
  } else {
    out.dir = slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
    out.name = path.substr(slash + 1);
  }
  if (out.name.empty() || out.name == "." || out.name == "..") return std::nullopt;
  return out;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return errorf("%s %s: %w", op, path, systemError(errnum));
}

// Opens name inside the root without following any link and without
// leaving it. openat2 says so to the kernel; where it is missing (older
// kernels, filtered system calls) openat with O_NOFOLLOW gives the same
// guarantee, because a name is one path element.
int openInRoot(int rootFd, const std::string& name, int flags, mode_t mode) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  static std::atomic<bool> noOpenat2{false};
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, rootFd, name.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
    // Some sandboxes answer EPERM for system calls they do not know.
    if (errno != ENOSYS && errno != EPERM) return -1;
  }
#endif
  int fd;
  do {
    fd = ::openat(rootFd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Error writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readLimited(int fd, size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readGuarded(std::string_view path, size_t limit, bool ownOnly) {
  auto sp = splitStatePath(path);
  if (!sp) return fail(noPrivateDirectoryError());
  auto root = openReconnectStateRoot(sp->dir);
  if (!root) return fail(root.error());
  struct stat before {};
  if (::fstatat(root->fd.get(), sp->name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(pathError("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return fail(noPrivateDirectoryError());
  if (ownOnly && before.st_uid != ::geteuid() && before.st_uid != 0) return fail(noPrivateDirectoryError());
  // Non-blocking: a pipe swapped in after the look must not hang the read.
  UniqueFd fd(openInRoot(root->fd.get(), sp->name, O_RDONLY | O_NONBLOCK, 0));
  if (!fd) return fail(pathError("open", path, errno));
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !sameFile(before, after) || !S_ISREG(after.st_mode))
    return fail(noPrivateDirectoryError());
  auto data = readLimited(fd.get(), limit);
  if (!data) return fail(errorf("read %s: %w", path, data.error()));
  return data;
}

bool acceptableLog(const struct stat& st, uid_t dirOwner) {
  uid_t euid = ::geteuid();
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == euid || st.st_uid == 0 || st.st_uid == dirOwner);
}

}  // namespace

const Error& noPrivateDirectoryError() {
  static const Error e = Error::make("reconnect verdict: no private directory");
  return e;
}

const Error& stateLogRefusedError() {
  static const Error e = Error::make("state log: not a regular single-link file of this user or the directory's owner");
  return e;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<StateRoot> openReconnectStateRoot(std::string_view dir) {
  if (dir.empty()) return fail(noPrivateDirectoryError());
  StateRoot root;
  root.dir = dir;
  struct stat looked {};
  if (::lstat(root.dir.c_str(), &looked) != 0 || !S_ISDIR(looked.st_mode) || (looked.st_mode & S_IWOTH) != 0)
    return fail(noPrivateDirectoryError());
  int fd;
  do {
    fd = ::open(root.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  root.fd.reset(fd);
  if (!root.fd) return fail(noPrivateDirectoryError());
  if (::fstat(root.fd.get(), &root.st) != 0 || !sameFile(looked, root.st) || !S_ISDIR(root.st.st_mode) ||
      (root.st.st_mode & S_IWOTH) != 0)
    return fail(noPrivateDirectoryError());
  return root;
}

Error writeStateFileNoFollow(std::string_view path, std::string_view bytes, mode_t mode) {
  auto sp = splitStatePath(path);
  if (!sp) return noPrivateDirectoryError();
  auto root = openReconnectStateRoot(sp->dir);
  if (!root) return root.error();
  int rootFd = root->fd.get();
  std::string tmp = "." + sp->name + "." + std::to_string(::getpid()) + "." +
                    std::to_string(tempCounter.fetch_add(1, std::memory_order_relaxed) + 1) + ".tmp";
  std::string tmpPath = sp->dir + (sp->dir.back() == '/' ? "" : "/") + tmp;
  UniqueFd fd(openInRoot(rootFd, tmp, O_WRONLY | O_CREAT | O_EXCL, mode));
  if (!fd) return pathError("open", tmpPath, errno);
  auto removeTemp = [&] { ::unlinkat(rootFd, tmp.c_str(), 0); };
  if (Error e = writeAll(fd.get(), bytes)) {
    removeTemp();
    return errorf("write %s: %w", tmpPath, e);
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    removeTemp();
    return pathError("close", tmpPath, err);
  }
  if (::renameat(rootFd, tmp.c_str(), rootFd, sp->name.c_str()) != 0) {
    int err = errno;
    removeTemp();
    return errorf("rename %s %s: %w", tmpPath, path, systemError(err));
  }
  return {};
}

Result<std::string> readStateFileNoFollow(std::string_view path, size_t limit) {
  return readGuarded(path, limit, false);
}

Result<std::string> readOwnStateFileNoFollow(std::string_view path, size_t limit) {
  return readGuarded(path, limit, true);
}

Result<UniqueFd> openStateLogNoFollow(std::string_view path, int flags, bool create, mode_t mode) {
  auto sp = splitStatePath(path);
  if (!sp) return fail(noPrivateDirectoryError());
  auto root = openReconnectStateRoot(sp->dir);
  if (!root) return fail(root.error());
  int rootFd = root->fd.get();
  uid_t dirOwner = root->st.st_uid;
  bool writes = (flags & O_ACCMODE) != O_RDONLY;
  const int openFlags = flags & ~(O_CREAT | O_EXCL | O_TRUNC);

  struct stat before {};
  for (int attempt = 0;; ++attempt) {
    if (::fstatat(rootFd, sp->name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0) break;
    int err = errno;
    if (err != ENOENT || !create || !writes) return fail(pathError("lstat", path, err));
    UniqueFd fd(openInRoot(rootFd, sp->name, openFlags | O_CREAT | O_EXCL, mode));
    if (fd) return fd;
    // Another task created it in between: judge the file it made, once.
    if (errno != EEXIST || attempt > 0) return fail(pathError("open", path, errno));
  }
  if (!acceptableLog(before, dirOwner)) return fail(stateLogRefusedError());

  // Non-blocking while the file is not yet known to be the one looked at.
  UniqueFd fd(openInRoot(rootFd, sp->name, openFlags | O_NONBLOCK, 0));
  if (!fd) return fail(pathError("open", path, errno));
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !sameFile(before, after) || !acceptableLog(after, dirOwner))
    return fail(stateLogRefusedError());
  if (!(flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  if ((flags & O_TRUNC) && writes && ::ftruncate(fd.get(), 0) != 0) return fail(pathError("truncate", path, errno));
  return fd;
}

Error removeStateFileNoFollow(std::string_view path) {
  auto sp = splitStatePath(path);
  if (!sp) return noPrivateDirectoryError();
  auto root = openReconnectStateRoot(sp->dir);
  if (!root) return root.error();
  if (::unlinkat(root->fd.get(), sp->name.c_str(), 0) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

}  // namespace lumarin
