/*
** The profile record of a deliverable, read from the file's bytes: every
** offset of the record comes from its definition (core/profile.h), and the
** earlier format that files up to the 2.83 profile carry from its
** definition here.
*/
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "profile.h"

namespace face {

/* Format 1: no release, position path or layer, no field names; count u32
** values in the order of kFormat1Fields (named as today: it called the
** position fields "MVert.co" and "MVert stride"). */
struct ProfileRecordFormat1 {
    char magic[16];
    uint32_t version; /* 1 */
    uint32_t width;
    char profile[16];
    uint32_t count;
};
static_assert(sizeof(ProfileRecordFormat1) == 44, "format 1's head has no padding");
constexpr const char* kFormat1Fields[] = {
    "ID.name", "ID.properties", "Object.data", "Mesh.key", "Mesh.mvert", "Mesh.totvert", "Key.block",
    "KeyBlock.next", "KeyBlock.totelem", "KeyBlock.data", "position co", "position stride", "IDProperty.next",
    "IDProperty.name", "IDProperty.data.pointer", "IDProperty.data.group", "IDProperty.data.val",
    "IDProperty.len", "IDProperty array stride"};
constexpr size_t kFormat1FieldCount = sizeof kFormat1Fields / sizeof kFormat1Fields[0];
/* Format 1 left out ID.name's size: it was 66 bytes in every profile. */
constexpr int32_t kFormat1IdNameSize = 66;

struct ProfileField {
    std::string name;
    int32_t value;
    bool operator==(const ProfileField& o) const { return name == o.name && value == o.value; }
};

/* A record as read, in today's terms whatever its format. */
struct Profile {
    uint32_t version = 0;
    uint32_t width = 0;
    std::string profile;
    std::string release;   /* format 1: the profile's name, empty for the default profile */
    std::string positions; /* format 1: "mvert" */
    std::string layer;
    std::vector<ProfileField> fields; /* in the record's order; format 1 adds ID.name size last */
    size_t at = 0;                    /* where the record begins in the bytes */
    std::string record;               /* its bytes as found */

    bool operator==(const Profile& o) const {
        return version == o.version && width == o.width && profile == o.profile && release == o.release &&
               positions == o.positions && layer == o.layer && fields == o.fields;
    }
    bool operator!=(const Profile& o) const { return !(*this == o); }
};

/* A record that cannot be read: what() names the file when there is one,
** reason() says what is wrong with it. */
class ProfileError : public std::runtime_error {
public:
    explicit ProfileError(const std::string& reason) : std::runtime_error(reason), reason_(reason) {}
    ProfileError(const std::string& path, const std::string& reason)
        : std::runtime_error(path + ": " + reason), reason_(reason) {}
    const std::string& reason() const { return reason_; }

private:
    std::string reason_;
};

/* The first record in bytes, or none: a file without one is of the default
** profile.  A record that is cut short or of another format is a
** ProfileError. */
std::optional<Profile> findProfile(const std::string& bytes);

/* The same for the file at path; a file that cannot be read is a
** ProfileError naming it. */
std::optional<Profile> readProfileFile(const std::string& path);

/* The record this code is compiled for, as a reader sees it. */
Profile thisProfile();

} // namespace face
