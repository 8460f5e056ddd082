// The kernel's view of one TCP socket (state, send queue, lifetime byte
// counts). Kept behind a plain function: the kernel's tcp_info carries the
// byte counts but cannot share a unit with the C library's older copy, which
// the networking headers pull in everywhere else.
#pragma once

#include <cstdint>

namespace lumarin::singbox {

struct KernelTcpInfo {
  int state = 0;
  uint64_t unacked = 0;
  uint64_t notSent = 0;
  uint64_t bytesAcked = 0;
  uint64_t bytesReceived = 0;
};

// 0 on success, else the errno of the failed TCP_INFO read. Counts the
// kernel does not report (older kernels, failed queue reads) stay zero.
int readKernelTcpInfo(int fd, KernelTcpInfo& out);

}  // namespace lumarin::singbox
