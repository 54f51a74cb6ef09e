/*
** Output files that appear whole or not at all, and never in place of
** something the user did not name.
**
** Every output is written first where nothing sees it and committed only
** when the whole run has succeeded.  Where it lands depends on what its
** path leads to, all symbolic links followed:
**
**   nothing yet, or a regular file: staged in an unnamed file (O_TMPFILE)
**     in the same directory, which leaves nothing whatever ends the
**     process, linked under a hidden temporary name at commit and renamed
**     over it (a hidden temporary name from the start where the file
**     system has no unnamed files; an existing file keeps its mode and,
**     where the system lets us, its owner);
**   a FIFO or a device, or anything under /dev or /proc (/dev/stdout, say):
**     staged in an unnamed temporary file and written into the path itself
**     at commit, which is the first time it is opened, so that a FIFO's
**     reader does not hold up the run;
**   this process's own standard output or error: the same, written to
**     that descriptor;
**   the null device: nothing is kept at all.
**
** A socket, a directory, a folder that does not exist or cannot be
** written, and a loop of links are refused before any work.
*/
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "objfile.h"

namespace transfer {

struct OutputTarget {
    enum Kind { file, inPlace, ownStream, discard };
    Kind kind = file;
    std::string named; /* as the user named it; every message uses it */
    std::string path;  /* file: the final target; inPlace: the path to open */
    bool exists = false;
    struct stat st {};  /* the final target's, when it exists */
    int streamFd = -1;  /* ownStream: 1 or 2 */

    /* Whether both land on the same file (never for the null device). */
    bool sameAs(const OutputTarget& other) const;
    /* Whether it lands on this existing file. */
    bool isFile(const struct stat& other) const;
};

/* Failure names the path when it cannot be an output. */
OutputTarget resolveOutput(const std::string& path);

class Staged : public ByteSink {
public:
    /* Creates the place that holds the output until commit; Failure names
    ** the path when it cannot.  Needs catchInterrupts() first. */
    explicit Staged(const OutputTarget& target);
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    const OutputTarget& target() const { return target_; }
    const std::string& path() const { return target_.named; }

    void write(const char* data, size_t size) override;
    void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
    /* The descriptor under the buffer, for a report written to it directly. */
    int fd();
    /* Writes out what is buffered; a file with a name is closed, so that
    ** many outputs do not hold many descriptors. */
    void finish();

    /* Commits them all, in order: first those written in place (each may
    ** wait for a FIFO's reader), then, with the interrupts held off, the
    ** renames. */
    static void commitAll(const std::vector<Staged*>& outputs);

private:
    void flush();
    void copyInPlace();
    std::vector<char> tempPattern() const;
    void linkUnnamed();

    OutputTarget target_;
    std::string temp_; /* the hidden name beside the target, while it exists */
    size_t place_ = 0; /* of temp_ among the names the interrupt handler removes */
    int fd_ = -1;
    bool unnamed_ = false; /* an O_TMPFILE file, linked only at commit */
    std::vector<char> buffer_;
    size_t used_ = 0;
};

/* Runs fn with file descriptor 1 sent to fd: the library prints its report
** with printf and never flushes, so the C stream is flushed on both sides.
** Failure names `named` when the report could not be written. */
void withStdoutTo(int fd, const std::string& named, const std::function<void()>& fn);

} // namespace transfer
