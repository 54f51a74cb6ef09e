/* The profile record of this build (format in profile.h). */
#include "profile.h"

namespace quorvel {
namespace {

#define QV_OFFSET(name, field, d64, d32, h64, h32) static_cast<uint32_t>(layout::name),

/* Kept though nothing refers to it: callers read it from the file. */
QUORVEL_KEEP constexpr ProfileRecord kThisProfile = {
    "quorvel:profile",
    kProfileVersion,
    QUORVEL_WIDE ? 64u : 32u,
    QUORVEL_PROFILE_NAME,
    static_cast<uint32_t>(layout::kFieldCount),
    {QUORVEL_LAYOUT_FIELDS(QV_OFFSET)},
};

#undef QV_OFFSET

} // namespace
} // namespace quorvel
