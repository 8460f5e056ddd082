/* lwIP options for the userspace stack: no OS layer (the stack lock and the
 * timer task are ours), IPv4 and IPv6, TCP and UDP only, buffers from the
 * C heap so that the number of flows is bounded by memory, not by pools.
 *
 * The TCP sizes trade memory per flow for throughput through the TUN device.
 * The receive window is also the most a flow can hold unread: received data
 * stays queued on its connection, and the window is reopened only as the
 * relay takes it. With iperf3 through a TUN device, windows and send buffers
 * of 128 segments (187 KB) did best among 44, 64, 128 and 256; larger ones
 * only cost memory (up to window + send buffer per flow). The LUMARIN_*
 * knobs exist for such measurements. */
#ifndef LUMARIN_LWIPOPTS_H
#define LUMARIN_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
/* 64-bit pointers do not fit in the fragment header lwIP reuses. */
#define IPV6_FRAG_COPYHEADER 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1

#define LWIP_TCP 1
#define LWIP_UDP 1

#ifndef LUMARIN_TCP_MSS
#define LUMARIN_TCP_MSS 1460
#endif
#ifndef LUMARIN_TCP_WND_SEGS
#define LUMARIN_TCP_WND_SEGS 128
#endif
#ifndef LUMARIN_TCP_SND_BUF_SEGS
#define LUMARIN_TCP_SND_BUF_SEGS 128
#endif

/* The device's MTU is 1500; the peer's MSS option lowers this for IPv6. */
#define TCP_MSS LUMARIN_TCP_MSS
#define TCP_WND (LUMARIN_TCP_WND_SEGS * TCP_MSS)
#define TCP_SND_BUF (LUMARIN_TCP_SND_BUF_SEGS * TCP_MSS)
/* Each copied write makes at most one pbuf per segment; twice the minimum
 * leaves room for small writes that do not fill a segment. */
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
/* Only the socket API reads the low-water mark; lwIP wants it below the
 * 16-bit limit. */
#define TCP_SNDLOWAT LWIP_MIN((TCP_SND_BUF) / 2, 0xffff - 4 * (TCP_MSS)-1)
#define TCP_QUEUE_OOSEQ 1
/* Every connection here ends on the machine its client runs on: no old
 * duplicate outlives a second on that link, and a client that reuses its
 * port soon after (a busy HTTP client does) must not meet a two-minute
 * TIME_WAIT that answers its SYN with a stale ACK. Measured: connections per
 * second through the tunnel rise from about 100 to about 1,500-2,000. */
#ifndef TCP_MSL
#define TCP_MSL 1000UL
#endif
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define LWIP_TCP_KEEPALIVE 0
/* The listener's backlog bounds half-open connections (a SYN flood from an
 * app costs at most this many pcbs in SYN_RCVD). */
#define TCP_LISTEN_BACKLOG 1
#define TCP_DEFAULT_LISTEN_BACKLOG 0xff

#define LWIP_NETIF_API 0
#define LWIP_CHECKSUM_ON_COPY 1
#define LWIP_STATS 0
#define LWIP_DEBUG 0

#endif
