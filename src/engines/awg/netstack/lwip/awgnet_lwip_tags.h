/* Struct tags of the client stack's lwIP, renamed so that they never meet
 * the tunnel lwIP's tags of the same names (which have another layout) in
 * one program. Included first by lwipopts.h; a translation unit that
 * includes lwIP headers includes its system headers before them. */
#ifndef LUMARIN_AWGNET_LWIP_TAGS_H
#define LUMARIN_AWGNET_LWIP_TAGS_H

#define pbuf awgnet_pbuf
#define netif awgnet_netif
#define tcp_pcb awgnet_tcp_pcb
#define tcp_pcb_listen awgnet_tcp_pcb_listen
#define udp_pcb awgnet_udp_pcb
#define tcp_seg awgnet_tcp_seg
#define ip_globals awgnet_ip_globals
#define ip4_addr awgnet_ip4_addr
#define ip6_addr awgnet_ip6_addr
#define ip_addr awgnet_ip_addr

#endif
