// The client stack's lwIP, for the C++ code that calls it: lwIP's names map
// to the prefixed symbols of its own build (see lwip/prefix_symbols.cmake).
// Include it after every system and standard header of the translation unit:
// the names it defines would rename their identifiers too.
#pragma once

#include "awgnet_lwip_names.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "netstack_lwip_port.h"
