// Files of the host's private state directory: directories that belong to
// this process's user with a fixed mode, whole-file atomic writes, and reads
// that refuse symbolic links, special files and oversized files.
//
// The state directory is root's (mode 0700) and holds tokens, so nothing here
// follows a link that someone else could have planted.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumarin::platform {

inline constexpr size_t kStateFileLimit = 1 << 20;

// Makes path a directory with exactly `mode`, owned by the effective user:
// creates it (missing parents with 0755), tightens the mode of an existing
// one, and refuses a symbolic link, a non-directory or another owner.
Error ensurePrivateDirectory(const std::string& path, mode_t mode = 0700);

// Replaces path with data: a new file with `mode` in the same directory,
// written, flushed and renamed over path (a link at path is replaced, never
// followed).
Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The file's bytes; nullopt when it does not exist. A link, a non-regular
// file or one larger than limit is an error.
Result<std::optional<std::string>> readStateFile(const std::string& path, size_t limit = kStateFileLimit);

// Removes path; a missing file is not an error.
Error removeStateFile(const std::string& path);

}  // namespace lumarin::platform
