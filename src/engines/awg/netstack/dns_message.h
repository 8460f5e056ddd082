// DNS messages for the client stack's lookups, without I/O: an A or AAAA
// query for a name, and the reading of a server's answer to it. The wire
// format is c-ares's; what is checked here is that the answer is the answer
// to this query (identifier, response bit, the one question) before its
// addresses are believed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumarin::awg::netstack::dns {

enum class QType : uint16_t { A = 1, AAAA = 28 };

// Whether name is a host name we ask about: letters, digits, '-' and '_' in
// dot-separated labels of 1 to 63 bytes, 253 bytes at most (one trailing dot
// allowed).
bool validName(std::string_view name);

// A recursive query for name (validName) with the given identifier.
Result<std::vector<uint8_t>> buildQuery(std::string_view name, QType type, uint16_t id);

struct Answer {
  bool truncated = false;              // TC: ask again over TCP
  int rcode = 0;                       // 0 no error, 3 no such name, ...
  std::vector<std::string> addresses;  // in the answer's order
};

// Reads an answer to the query (name, type, id). Fails with "malformed DNS
// answer: ..." for anything that is not that answer; a truncated answer
// succeeds with truncated set and no addresses.
Result<Answer> parseAnswer(std::span<const uint8_t> msg, std::string_view name, QType type, uint16_t id);

}  // namespace lumarin::awg::netstack::dns
