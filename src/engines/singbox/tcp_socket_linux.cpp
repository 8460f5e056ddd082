// Reads the kernel's tcp_info and send-queue sizes for one socket. Only
// kernel headers here: see tcp_info_linux.h.
#include <errno.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include "engines/singbox/tcp_info_linux.h"

namespace lumarin::singbox {

namespace {
constexpr int kSolTcp = 6;  // the TCP option level (IPPROTO_TCP), whose headers cannot come here
}  // namespace

int readKernelTcpInfo(int fd, KernelTcpInfo& out) {
  struct tcp_info ti {};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, kSolTcp, TCP_INFO, &ti, &len) != 0) return errno;
  out.state = ti.tcpi_state;
  // Older kernels fill less of the structure; the counts are then absent.
  if (len >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof ti.tcpi_bytes_received) {
    out.bytesAcked = ti.tcpi_bytes_acked;
    out.bytesReceived = ti.tcpi_bytes_received;
  }
  int v = 0;
  if (::ioctl(fd, SIOCOUTQ, &v) == 0 && v > 0) out.unacked = static_cast<uint64_t>(v);
  v = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &v) == 0 && v > 0) out.notSent = static_cast<uint64_t>(v);
  return 0;
}

}  // namespace lumarin::singbox
