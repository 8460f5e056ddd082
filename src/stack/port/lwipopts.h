/* lwIP options for the userspace stack: no OS layer (the stack lock and the
 * timer task are ours), IPv4 and IPv6, TCP and UDP only, buffers from the
 * C heap so that the number of flows is bounded by memory, not by pools. */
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
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1

#define LWIP_TCP 1
#define LWIP_UDP 1
#define TCP_MSS 1460
#define TCP_WND (64 * TCP_MSS)
#define TCP_SND_BUF (64 * TCP_MSS)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF) / TCP_MSS)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 6
#define LWIP_TCP_KEEPALIVE 0
#define TCP_LISTEN_BACKLOG 0

#define LWIP_NETIF_API 0
#define LWIP_CHECKSUM_ON_COPY 0
#define LWIP_STATS 0
#define LWIP_DEBUG 0

#endif
