/*
 * Finds a profile record in a file's bytes by its magic and turns either of two formats into one
 * Profile. readProfileFile loads the whole file and hands it to findProfile, which reads version
 * and width and passes a part-filled Profile to format1 or format2. Both call need before they
 * read, since u32 and text check no bounds themselves. Errors arise without a path, and
 * readProfileFile adds it.
 */
#include "profile_reader.h"

#include <stdio.h>
#include <string.h>

namespace face {
namespace {

using quorvel::ProfileEntry;
using quorvel::ProfileRecord;

/* The record's integers are little-endian whatever the reader's order. */
uint32_t u32(const std::string& bytes, size_t at) {
    // Unsigned bytes keep values from 0x80 up from being sign-extended before the shifts. Bytes 42
    // 00 00 00 in hex give 66.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

/* A zero-padded text field: its bytes up to the first zero. */
std::string text(const std::string& bytes, size_t at, size_t size) {
    const char* t = bytes.data() + at;
    // A field filled to its last byte has no zero, so size is what stops the read from running
    // into the next field.
    return std::string(t, strnlen(t, size));
}

// Expands to two arguments, offset and size, so in "at + QV_FIELD(...)" at is added to the offset
// alone.
#define QV_FIELD(record, field) offsetof(record, field), sizeof(static_cast<record*>(nullptr)->field)

void need(const std::string& bytes, size_t at, size_t size) {
    // Subtracting after the first test avoids at + size, which could wrap round and pass.
    if (bytes.size() < at || bytes.size() - at < size) throw ProfileError("the profile record is cut short");
}

Profile format1(const std::string& bytes, size_t at, Profile p) {
    using R = ProfileRecordFormat1;
    need(bytes, at, sizeof(R));
    p.profile = text(bytes, at + QV_FIELD(R, profile));
    p.release = p.profile == "default" ? "" : p.profile;
    p.positions = "mvert";
    uint32_t count = u32(bytes, at + offsetof(R, count));
    // Checked before count is multiplied. With 19 values the record takes 44 + 76 = 120 bytes.
    if (count != kFormat1FieldCount)
        throw ProfileError("the format 1 profile record holds " + std::to_string(count) + " values, not " +
                           std::to_string(kFormat1FieldCount));
    need(bytes, at, sizeof(R) + 4 * count);
    for (size_t i = 0; i < count; ++i)
        p.fields.push_back({kFormat1Fields[i], static_cast<int32_t>(u32(bytes, at + sizeof(R) + 4 * i))});
    p.fields.push_back({"ID.name size", kFormat1IdNameSize});
    p.record = bytes.substr(at, sizeof(R) + 4 * count);
    return p;
}

Profile format2(const std::string& bytes, size_t at, Profile p) {
    using R = ProfileRecord;
    const size_t head = offsetof(R, entries);
    need(bytes, at, head);
    p.profile = text(bytes, at + QV_FIELD(R, profile));
    p.release = text(bytes, at + QV_FIELD(R, release));
    p.positions = text(bytes, at + QV_FIELD(R, positions));
    p.layer = text(bytes, at + QV_FIELD(R, layer));
    uint32_t count = u32(bytes, at + offsetof(R, count));
    // Dividing the room left avoids a product that could wrap where size_t has 32 bits. The need
    // call above keeps the subtraction from going below zero.
    if (count > (bytes.size() - at - head) / sizeof(ProfileEntry))
        throw ProfileError("the profile record holds " + std::to_string(count) +
                           " entries, more than the file has room for");
    for (size_t i = 0; i < count; ++i) {
        size_t entry = at + head + i * sizeof(ProfileEntry);
        p.fields.push_back({text(bytes, entry + QV_FIELD(ProfileEntry, name)),
                            static_cast<int32_t>(u32(bytes, entry + offsetof(ProfileEntry, value)))});
    }
    p.record = bytes.substr(at, head + count * sizeof(ProfileEntry));
    return p;
}

#undef QV_FIELD

} // namespace

std::optional<Profile> findProfile(const std::string& bytes) {
    // The explicit length makes the whole array the search key, zero bytes included.
    const std::string magic(quorvel::kProfileMagic, sizeof quorvel::kProfileMagic);
    size_t at = bytes.find(magic);
    if (at == std::string::npos) return std::nullopt;
    Profile p;
    p.at = at;
    need(bytes, at, offsetof(ProfileRecord, width) + sizeof(uint32_t));
    p.version = u32(bytes, at + offsetof(ProfileRecord, version));
    p.width = u32(bytes, at + offsetof(ProfileRecord, width));
    static_assert(offsetof(ProfileRecord, width) == offsetof(ProfileRecordFormat1, width),
                  "every format begins with magic, version and width");
    if (p.version == 1) return format1(bytes, at, p);
    if (p.version == quorvel::kProfileVersion) return format2(bytes, at, p);
    throw ProfileError("the profile record has format " + std::to_string(p.version) + ", unknown here");
}

std::optional<Profile> readProfileFile(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) throw ProfileError(path, "cannot be read");
    std::string bytes;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    // Zero from fread means either end of file or an error. ferror tells them apart and must be
    // asked before fclose.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) throw ProfileError(path, "cannot be read");
    try {
        return findProfile(bytes);
    } catch (const ProfileError& e) {
        // Uses reason() rather than what(), so the path is put in front just once.
        throw ProfileError(path, e.reason());
    }
}

Profile thisProfile() {
    static constexpr ProfileRecord mine = quorvel::thisProfileRecord();
    // The optional is dereferenced untested, which relies on the record holding the magic.
    return *findProfile(std::string(reinterpret_cast<const char*>(&mine), sizeof mine));
}

} // namespace face
