# lwIP is built from Debian's source package, unpacked by scripts/setup into a
# cache outside the repository, with our own lwipopts.h and arch/cc.h.
#
# The userspace stack needs a few things plain lwIP 2.1.3 does not do (accept
# packets for any destination, a listener and a UDP pcb that take every port,
# pcbs freed by lwIP on its own reported back to their owner), and IPv6
# source selection must not take a member of a null address (UBSan's finding
# in the stack fuzzer). They come from one small patch of ours, applied at
# configure time to a copy of the sources in the build tree; the cache itself
# is never modified.
set(LUMARIN_LWIP_DIR "$ENV{HOME}/.cache/lumarin/lwip/lwip-2.1.3" CACHE PATH "lwIP 2.1.3 source tree")
if(DEFINED ENV{LUMARIN_LWIP_CACHE})
  set(LUMARIN_LWIP_DIR "$ENV{LUMARIN_LWIP_CACHE}/lwip-2.1.3" CACHE PATH "" FORCE)
endif()
if(NOT EXISTS "${LUMARIN_LWIP_DIR}/src/core/init.c")
  message(FATAL_ERROR "lwIP source not found at ${LUMARIN_LWIP_DIR}; run scripts/setup")
endif()

set(_lwip_patch ${CMAKE_SOURCE_DIR}/src/stack/port/lwip-2.1.3-stack.patch)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lwip_patch})
file(SHA256 ${_lwip_patch} _lwip_patch_hash)
set(_lwip_src ${CMAKE_BINARY_DIR}/lwip-patched/src)
set(_lwip_stamp ${CMAKE_BINARY_DIR}/lwip-patched/.applied-${_lwip_patch_hash})
if(NOT EXISTS ${_lwip_stamp})
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/lwip-patched)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/lwip-patched)
  file(COPY ${LUMARIN_LWIP_DIR}/src DESTINATION ${CMAKE_BINARY_DIR}/lwip-patched)
  find_program(PATCH_PROGRAM patch REQUIRED)
  execute_process(COMMAND ${PATCH_PROGRAM} -p1 --batch --forward --quiet -i ${_lwip_patch}
    WORKING_DIRECTORY ${_lwip_src} RESULT_VARIABLE _lwip_patch_rc OUTPUT_VARIABLE _lwip_patch_out
    ERROR_VARIABLE _lwip_patch_out)
  if(NOT _lwip_patch_rc EQUAL 0)
    message(FATAL_ERROR "applying ${_lwip_patch} to lwIP failed:\n${_lwip_patch_out}")
  endif()
  file(TOUCH ${_lwip_stamp})
endif()

set(_lw ${_lwip_src}/core)
set(_lwip_sources
  ${_lw}/init.c ${_lw}/def.c ${_lw}/inet_chksum.c ${_lw}/ip.c ${_lw}/mem.c ${_lw}/memp.c
  ${_lw}/netif.c ${_lw}/pbuf.c ${_lw}/stats.c ${_lw}/sys.c ${_lw}/tcp.c ${_lw}/tcp_in.c
  ${_lw}/tcp_out.c ${_lw}/timeouts.c ${_lw}/udp.c
  ${_lw}/ipv4/icmp.c ${_lw}/ipv4/ip4.c ${_lw}/ipv4/ip4_addr.c ${_lw}/ipv4/ip4_frag.c
  ${_lw}/ipv6/icmp6.c ${_lw}/ipv6/inet6.c ${_lw}/ipv6/ip6.c ${_lw}/ipv6/ip6_addr.c
  ${_lw}/ipv6/ip6_frag.c ${_lw}/ipv6/nd6.c ${_lw}/ipv6/mld6.c)
add_library(lwip STATIC ${_lwip_sources} ${CMAKE_SOURCE_DIR}/src/stack/port/t2s_lwip.c)
target_include_directories(lwip SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/src/stack/port ${_lwip_src}/include)
# lwIP's own sources are not ours to keep warning-free; our port file is.
set_source_files_properties(${_lwip_sources} PROPERTIES COMPILE_OPTIONS "-w")
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/stack/port/t2s_lwip.c PROPERTIES COMPILE_OPTIONS "-Wall;-Wextra")
# Tuning knobs for throughput measurements (see lwipopts.h); empty by default.
set(LUMARIN_LWIP_TUNING "" CACHE STRING "extra lwIP option definitions, e.g. LUMARIN_TCP_WND_SEGS=128")
if(LUMARIN_LWIP_TUNING)
  target_compile_definitions(lwip PUBLIC ${LUMARIN_LWIP_TUNING})
endif()
set_target_properties(lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
