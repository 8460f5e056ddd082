/* Operations on lwIP pcbs that the stack adapter needs beyond lwIP's own
 * interface. Every function here must be called under the stack lock, like
 * any other call into lwIP. */
#ifndef LUMARIN_T2S_LWIP_H
#define LUMARIN_T2S_LWIP_H

#include "lwip/err.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Whether lwIP still holds pcb for the owner whose callback argument is
 * cell: 1 when pcb is on the active list with that argument, 2 when it is on
 * the time-wait list with it, 0 otherwise (also for a NULL pcb or cell). The
 * pointer is only compared, never dereferenced, unless it is found on a list;
 * at most 1,000,000 list entries are scanned. */
int t2s_tcp_pcb_owner(const struct tcp_pcb *pcb, const void *cell);

/* Clears pcb's callback argument and its recv, sent, err and poll
 * callbacks (poll interval 0): lwIP will not call its owner again. */
void t2s_tcp_pcb_detach(struct tcp_pcb *pcb);

/* Leaves a listening pcb on port 0, where it takes SYNs for every port (the
 * accepted pcb gets the port the app connected to). */
void t2s_tcp_listen_any_port(struct tcp_pcb *lpcb);

/* Leaves a bound UDP pcb on port 0, where it receives datagrams for every
 * port. Send from it only with t2s_udp_sendto_from. */
void t2s_udp_any_port(struct udp_pcb *pcb);

/* Sends p from src:src_port to dst:dst_port through netif. The pcb's own
 * port is restored afterwards. src and dst must be of the same family and
 * src_port non-zero (ERR_VAL otherwise). */
err_t t2s_udp_sendto_from(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst, u16_t dst_port,
                          struct netif *netif, const ip_addr_t *src, u16_t src_port);

/* Sets the millisecond clock that lwIP's timers read (sys_now). NULL, the
 * default, reads CLOCK_MONOTONIC. */
void t2s_set_clock(u32_t (*now_ms)(void));

#ifdef __cplusplus
}
#endif

#endif
