// nginx for tests: started with its own configuration and prefix in a
// temporary directory, in the foreground, stopped by process id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/peers.h"

namespace lumarin::testing {

class Nginx {
 public:
  // serverBlocks: the server { ... } blocks of the http section; listens:
  // the (IPv4 address, port) pairs they listen on, waited for by ready().
  // launcher: a command that runs nginx elsewhere (`ip netns exec NS`); the
  // caller then waits for the listens itself, from there.
  Nginx(const TempDir& dir, const std::string& serverBlocks, std::vector<std::pair<std::string, uint16_t>> listens,
        std::vector<std::string> launcher = {});
  bool ready() const;
  std::string logs() const;

 private:
  const TempDir& dir_;
  std::vector<std::pair<std::string, uint16_t>> listens_;
  Child child_;
};

}  // namespace lumarin::testing
