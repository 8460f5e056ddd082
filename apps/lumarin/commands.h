// The verbs of the lumarin tool.
#pragma once

#include <string>
#include <vector>

namespace lumarin::cli {

// lumarin connect [--udp] CONFIG_FILE HOST:PORT
int connect(const std::vector<std::string>& args);

// The configuration text of a file, or an error message.
bool readConfigFile(const std::string& path, std::string& text, std::string& err);

}  // namespace lumarin::cli
