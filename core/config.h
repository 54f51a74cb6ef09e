/*
** Which host layout this build uses.  The export attribute, the only other
** platform choice, sits with the prototypes in quorvel.h.
*/
#ifndef QUORVEL_CONFIG_H
#define QUORVEL_CONFIG_H

#include <stdint.h>

/* The host layout follows the address width of the process we load into. */
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
#define QUORVEL_WIDE 1 /* quorvel64: 64-bit addresses */
#elif UINTPTR_MAX == 0xFFFFFFFFu
#define QUORVEL_WIDE 0 /* quorvel32: 32-bit addresses */
#else
#error "quorvel builds only for 32- or 64-bit address widths"
#endif

#endif
