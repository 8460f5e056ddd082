// lumarinctl: the app's side of the running tunnel, over the provider's
// control socket.
//
//   lumarinctl [--socket PATH] split-tunnel JSON
//   lumarinctl [--socket PATH] reconnect-policy JSON|FILE
//   lumarinctl [--socket PATH] reapply
//   lumarinctl [--socket PATH] last-error
//   lumarinctl [--socket PATH] stop
//   lumarinctl [--socket PATH] status
//   lumarinctl [--state-dir DIR] cleanup [--resolv-conf PATH]
//
// Exit status: 0 done, 1 failed (the reason on err), 2 bad usage.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace lumarin::ctl {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace lumarin::ctl
