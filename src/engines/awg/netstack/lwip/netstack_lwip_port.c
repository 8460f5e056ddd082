/* The client stack's lwIP port: clock, sequence numbers and answer routing. */
#include "netstack_lwip_port.h"

#include <stdlib.h>
#include <time.h>

#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/sys.h"

u32_t netstack_port_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port) {
  (void)local_ip;
  (void)local_port;
  (void)remote_ip;
  (void)remote_port;
  return (u32_t)arc4random();
}

struct netif* netstack_port_route4(const ip4_addr_t* src, const ip4_addr_t* dest) {
  (void)src;
  (void)dest;
  return ip_current_input_netif();
}

struct netif* netstack_port_route6(const ip6_addr_t* src, const ip6_addr_t* dest) {
  (void)src;
  (void)dest;
  return ip_current_input_netif();
}

static u32_t (*netstack_clock)(void) = NULL;

void netstack_port_set_clock(u32_t (*now_ms)(void)) { netstack_clock = now_ms; }

u32_t sys_now(void) {
  struct timespec ts;
  if (netstack_clock != NULL) return netstack_clock();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((unsigned long long)ts.tv_sec * 1000u + (unsigned long long)ts.tv_nsec / 1000000u);
}
