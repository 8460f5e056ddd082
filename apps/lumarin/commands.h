// The verbs of the lumarin tool.
#pragma once

#include <string>
#include <vector>

namespace lumarin::cli {

// lumarin connect [--udp] CONFIG_FILE HOST:PORT
int connect(const std::vector<std::string>& args);
// lumarin check FILE|-
int check(const std::vector<std::string>& args);
// lumarin invoke METHOD [INPUT|-]
int invoke(const std::vector<std::string>& args);
// lumarin normalize CONFIG_FILE
int normalize(const std::vector<std::string>& args);
// lumarin fetch CONFIG_FILE URL
int fetch(const std::vector<std::string>& args);

// The configuration text of a file, or an error message.
bool readConfigFile(const std::string& path, std::string& text, std::string& err);

}  // namespace lumarin::cli
