/*
** Writes one file per profile-record format, each record laid out by its
** definition (core/profile.h, face/profile_reader.h) between bytes of no
** meaning, and prints on standard output, as JSON, what each file says:
** the Python reader's test reads the files and compares.  The face's own
** reader must read the same back, or this exits with 1.
**
**   profile_samples FOLDER
*/
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "profile_reader.h"

namespace {

std::string bytesOf(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

/* Bytes that hold no magic, around the record, as a file's other contents. */
std::string filler(size_t n, char seed) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(seed + static_cast<char>(i % 7));
    return s;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Sample {
    std::string file;
    std::string bytes;
    face::Profile wrote;
};

/* This build's own record, as every deliverable of it carries it. */
Sample format2() {
    static constexpr quorvel::ProfileRecord record = quorvel::thisProfileRecord();
    Sample s{"format2.bin", filler(333, 'a') + bytesOf(&record, sizeof record) + filler(40, 'A'), {}};
    s.wrote.version = record.version;
    s.wrote.width = record.width;
    s.wrote.profile = record.profile;
    s.wrote.release = record.release;
    s.wrote.positions = record.positions;
    s.wrote.layer = record.layer;
    for (uint32_t i = 0; i < record.count; ++i) s.wrote.fields.push_back({record.entries[i].name, record.entries[i].value});
    return s;
}

/* A record of the former format: a 32-bit file of the 2.83 profile, every
** value its own, so that a reader taking them in another order is seen. */
Sample format1() {
    face::ProfileRecordFormat1 head{};
    memcpy(head.magic, quorvel::kProfileMagic, sizeof head.magic);
    head.version = 1;
    head.width = 32;
    strcpy(head.profile, "2.83");
    head.count = static_cast<uint32_t>(face::kFormat1FieldCount);
    Sample s{"format1.bin", filler(200, 'k') + bytesOf(&head, sizeof head), {}};
    s.wrote.version = 1;
    s.wrote.width = 32;
    s.wrote.profile = "2.83";
    s.wrote.release = "2.83";
    s.wrote.positions = "mvert";
    for (size_t i = 0; i < face::kFormat1FieldCount; ++i) {
        int32_t value = static_cast<int32_t>(1000 + 8 * i);
        s.bytes += bytesOf(&value, sizeof value);
        s.wrote.fields.push_back({face::kFormat1Fields[i], value});
    }
    s.wrote.fields.push_back({"ID.name size", face::kFormat1IdNameSize});
    s.bytes += filler(16, 'K');
    return s;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: profile_samples FOLDER\n");
        return 2;
    }
    const std::vector<Sample> samples = {format1(), format2()};
    std::string json = "[";
    for (const Sample& s : samples) {
        std::string path = std::string(argv[1]) + "/" + s.file;
        FILE* f = fopen(path.c_str(), "wb");
        if (!f || fwrite(s.bytes.data(), 1, s.bytes.size(), f) != s.bytes.size() || fclose(f) != 0) {
            fprintf(stderr, "%s: cannot be written\n", path.c_str());
            return 2;
        }
        std::optional<face::Profile> read = face::findProfile(s.bytes);
        if (!read || *read != s.wrote) {
            fprintf(stderr, "%s: the face reads another record than was written\n", path.c_str());
            return 1;
        }
        const face::Profile& p = s.wrote;
        json += std::string(json.size() > 1 ? ", " : "") + "{\"file\": " + quoted(s.file) +
                ", \"version\": " + std::to_string(p.version) + ", \"bits\": " + std::to_string(p.width) +
                ", \"name\": " + quoted(p.profile) + ", \"release\": " + quoted(p.release) +
                ", \"positions\": " + quoted(p.positions) + ", \"layer\": " + quoted(p.layer) + ", \"offsets\": {";
        for (size_t i = 0; i < p.fields.size(); ++i)
            json += (i ? ", " : "") + quoted(p.fields[i].name) + ": " + std::to_string(p.fields[i].value);
        json += "}}";
    }
    printf("%s]\n", json.c_str());
    return 0;
}
