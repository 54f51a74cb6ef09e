/*
** Which host layout this build uses: the address width of the process we
** load into, and the host release (profile) whose records we read.  The
** export attribute, the only other platform choice, sits with the
** prototypes in quorvel.h.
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

/* The host profiles (layout.h has their tables).  The build picks one with
** -DQUORVEL_HOST_PROFILE=...; without it, the default one.  Every target
** of a build, the stand-in host included, must see the same choice. */
#define QUORVEL_PROFILE_DEFAULT 0 /* the layout the shipped files carry */
#define QUORVEL_PROFILE_HOST283 1 /* Blender 2.83 */
#ifndef QUORVEL_HOST_PROFILE
#define QUORVEL_HOST_PROFILE QUORVEL_PROFILE_DEFAULT
#endif

#if QUORVEL_HOST_PROFILE == QUORVEL_PROFILE_DEFAULT
#define QUORVEL_PROFILE_NAME "default"
#elif QUORVEL_HOST_PROFILE == QUORVEL_PROFILE_HOST283
#define QUORVEL_PROFILE_NAME "2.83"
#else
#error "unknown QUORVEL_HOST_PROFILE"
#endif

#endif
