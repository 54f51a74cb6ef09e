/*
** The profile record: a constant in the read-only data of every deliverable
** that says which host layout the file was built for, so that a caller can
** check a file against its host before it loads it.  It is no export, and
** nothing runs at load to make it: a caller finds it by scanning the file's
** bytes for its magic.  The first occurrence is the record: the loaded
** sections come before any debug information, which may repeat the magic.
**
** Format version 1.  Integers are 32-bit little-endian; there is no padding
** (120 bytes in all with the 19 fields of today's layout):
**
**   magic    16 bytes   "quorvel:profile" and a zero byte
**   version  u32        1
**   width    u32        address bits: 64 or 32
**   profile  16 bytes   the profile's name ("default", "2.83"), zero-padded
**   count    u32        how many offsets follow
**   offsets  count u32  in the order of QUORVEL_LAYOUT_FIELDS (layout.h)
**
** A file without the record is one of the default profile.
*/
#ifndef QUORVEL_PROFILE_H
#define QUORVEL_PROFILE_H

#include <stdint.h>

#include "layout.h"

namespace quorvel {

constexpr char kProfileMagic[16] = "quorvel:profile";
constexpr uint32_t kProfileVersion = 1;

struct ProfileRecord {
    char magic[16];
    uint32_t version;
    uint32_t width;
    char profile[16];
    uint32_t count;
    uint32_t offsets[layout::kFieldCount];
};
static_assert(sizeof(ProfileRecord) == 44 + 4 * layout::kFieldCount, "the record has no padding");

} // namespace quorvel

#endif
