// The tunnel's DNS servers through resolv.conf, for systems (and network
// namespaces) without a resolver service to ask: the file is saved before
// the first change, rewritten while the tunnel runs, and put back when it
// stops. The saved copy lives in the state directory, so a process that did
// not stop cleanly has the original restored by the next one.
//
// A resolv.conf that is a symbolic link belongs to some resolver manager;
// it is refused, never followed. The file is replaced atomically, or
// rewritten in place where it is a mount point (as in containers and under
// `ip netns exec`).
#pragma once

#include <string>

#include "base/error.h"
#include "platform/network_settings.h"

namespace lumarin::platform::linuxos {

class ResolvConf {
 public:
  ResolvConf(std::string path, std::string savedPath) : path_(std::move(path)), saved_(std::move(savedPath)) {}

  // Writes the plan's servers and search domains (a plan without DNS puts
  // the original back).
  Error apply(const SettingsPlan& plan);
  // Puts the original back (removes ours when there was none) and drops the
  // saved copy; nothing to do when nothing was changed.
  Error restore();

  const std::string& path() const { return path_; }

  // The file for a plan: a comment line, a nameserver line per server and a
  // search line when there are search domains.
  static std::string render(const SettingsPlan& plan);

 private:
  Error save();
  Error write(const std::string& content);

  std::string path_;
  std::string saved_;
};

}  // namespace lumarin::platform::linuxos
