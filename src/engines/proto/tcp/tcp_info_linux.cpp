// Kept apart from the rest: the kernel's tcp_info (with the acknowledged
// byte count) cannot share a unit with the C library's older copy.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "engines/proto/tcp/tcp_info.h"

namespace lumarin::proto {

bool peerAckedData(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  // Older kernels fill less of the structure; the count is then absent.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return false;
  return info.tcpi_bytes_acked > 0;
}

}  // namespace lumarin::proto
