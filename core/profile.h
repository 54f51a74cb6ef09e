/*
** The profile record: a constant in the read-only data of every deliverable
** that says which host layout the file was built for, so that a caller can
** check a file against its host before it loads it.  It is no export, and
** nothing runs at load to make it: a caller finds it by scanning the file's
** bytes for its magic.  The first occurrence is the record: the loaded
** sections come before any debug information, which may repeat the magic.
**
** Format version 2.  Integers are 32-bit little-endian; texts are
** zero-padded ASCII; there is no padding:
**
**   magic      16 bytes   "quorvel:profile" and a zero byte
**   version    u32        2
**   width      u32        address bits: 64 or 32
**   profile    16 bytes   the profile's name ("default", "2.83", "4.3", ...)
**   release    16 bytes   the host release it serves ("4.3"); empty for
**                         the default profile
**   positions  16 bytes   where the host keeps vertex positions: "mvert",
**                         "customdata" or "attributes" (profiles/list.txt)
**   layer      16 bytes   the name of the position layer or attribute;
**                         empty for an unnamed layer
**   count      u32        how many entries follow
**   entries    count × 36 bytes: a field's name (32 bytes) and its value
**                         (i32): an offset, a stride, a size or a type
**                         number, named as in the profile's table
**
** The entries are the rows of the profile's table in their order, so a
** reader needs no list of fields of its own.  Format 1 (up to the 2.83
** profile) had no release, positions or layer and no names: count u32
** offsets followed the profile, in the order of the 19 fields of that day.
** A file without the record is one of the default profile.
*/
#ifndef QUORVEL_PROFILE_H
#define QUORVEL_PROFILE_H

#include <stdint.h>

#include "layout.h"

namespace quorvel {

constexpr char kProfileMagic[16] = "quorvel:profile";
constexpr uint32_t kProfileVersion = 2;

struct ProfileEntry {
    char name[32];
    int32_t value;
};
static_assert(sizeof(ProfileEntry) == 36, "an entry has no padding");

struct ProfileRecord {
    char magic[16];
    uint32_t version;
    uint32_t width;
    char profile[16];
    char release[16];
    char positions[16];
    char layer[16];
    uint32_t count;
    ProfileEntry entries[layout::kFieldCount];
};
static_assert(sizeof(ProfileRecord) == 92 + 36 * layout::kFieldCount, "the record has no padding");

/* The record of the profile this is compiled for. */
#define QV_ENTRY(name, field, value) {field, static_cast<int32_t>(layout::name)},
constexpr ProfileRecord thisProfileRecord() {
    return ProfileRecord{
        "quorvel:profile",
        kProfileVersion,
        QUORVEL_WIDE ? 64u : 32u,
        QUORVEL_PROFILE_NAME,
        QUORVEL_PROFILE_RELEASE,
        QUORVEL_POSITIONS_NAME,
        QUORVEL_POSITION_LAYER,
        static_cast<uint32_t>(layout::kFieldCount),
        {QUORVEL_PROFILE_FIELDS(QV_ENTRY)},
    };
}
#undef QV_ENTRY

} // namespace quorvel

#endif
