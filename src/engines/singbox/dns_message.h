// DNS messages of the engine's resolver: A and AAAA questions and the
// addresses of their answers, on c-ares's wire-format functions (no I/O).
// An answer is checked against its question (id, response bit, the one
// question's name and type) before its records are read; anything
// malformed is an error, never a crash.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace lumarin::singbox {

enum class QueryType : uint16_t { A = 1, AAAA = 28 };

// A recursive query with an EDNS0 size of 1232 bytes.
Result<std::vector<uint8_t>> buildQuery(std::string_view name, QueryType type, uint16_t id);

struct DnsAnswer {
  std::vector<std::string> addresses;
  Duration ttl{};  // the smallest TTL of the addresses
};

// "no such host" (NXDOMAIN) and "server misbehaving" (any other failure
// code) are errors; a successful answer without addresses has none.
Result<DnsAnswer> parseAnswer(std::span<const uint8_t> msg, std::string_view name, uint16_t id, QueryType type);

const Error& noSuchHostError();

}  // namespace lumarin::singbox
