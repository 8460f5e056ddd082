/* Compiler and platform glue for lwIP on Linux. */
#ifndef LUMARIN_LWIP_ARCH_CC_H
#define LUMARIN_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1
#define LWIP_RAND() ((u32_t)random())

/* An lwIP assertion is a fault in our use of lwIP; it aborts with a message
 * rather than continuing with a corrupt state. */
#define LWIP_PLATFORM_DIAG(x) do { printf x; } while (0)
#define LWIP_PLATFORM_ASSERT(x) do { fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); abort(); } while (0)

#endif
