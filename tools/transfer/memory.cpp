/*
 * Estimates the most memory this process may hold and refuses work that would go past it.
 * memoryRoom starts from no limit at all and lowers the figure with each source that can be read,
 * keeping the words that name the tightest one. checkRoomFor sets that figure against what is
 * resident now and throws a Failure built from both. A source that cannot be read leaves the
 * figure as it was.
 */
#include "memory.h"

#include "failure.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

namespace transfer {
namespace {

/* A "Name:  123 kB" field of a /proc file, in bytes; 0 when absent. */
uint64_t procField(const char* file, const char* name) {
    std::ifstream in(file);
    std::string line;
    size_t n = strlen(name);
    // The colon test keeps a name from matching a longer field that merely starts with it.
    // strtoull skips the padding and stops before "kB".
    while (std::getline(in, line))
        if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':')
            return strtoull(line.c_str() + n + 1, nullptr, 10) * 1024;
    return 0;
}

/* The number in a cgroup file; none for "max" or the v1 "unlimited", a
** figure near 2^63. */
bool limitIn(const std::string& file, uint64_t& out) {
    std::ifstream in(file);
    std::string text;
    // A file that does not exist fails here too, so a level without a limit file counts as
    // unlimited.
    if (!(in >> text) || text == "max") return false;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 10);
    if (*end != '\0' || v >= (1ull << 60)) return false;
    out = v;
    return true;
}

/* The tightest limit on the way from this process's cgroup up to the
** root of the mounted hierarchy. */
bool cgroupLimit(uint64_t& out) {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        // A v2 line such as "0::/a/b" has an empty controller list; a v1 line such as
        // "4:cpu,memory:/a" names its own. The added commas make "memory" match as a whole entry
        // only.
        std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        std::string root, file;
        if (controllers.empty()) {
            root = "/sys/fs/cgroup", file = "memory.max";
        } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
            root = "/sys/fs/cgroup/memory", file = "memory.limit_in_bytes";
        } else {
            continue;
        }
        // Every ancestor's limit binds as well: "/a/b" is tried, then "/a", then "/", where the
        // loop ends. out is written only once a limit is found.
        for (;;) {
            uint64_t v = 0;
            if (limitIn(root + (path == "/" ? "" : path) + "/" + file, v) && (!found || v < out)) out = v, found = true;
            if (path.empty() || path == "/") break;
            size_t slash = path.rfind('/');
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
    }
    return found;
}

} // namespace

uint64_t residentBytes() { return procField("/proc/self/status", "VmRSS"); }

MemoryRoom memoryRoom() {
    MemoryRoom room;
    uint64_t resident = residentBytes();
    if (uint64_t available = procField("/proc/meminfo", "MemAvailable")) {
        room.bytes = available + resident;
        room.limit = "the memory the system has available";
    }
    uint64_t cg;
    if (cgroupLimit(cg) && cg < room.bytes) {
        room.bytes = cg;
        room.limit = "the memory limit of its control group";
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
        // The limit counts mapped pages, resident or not, so the part that is not resident comes
        // off first. With a limit of 8 GB, 3 GB mapped and 1 GB resident, the room is 6 GB, which
        // leaves 5 GB to add.
        uint64_t mappedElsewhere = procField("/proc/self/status", "VmSize") - resident;
        uint64_t as = rl.rlim_cur > mappedElsewhere ? rl.rlim_cur - mappedElsewhere : 0;
        if (as < room.bytes) {
            room.bytes = as;
            room.limit = "its address-space limit (ulimit -v)";
        }
    }
    return room;
}

std::string byteText(uint64_t bytes) {
    char buf[32];
    if (bytes >= 1000000000ull) snprintf(buf, sizeof buf, "%.1f GB", bytes / 1e9);
    else snprintf(buf, sizeof buf, "%.0f MB", bytes / 1e6);
    return buf;
}

} // namespace transfer

namespace transfer {

void checkRoomFor(uint64_t bytes, const std::string& what, const std::function<void()>& before) {
    MemoryRoom room = memoryRoom();
    uint64_t have = residentBytes();
    // UINT64_MAX means that no limit was found. Comparing have first keeps the subtraction from
    // wrapping, and subtracting avoids a sum that could overflow.
    if (room.bytes == UINT64_MAX || (have <= room.bytes && bytes <= room.bytes - have)) return;
    if (before) before();
    throw Failure(what + " needs about " + byteText(have + bytes) + " of memory to be read, but this process may have " +
                  byteText(room.bytes) + ", " + room.limit);
}

} // namespace transfer
