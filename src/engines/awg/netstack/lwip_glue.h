// The client stack's lwIP, for the C++ code that calls it: lwIP's names map
// to the prefixed symbols of its own build (see lwip/prefix_symbols.cmake).
// Include it after every system and standard header of the translation unit:
// the names it defines would rename their identifiers too.
//
// AWGNET_ON_TUNNEL_LWIP builds the same code on the tunnel's lwIP instead
// (its options, its one instance); only the benchmark does, to measure what
// sharing that lwIP would cost.
#pragma once

#ifndef AWGNET_ON_TUNNEL_LWIP
#include "awgnet_lwip_names.h"
#endif
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#ifndef AWGNET_ON_TUNNEL_LWIP
#include "netstack_lwip_port.h"
#else
#include "t2s_lwip.h"
#define AWGNET_MAX_TCP_BUFFER TCP_WND
#define netstack_port_set_clock t2s_set_clock
#endif
