/*
** Output files that appear whole or not at all.  Each is written under a
** hidden temporary name in its own directory and renamed into place only
** when the whole run has succeeded; one that is dropped (an error, an
** exception on the way out) takes its temporary file with it.
*/
#pragma once

#include <functional>
#include <string>

namespace transfer {

class Staged {
public:
    /* Failure names the path when its directory cannot take the file. */
    explicit Staged(std::string path);
    ~Staged();
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    void write(const std::string& bytes);
    /* Renames the file into place. */
    void commit();

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
};

/* Runs fn with file descriptor 1 sent to fd: the library prints its report
** with printf and never flushes, so the C stream is flushed on both sides. */
void withStdoutTo(int fd, const std::function<void()>& fn);

} // namespace transfer
