// Where the core keeps its small state files. With a log directory set by
// the host ("SetSingboxLogDir") the files live there under their own names;
// without one they live in a private per-user directory inside $TMPDIR (or
// /tmp) and carry the brand suffix, so that clients of different brands on
// one machine keep apart ("zelqa-reconnect-state-fenlo").
#pragma once

#include <string>
#include <string_view>

namespace lumarin {

// The core log directory, white space trimmed; empty until the host sets it.
void setCoreLogDir(std::string_view dir);
std::string coreLogDir();

// The brand suffix: the product code of the build in lower case, when it is
// 1 to 16 characters of a-z and 0-9 and not "zelqa"; otherwise empty.
std::string stateBrandSuffix();

// name + "-" + suffix, inserted before the last dot of name when it has one.
std::string brandStateName(std::string_view name);

// The private fallback directory "<TMPDIR or /tmp>/lumarin-<euid>", created
// with mode 0700 when missing. Empty when it is not a real directory owned by
// the effective user without group or other write permission: a shared
// temporary directory is never trusted with state files.
std::string privateTempStateDir();

// The directory state files live in: the log directory, or the private
// fallback; empty when neither is available.
std::string stateDirectory();

// The full path of a state file, or empty when there is no state directory
// (the guarded file operations refuse an empty path).
std::string stateFilePath(std::string_view name);

}  // namespace lumarin
