// The observatories' probe: one HTTP GET through an outbound, timed until
// the status line comes back.
#pragma once

#include <memory>
#include <string>

#include "base/net.h"
#include "engines/xray/observatory.h"

namespace lumarin::xray {

class Dispatcher;

// Writes "GET <path> HTTP/1.1" for url over conn and reads up to the first
// line feed (at most 512 bytes): success when that line is an HTTP status
// line.
Task<Error> httpGetStatus(StreamConn& conn, std::string host, std::string pathAndQuery);

// A ProbeFn that dispatches through the given dispatcher with the outbound
// forced and the liveness-probe marker set; https URLs run TLS (the
// protocol library's layer, verified against the host) over the link.
ProbeFn newHttpProber(std::weak_ptr<Dispatcher> d);

}  // namespace lumarin::xray
