#include "platform/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/format.h"

namespace lumarin::platform {

namespace {

Error pathError(const char* op, const std::string& path, int err) {
  return errorf("%s %s: %w", op, path, systemError(err));
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error makeParents(const std::string& dir) {
  if (dir == "/" || dir == ".") return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) return {};
  if (Error e = makeParents(parentOf(dir))) return e;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", dir, errno);
  return {};
}

}  // namespace

Error ensurePrivateDirectory(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::make("empty state directory path");
  if (Error e = makeParents(parentOf(path))) return e;
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return errorf("state directory %s is not a directory (or is a link)", path);
    return pathError("open", path, errno);
  }
  struct stat st {};
  Error err;
  if (fstat(fd, &st) != 0) {
    err = pathError("stat", path, errno);
  } else if (st.st_uid != geteuid()) {
    err = errorf("state directory %s belongs to uid %d, not to this process's uid %d", path, st.st_uid, geteuid());
  } else if ((st.st_mode & 07777) != mode && fchmod(fd, mode) != 0) {
    err = pathError("chmod", path, errno);
  }
  close(fd);
  return err;
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return pathError("create", tmp, errno);
  Error err;
  if (fchmod(fd, mode) != 0) err = pathError("chmod", tmp, errno);  // the umask may have narrowed it
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = pathError("write", tmp, errno);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!err && fsync(fd) != 0) err = pathError("fsync", tmp, errno);
  if (close(fd) != 0 && !err) err = pathError("close", tmp, errno);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = pathError("rename", path, errno);
  if (err) unlink(tmp.c_str());
  return err;
}

Result<std::optional<std::string>> readStateFile(const std::string& path, size_t limit) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    if (errno == ELOOP) return fail(errorf("refusing to read %s: it is a symbolic link", path));
    return fail(pathError("open", path, errno));
  }
  struct stat st {};
  std::string out;
  Error err;
  if (fstat(fd, &st) != 0) {
    err = pathError("stat", path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = errorf("refusing to read %s: not a regular file", path);
  } else if (static_cast<size_t>(st.st_size) > limit) {
    err = errorf("refusing to read %s: %d bytes is over the limit of %d", path, st.st_size, limit);
  } else {
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = pathError("read", path, errno);
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > limit) {
        err = errorf("refusing to read %s: it grew over the limit of %d bytes", path, limit);
        break;
      }
    }
  }
  close(fd);
  if (err) return fail(err);
  return std::optional<std::string>(std::move(out));
}

Error removeStateFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

}  // namespace lumarin::platform
