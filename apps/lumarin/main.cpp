// lumarin: the core's command-line face, for checking a configuration and a
// server before connecting.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

namespace {

const char* kUsage =
    "usage: lumarin connect [--udp] CONFIG_FILE HOST:PORT\n"
    "  connect   dial HOST:PORT through the configured transport; copy stdin to it and it to stdout\n"
    "            (--udp: send stdin as one datagram and print the first reply)\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string verb = args[0];
  args.erase(args.begin());
  int rc;
  if (verb == "connect") {
    rc = lumarin::cli::connect(args);
  } else {
    std::fprintf(stderr, "lumarin: unknown command %s\n%s", verb.c_str(), kUsage);
    rc = 2;
  }
  // A blocking read of stdin may still be pending on the pool; do not wait
  // for it.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
