# lwIP is built from Debian's source package, unpacked by scripts/setup into a
# cache outside the repository, with our own lwipopts.h and arch/cc.h.
set(LUMARIN_LWIP_DIR "$ENV{HOME}/.cache/lumarin/lwip/lwip-2.1.3" CACHE PATH "lwIP 2.1.3 source tree")
if(DEFINED ENV{LUMARIN_LWIP_CACHE})
  set(LUMARIN_LWIP_DIR "$ENV{LUMARIN_LWIP_CACHE}/lwip-2.1.3" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${LUMARIN_LWIP_DIR}/src/core/init.c")
  message(FATAL_ERROR "lwIP source not found at ${LUMARIN_LWIP_DIR}; run scripts/setup")
endif()

set(_lw ${LUMARIN_LWIP_DIR}/src/core)
add_library(lwip STATIC
  ${_lw}/init.c ${_lw}/def.c ${_lw}/inet_chksum.c ${_lw}/ip.c ${_lw}/mem.c ${_lw}/memp.c
  ${_lw}/netif.c ${_lw}/pbuf.c ${_lw}/stats.c ${_lw}/sys.c ${_lw}/tcp.c ${_lw}/tcp_in.c
  ${_lw}/tcp_out.c ${_lw}/timeouts.c ${_lw}/udp.c
  ${_lw}/ipv4/icmp.c ${_lw}/ipv4/ip4.c ${_lw}/ipv4/ip4_addr.c ${_lw}/ipv4/ip4_frag.c
  ${_lw}/ipv6/icmp6.c ${_lw}/ipv6/inet6.c ${_lw}/ipv6/ip6.c ${_lw}/ipv6/ip6_addr.c
  ${_lw}/ipv6/ip6_frag.c ${_lw}/ipv6/nd6.c ${_lw}/ipv6/mld6.c)
target_include_directories(lwip SYSTEM PUBLIC
  ${CMAKE_SOURCE_DIR}/src/stack/port ${LUMARIN_LWIP_DIR}/src/include)
# lwIP's own sources are not ours to keep warning-free.
target_compile_options(lwip PRIVATE -w)
set_target_properties(lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
