/* The pcb operations of t2s_lwip.h and lwIP's clock. */
#include "t2s_lwip.h"

#include <time.h>

#include "lwip/priv/tcp_priv.h"
#include "lwip/sys.h"

#define T2S_OWNER_SCAN_LIMIT 1000000

int t2s_tcp_pcb_owner(const struct tcp_pcb *pcb, const void *cell) {
  const struct tcp_pcb *p;
  long scanned = 0;
  if (pcb == NULL || cell == NULL) return 0;
  for (p = tcp_active_pcbs; p != NULL && scanned < T2S_OWNER_SCAN_LIMIT; p = p->next, ++scanned) {
    if (p == pcb) return p->callback_arg == cell ? 1 : 0;
  }
  for (p = tcp_tw_pcbs; p != NULL && scanned < T2S_OWNER_SCAN_LIMIT; p = p->next, ++scanned) {
    if (p == pcb) return p->callback_arg == cell ? 2 : 0;
  }
  return 0;
}

void t2s_tcp_pcb_detach(struct tcp_pcb *pcb) {
  if (pcb == NULL || pcb->state == LISTEN) return;
  tcp_arg(pcb, NULL);
  tcp_recv(pcb, NULL);
  tcp_sent(pcb, NULL);
  tcp_err(pcb, NULL);
  tcp_poll(pcb, NULL, 0);
}

void t2s_tcp_listen_any_port(struct tcp_pcb *lpcb) {
  if (lpcb != NULL && lpcb->state == LISTEN) lpcb->local_port = 0;
}

void t2s_udp_any_port(struct udp_pcb *pcb) {
  if (pcb != NULL) pcb->local_port = 0;
}

err_t t2s_udp_sendto_from(struct udp_pcb *pcb, struct pbuf *p, const ip_addr_t *dst, u16_t dst_port,
                          struct netif *netif, const ip_addr_t *src, u16_t src_port) {
  u16_t saved;
  err_t err;
  if (pcb == NULL || p == NULL || dst == NULL || src == NULL || netif == NULL || src_port == 0) return ERR_VAL;
  if (IP_IS_V6(dst) != IP_IS_V6(src)) return ERR_VAL;
  /* lwIP takes a datagram's source port from its pcb; the pcb is ours alone
   * and this runs under the stack lock, so borrowing it is safe. */
  saved = pcb->local_port;
  pcb->local_port = src_port;
  err = udp_sendto_if_src(pcb, p, dst, dst_port, netif, src);
  pcb->local_port = saved;
  return err;
}

static u32_t (*t2s_clock)(void) = NULL;

void t2s_set_clock(u32_t (*now_ms)(void)) { t2s_clock = now_ms; }

u32_t sys_now(void) {
  struct timespec ts;
  if (t2s_clock != NULL) return t2s_clock();
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((unsigned long long)ts.tv_sec * 1000u + (unsigned long long)ts.tv_nsec / 1000000u);
}
