/* The client stack's lwIP port: its clock and the hooks lwipopts.h names.
 * Every function here is called by lwIP under the stack lock. */
#ifndef LUMARIN_AWGNET_LWIP_PORT_H
#define LUMARIN_AWGNET_LWIP_PORT_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct netif;

/* A random initial sequence number for each connection. */
u32_t netstack_port_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port);

/* While lwIP handles an input packet, what it sends in answer (a reset, an
 * ICMP error, an echo reply) leaves through the interface the packet came
 * in on; NULL otherwise (every connection of ours is bound to its own
 * interface and never asks). */
struct netif* netstack_port_route4(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* netstack_port_route6(const ip6_addr_t* src, const ip6_addr_t* dest);

/* Sets the millisecond clock that lwIP's timers read (sys_now). NULL, the
 * default, reads CLOCK_MONOTONIC. */
void netstack_port_set_clock(u32_t (*now_ms)(void));

#ifdef __cplusplus
}
#endif

#endif
