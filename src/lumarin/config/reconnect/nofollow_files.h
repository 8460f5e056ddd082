// Guarded operations on the core's small state files. Each opens the file's
// directory as a root first (a real directory, not writable by others, the
// same inode when opened as when looked at) and resolves the file's name
// inside it without following links. Files are replaced atomically through a
// temporary file and a rename. Every check fails closed with one of two
// errors: noPrivateDirectoryError() for the directory and the plain readers,
// stateLogRefusedError() for the log opener.
//
// A path is a directory and a plain file name; a name that is empty, "." or
// ".." is refused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace lumarin {

// "reconnect verdict: no private directory"
const Error& noPrivateDirectoryError();
// "state log: not a regular single-link file of this user or the directory's owner"
const Error& stateLogRefusedError();

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A state directory opened as a root, with its attributes.
struct StateRoot {
  UniqueFd fd;
  struct stat st {};
  std::string dir;
};

Result<StateRoot> openReconnectStateRoot(std::string_view dir);

// Replaces the file with bytes: a temporary file "." + name + "." + pid + "."
// + counter + ".tmp" is created exclusively with mode (less the umask),
// written, closed and renamed over the name. On any error the temporary
// file is removed and the error returned.
Error writeStateFileNoFollow(std::string_view path, std::string_view bytes, mode_t mode);

// At most limit bytes of a regular file, refused when it is anything else or
// was replaced between the look and the open.
Result<std::string> readStateFileNoFollow(std::string_view path, size_t limit);

// As readStateFileNoFollow, and the file must be owned by the effective user
// or the superuser (files that steer the app are not taken from others).
Result<std::string> readOwnStateFileNoFollow(std::string_view path, size_t limit);

// Opens an append-style log. A missing file is created exclusively with mode
// when create is set and flags ask for writing. An existing file must be a
// regular file with one link, owned by the effective user, the superuser or
// the directory's owner, before and after opening; O_TRUNC in flags is
// honoured only after those checks.
Result<UniqueFd> openStateLogNoFollow(std::string_view path, int flags, bool create, mode_t mode);

// Removes the file from its directory (never what a link points to). A file
// that is already gone is not an error.
Error removeStateFileNoFollow(std::string_view path);

}  // namespace lumarin
