/*
** A regular file read whole, for the OBJ and glTF readers alike.
*/
#ifndef QUORVEL_TRANSFER_WHOLEFILE_H
#define QUORVEL_TRANSFER_WHOLEFILE_H

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "failure.h"
#include "memory.h"

namespace transfer {

/* The bytes of the regular file at path; anything else (a FIFO, a device, a
** folder) is refused, and messages begin with `named`.  O_NONBLOCK so that
** a FIFO is refused at once instead of holding the run up until a writer
** comes; a regular file reads as usual.  One allocation of the file's size,
** and a file that grows meanwhile is read to its end all the same. */
inline std::string readWholeFile(const std::string& path, const std::string& named) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw Failure(named + ": cannot open: " + strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw Failure(named + ": not a regular file");
    }
    /* The memory check comes before the bytes: a file that cannot be held
    ** together with what is read out of it (about as much again) is
    ** refused with the figure rather than by the allocator or the kernel. */
    checkRoomFor(2 * static_cast<uint64_t>(st.st_size), named + ": a file of " + byteText(uint64_t(st.st_size)),
                 [&] { close(fd); });
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t have = 0;
    for (;;) {
        if (have == bytes.size()) bytes.resize(bytes.size() + (1 << 16));
        ssize_t got = ::read(fd, &bytes[have], bytes.size() - have);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            throw Failure(named + ": cannot read: " + strerror(e));
        }
        have += static_cast<size_t>(got);
    }
    close(fd);
    bytes.resize(have);
    return bytes;
}

} // namespace transfer

#endif
