/* Compiler and platform glue for the client stack's lwIP on Linux. */
#ifndef LUMARIN_AWGNET_ARCH_CC_H
#define LUMARIN_AWGNET_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
/* Byte order by the compiler: macros, so that no lwIP header hides their
 * declarations behind an #ifndef once the prefixed names are defined. */
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))

/* Ephemeral ports start at a random place in their range. */
#define LWIP_RAND() ((u32_t)arc4random())

/* An lwIP assertion is a fault in our use of lwIP; it aborts with a message
 * rather than continuing with a corrupt state. */
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) do { fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); abort(); } while (0)

#endif
