// lumarin: the core's command-line face, for checking a configuration and a
// server before connecting.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "lumarin/core.h"

namespace {

const char* kUsage =
    "usage: lumarin COMMAND ARGS...\n"
    "  connect [--udp] CONFIG_FILE HOST:PORT\n"
    "            dial HOST:PORT through the configured transport; copy stdin to it and it to stdout\n"
    "            (--udp: send stdin as one datagram and print the first reply)\n"
    "  check FILE|-\n"
    "            parse a configuration as the client will and print the result or the exact error\n"
    "  invoke METHOD [INPUT|-]\n"
    "            call a named core method; prints {\"value\": ..., \"error\": ...}\n"
    "  normalize CONFIG_FILE\n"
    "            print the xray core document the client will run from the configuration, then one line per\n"
    "            change the client made to it\n"
    "  fetch CONFIG_FILE URL\n"
    "            HTTP(S) GET through the configured transport; the body goes to stdout\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // The whole method table, as in every process that hosts the core.
  lumarin::registerCoreMethods();
  std::string verb = args[0];
  args.erase(args.begin());
  int rc;
  if (verb == "connect") {
    rc = lumarin::cli::connect(args);
  } else if (verb == "check") {
    rc = lumarin::cli::check(args);
  } else if (verb == "invoke") {
    rc = lumarin::cli::invoke(args);
  } else if (verb == "normalize") {
    rc = lumarin::cli::normalize(args);
  } else if (verb == "fetch") {
    rc = lumarin::cli::fetch(args);
  } else {
    std::fprintf(stderr, "lumarin: unknown command %s\n%s", verb.c_str(), kUsage);
    rc = 2;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
