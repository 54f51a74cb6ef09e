/* The profile record of this build (format in profile.h). */
#include "config.h"
#include "profile.h"

namespace quorvel {
namespace {

/* Kept though nothing refers to it: callers read it from the file. */
QUORVEL_KEEP constexpr ProfileRecord kThisProfile = thisProfileRecord();

} // namespace
} // namespace quorvel
