/* lwIP options for the AmneziaWG device's client stack.
 *
 * This lwIP is built apart from the tunnel's (every global symbol carries the
 * awgnet_ prefix, see prefix_symbols.cmake), so its options are its own:
 * normal input rules (a packet is taken only by the interface that owns its
 * destination), connections opened from here rather than accepted, and
 * windows and send buffers large enough for the run-time bounds the stack
 * applies per connection (the compile-time sizes below are ceilings; each
 * connection announces and queues only up to its own bound). */
#ifndef LUMARIN_AWGNET_LWIPOPTS_H
#define LUMARIN_AWGNET_LWIPOPTS_H

/* Struct tags of this build differ from the tunnel's lwIP: give them names of
 * their own, so that C++ code of the two adapters never sees two layouts
 * under one name. */
#include "awgnet_lwip_tags.h"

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
/* A point-to-point layer-3 link: no neighbour discovery, no router
 * solicitations, no duplicate address detection, and nothing a router
 * advertisement from the far side may change. */
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_ND6_ALLOW_RA_UPDATES 0
#define LWIP_ND6_QUEUEING 0
#define LWIP_ND6_TCP_REACHABILITY_HINTS 0
#define LWIP_IPV6_NUM_ADDRESSES 1
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
/* 64-bit pointers do not fit in the fragment header lwIP reuses. */
#define IPV6_FRAG_COPYHEADER 1
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
/* Fragments held for reassembly, for all stacks together: enough for one
 * 64 KiB datagram at the smallest MTU, and a bound on what a sender of
 * fragments that never complete can make us hold. */
#define IP_REASS_MAX_PBUFS 128
/* One interface per local address (see netstack.cpp), for a few stacks. */
#define LWIP_SINGLE_NETIF 0

#define LWIP_TCP 1
#define LWIP_UDP 1

/* Largest segment announced; the interface's MTU lowers it. */
#define TCP_MSS 1460
/* lwIP's TCP timer interval. Retransmission timeouts count in ticks of twice
 * this, and lwIP's estimate keeps at least three ticks of variance: 25 ms
 * gives a smallest timeout of 100-150 ms (about a kernel's 200 ms) where the
 * default 250 ms gives 1-1.5 s, which a burst of losses on a fast path
 * (bulk uploads into a peer whose socket overflows) turned into second-long
 * stalls. Delayed acknowledgements leave within 25 ms too. Retransmissions
 * of an unanswered connection give up after 12 (TCP_MAXRTX, lwIP's most) as
 * before, now after about 2-3 minutes rather than 20. The stack runs this
 * timer only while a connection is open or in TIME_WAIT (netstack.cpp). */
#define TCP_TMR_INTERVAL 25
/* Ceilings of the run-time buffer bounds (AWGNET_MAX_TCP_BUFFER). The window
 * scale of 7 announces up to 8 MiB. */
#define AWGNET_MAX_TCP_BUFFER (4 * 1024 * 1024)
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND AWGNET_MAX_TCP_BUFFER
#define TCP_SND_BUF AWGNET_MAX_TCP_BUFFER
/* Each copied write makes at most one pbuf per segment; twice the minimum
 * leaves room for small writes that do not fill a segment. */
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_SNDLOWAT LWIP_MIN((TCP_SND_BUF) / 2, 0xffff - 4 * (TCP_MSS)-1)
/* Acknowledge a window reopened by a reader once it moved by 4 segments. */
#define TCP_WND_UPDATE_THRESHOLD (4 * TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
/* Out-of-order data per connection: at most 256 buffers and the window; a
 * sender of many tiny segments cannot make a connection hold more. */
#define TCP_OOSEQ_MAX_PBUFS 256
#define TCP_OOSEQ_MAX_BYTES TCP_WND
/* lwIP gives each new connection a local port no pcb of this instance uses,
 * whatever its addresses, and a connection we close first holds its port for
 * 2 x MSL. The range is twice the usual (32768 ports, shared by the stacks of
 * the process) and TIME_WAIT lasts 30 s, as long as needed for the last ACK
 * and stray segments to die on a path inside the tunnel: about 1,000 new
 * connections a second can be kept up instead of 136 with 16384 ports and
 * two minutes. */
#define TCP_LOCAL_PORT_RANGE_START 0x8000
#define TCP_LOCAL_PORT_RANGE_END 0xffff
#define TCP_ENSURE_LOCAL_PORT_RANGE(port) \
  ((u16_t)(((port) & (u16_t)~TCP_LOCAL_PORT_RANGE_START) + TCP_LOCAL_PORT_RANGE_START))
#define TCP_MSL 15000UL
#define LWIP_TCP_KEEPALIVE 0
#define TCP_LISTEN_BACKLOG 0
#define LWIP_CALLBACK_API 1

#define LWIP_NETIF_API 0
#define LWIP_CHECKSUM_ON_COPY 1
/* Checksums summed 32 bits at a time. */
#define LWIP_CHKSUM_ALGORITHM 3
#define LWIP_STATS 0
#define LWIP_DEBUG 0

/* Hooks (netstack_lwip_port.h): a random initial sequence number, and
 * answers lwIP makes while it handles an input packet (resets, ICMP errors)
 * leave through the interface the packet came in on. */
#define LWIP_HOOK_FILENAME "netstack_lwip_port.h"
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
  netstack_port_isn(local_ip, local_port, remote_ip, remote_port)
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) netstack_port_route4(src, dest)
#define LWIP_HOOK_IP6_ROUTE(src, dest) netstack_port_route6(src, dest)

#endif
