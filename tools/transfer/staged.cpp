#include "staged.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "failure.h"

namespace transfer {
namespace {

mode_t currentUmask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

} // namespace

Staged::Staged(std::string path) : path_(std::move(path)) {
    size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (name.empty()) throw Failure(path_ + ": names a directory, not a file");
    std::string pattern = dir + "." + name + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fd_ = mkstemp(buf.data());
    if (fd_ < 0) throw Failure(path_ + ": cannot write: " + strerror(errno));
    temp_ = buf.data();
    /* mkstemp makes the file private; the output should look like any
    ** other file the user creates. */
    fchmod(fd_, 0666 & ~currentUmask());
}

Staged::~Staged() {
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) unlink(temp_.c_str());
}

void Staged::write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure(path_ + ": cannot write: " + strerror(errno));
        done += static_cast<size_t>(n);
    }
}

void Staged::commit() {
    if (close(fd_) != 0) {
        fd_ = -1;
        throw Failure(path_ + ": cannot write: " + strerror(errno));
    }
    fd_ = -1;
    if (rename(temp_.c_str(), path_.c_str()) != 0) throw Failure(path_ + ": cannot write: " + strerror(errno));
    temp_.clear();
}

void withStdoutTo(int fd, const std::function<void()>& fn) {
    fflush(stdout);
    int saved = dup(1);
    if (saved < 0 || dup2(fd, 1) < 0) throw Failure(std::string("cannot redirect standard output: ") + strerror(errno));
    try {
        fn();
    } catch (...) {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        throw;
    }
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

} // namespace transfer
