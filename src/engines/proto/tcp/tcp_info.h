// What the kernel knows of a TCP socket's send state (TCP_INFO).
#pragma once

namespace lumarin::proto {

// Whether the peer has acknowledged any byte of data we sent on fd; false
// when the kernel cannot tell.
bool peerAckedData(int fd);

}  // namespace lumarin::proto
