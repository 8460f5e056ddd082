// lumarinctl: sends the app's messages to the running tunnel and shows its
// replies; see ctl.h for the commands.
#include <iostream>
#include <string>
#include <vector>

#include "ctl.h"

int main(int argc, char** argv) {
  return lumarin::ctl::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
