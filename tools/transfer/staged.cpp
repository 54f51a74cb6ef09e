#include "staged.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "interrupts.h"
#include "paths.h"

namespace transfer {
namespace {

const size_t kBufferSize = 1 << 20;
const int kMaxLinks = 40;
/* Unnamed files stay open until commit; past this many, the outputs are
** staged under names, which can be closed, so that a run of many shapes
** does not run out of descriptors. */
const int kMaxUnnamed = 64;
int g_unnamed = 0;

mode_t currentUmask() {
    mode_t m = umask(0);
    umask(m);
    return m;
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

/* The kernel's own files: written where they are, never replaced. */
bool underSystemTree(const std::string& abs) { return startsWith(abs, "/dev/") || startsWith(abs, "/proc/"); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isNullDevice(const struct stat& st) {
    struct stat null;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) && st.st_rdev == null.st_rdev;
}

void checkWritableDir(const std::string& named, const std::string& dir) {
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        throw Failure(named + ": cannot write into " + dir + ": " + strerror(errno));
}

/* An existing non-regular file, or one under /dev or /proc: what is there
** decides. */
OutputTarget classifyInPlace(OutputTarget t) {
    t.kind = OutputTarget::inPlace;
    struct stat st;
    if (stat(t.path.c_str(), &st) != 0) {
        if (errno != ENOENT) throw Failure(t.named + ": cannot write: " + strerror(errno));
        checkWritableDir(t.named, dirName(t.path));
        return t;
    }
    t.exists = true;
    t.st = st;
    for (int fd : {1, 2}) {
        struct stat own;
        if (fstat(fd, &own) == 0 && sameFile(own, st)) {
            t.kind = OutputTarget::ownStream;
            t.streamFd = fd;
            return t;
        }
    }
    if (S_ISDIR(st.st_mode)) throw Failure(t.named + ": is a directory; name a file");
    if (S_ISSOCK(st.st_mode)) throw Failure(t.named + ": is a socket; name a file");
    if (isNullDevice(st)) {
        t.kind = OutputTarget::discard;
        return t;
    }
    if (access(t.path.c_str(), W_OK) != 0) throw Failure(t.named + ": cannot write: " + strerror(errno));
    return t;
}

/* A file with no name, in TMPDIR, for an output that is written in place:
** whatever ends the process, it leaves nothing behind. */
int unnamedFile(const std::string& named) {
    const char* env = getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    /* A file system without O_TMPFILE: a name that lives only for an
    ** instant, with no signal let in between. */
    std::string pattern = joinPath(dir, ".quorvel-transfer.XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    HeldSignals held;
    fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) throw Failure(named + ": cannot stage it in " + dir + ": " + strerror(errno));
    unlink(buf.data());
    return fd;
}

void writeAll(int fd, const char* data, size_t size, const std::string& named) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure(named + ": cannot write: " + strerror(n < 0 ? errno : EIO));
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

bool OutputTarget::sameAs(const OutputTarget& other) const {
    if (kind == discard || other.kind == discard) return false;
    if (kind == file && other.kind == file && path == other.path) return true;
    return exists && other.exists && sameFile(st, other.st);
}

bool OutputTarget::isFile(const struct stat& other) const { return kind != discard && exists && sameFile(st, other); }

OutputTarget resolveOutput(const std::string& named) {
    OutputTarget t;
    t.named = named;
    std::string current = named;
    for (int hop = 0;; ++hop) {
        if (hop > kMaxLinks) throw Failure(named + ": too many levels of symbolic links");
        std::string name = baseName(current);
        if (name.empty() || name == "." || name == "..") throw Failure(named + ": names a directory, not a file");
        std::string parent = dirName(current);
        char* real = realpath(parent.c_str(), nullptr);
        if (!real) {
            if (errno == ENOENT || errno == ENOTDIR) throw Failure(named + ": cannot write: no such directory " + parent);
            throw Failure(named + ": cannot write into " + parent + ": " + strerror(errno));
        }
        std::string dir = real;
        free(real);
        t.path = joinPath(dir, name);
        if (underSystemTree(t.path)) return classifyInPlace(t);

        struct stat st;
        if (lstat(t.path.c_str(), &st) != 0) {
            if (errno != ENOENT) throw Failure(named + ": cannot write: " + strerror(errno));
            checkWritableDir(named, dir);
            return t;
        }
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> link(PATH_MAX + 1);
            ssize_t n = readlink(t.path.c_str(), link.data(), link.size());
            if (n < 0 || static_cast<size_t>(n) >= link.size())
                throw Failure(named + ": cannot follow the link " + t.path);
            std::string to(link.data(), static_cast<size_t>(n));
            current = to[0] == '/' ? to : joinPath(dir, to);
            continue;
        }
        if (S_ISDIR(st.st_mode)) throw Failure(named + ": is a directory; name a file");
        if (S_ISSOCK(st.st_mode)) throw Failure(named + ": is a socket; name a file");
        if (!S_ISREG(st.st_mode)) return classifyInPlace(t);
        t.exists = true;
        t.st = st;
        checkWritableDir(named, dir);
        return t;
    }
}

Staged::Staged(const OutputTarget& target) : target_(target) {
    switch (target_.kind) {
    case OutputTarget::discard:
        fd_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd_ < 0) throw Failure(target_.named + ": cannot open /dev/null: " + strerror(errno));
        return;
    case OutputTarget::inPlace:
    case OutputTarget::ownStream:
        fd_ = unnamedFile(target_.named);
        return;
    case OutputTarget::file:
        break;
    }
    /* An unnamed file in the target's folder: whatever ends the process
    ** (SIGKILL, the out-of-memory killer, a crash), it leaves nothing.  It
    ** gets a name only at commit, to be renamed over the target.  Where the
    ** file system has none, ".NAME.XXXXXX" beside the target, which every
    ** handled end of the run removes. */
    if (g_unnamed < kMaxUnnamed) {
        fd_ = open(dirName(target_.path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            unnamed_ = true;
            ++g_unnamed;
        }
    }
    if (fd_ < 0) {
        std::vector<char> buf = tempPattern();
        HeldSignals held;
        fd_ = mkostemp(buf.data(), O_CLOEXEC);
        if (fd_ < 0) throw Failure(target_.named + ": cannot write: " + strerror(errno));
        temp_ = buf.data();
        place_ = keepName(temp_);
    }
    /* mkstemp makes the file private; the output should look like the file
    ** it replaces, or like any other file the user creates. */
    if (target_.exists) {
        /* Another owner's file becomes ours where the system allows no
        ** other; its mode is kept all the same (set after the owner, which
        ** clears set-user-ID bits). */
        if (fchown(fd_, target_.st.st_uid, target_.st.st_gid) != 0) errno = 0;
        fchmod(fd_, target_.st.st_mode & 07777);
    } else {
        fchmod(fd_, 0666 & ~currentUmask());
    }
}

std::vector<char> Staged::tempPattern() const {
    /* ".NAME.XXXXXX" beside the target, cut to fit a file name. */
    std::string name = baseName(target_.path).substr(0, NAME_MAX - 8);
    std::string pattern = joinPath(dirName(target_.path), "." + name + ".XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return buf;
}

/* The unnamed file linked under a hidden name beside the target (signals
** are held by the caller: the name is removed by the interrupt handler). */
void Staged::linkUnnamed() {
    std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0;; ++attempt) {
        std::vector<char> buf = tempPattern();
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(fd_ * 40503 + attempt * 7919);
        for (size_t i = buf.size() - 7; i + 1 < buf.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            buf[i] = kChars[(seed >> 16) % (sizeof kChars - 1)];
        }
        if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, buf.data(), AT_SYMLINK_FOLLOW) == 0) {
            temp_ = buf.data();
            place_ = keepName(temp_);
            break;
        }
        if (errno != EEXIST || attempt > 100) throw Failure(target_.named + ": cannot write: " + strerror(errno));
    }
    unnamed_ = false;
    --g_unnamed;
    close(fd_);
    fd_ = -1;
}

Staged::~Staged() {
    if (unnamed_) --g_unnamed;
    if (fd_ >= 0) close(fd_);
    if (!temp_.empty()) {
        HeldSignals held;
        unlink(temp_.c_str());
        dropName(place_);
    }
}

void Staged::flush() {
    if (used_ == 0) return;
    writeAll(fd_, buffer_.data(), used_, target_.named);
    used_ = 0;
}

void Staged::write(const char* data, size_t size) {
    if (target_.kind == OutputTarget::discard || size == 0) return;
    if (fd_ < 0) throw Failure(target_.named + ": written after it was finished");
    if (used_ + size > kBufferSize) flush();
    if (size >= kBufferSize) {
        writeAll(fd_, data, size, target_.named);
        return;
    }
    if (buffer_.empty()) buffer_.resize(kBufferSize);
    memcpy(buffer_.data() + used_, data, size);
    used_ += size;
}

int Staged::fd() {
    flush();
    return fd_;
}

void Staged::finish() {
    if (fd_ < 0) return;
    flush();
    std::vector<char>().swap(buffer_);
    if (target_.kind != OutputTarget::file || unnamed_) return;
    int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw Failure(target_.named + ": cannot write: " + strerror(errno));
}

void Staged::copyInPlace() {
    int to = target_.streamFd;
    if (target_.kind == OutputTarget::ownStream) {
        fflush(stdout);
        fflush(stderr);
    } else {
        int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
        if (!target_.exists || S_ISREG(target_.st.st_mode)) flags |= O_CREAT | O_TRUNC;
        to = open(target_.path.c_str(), flags, 0666);
        if (to < 0) throw Failure(target_.named + ": cannot open: " + strerror(errno));
    }
    std::vector<char> chunk(kBufferSize);
    try {
        if (lseek(fd_, 0, SEEK_SET) != 0) throw Failure(target_.named + ": cannot read back: " + strerror(errno));
        for (;;) {
            ssize_t n = read(fd_, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Failure(target_.named + ": cannot read back: " + strerror(errno));
            if (n == 0) break;
            writeAll(to, chunk.data(), static_cast<size_t>(n), target_.named);
        }
    } catch (...) {
        if (to != target_.streamFd) close(to);
        throw;
    }
    if (to != target_.streamFd && close(to) != 0) throw Failure(target_.named + ": cannot write: " + strerror(errno));
}

void Staged::commitAll(const std::vector<Staged*>& outputs) {
    for (Staged* s : outputs) {
        s->finish();
        /* The data on the disk before any name leads to it. */
        if (s->unnamed_ && fsync(s->fd_) != 0) throw Failure(s->target_.named + ": cannot write: " + strerror(errno));
    }
    std::vector<std::string> done;
    auto replacedSoFar = [&](const std::string& failed) {
        std::string said = failed;
        if (done.empty()) return said + "; no output was replaced";
        said += "; already replaced:";
        for (size_t i = 0; i < done.size(); ++i) said += (i ? ", " : " ") + done[i];
        return said + "; the others are as they were";
    };
    for (Staged* s : outputs)
        if (s->target_.kind == OutputTarget::inPlace || s->target_.kind == OutputTarget::ownStream) {
            try {
                s->copyInPlace();
            } catch (const Failure& e) {
                throw Failure(replacedSoFar(e.what()));
            }
            done.push_back(s->target_.named);
        }
    HeldSignals held;
    /* Every file gets its name beside its target first, so that what can
    ** fail for want of room or rights fails before any output is replaced;
    ** then the renames, which only a vanished folder stops. */
    for (Staged* s : outputs)
        if (s->target_.kind == OutputTarget::file && s->unnamed_) {
            try {
                s->linkUnnamed();
            } catch (const Failure& e) {
                throw Failure(replacedSoFar(e.what()));
            }
        }
    for (Staged* s : outputs) {
        if (s->target_.kind != OutputTarget::file) continue;
        if (rename(s->temp_.c_str(), s->target_.path.c_str()) != 0)
            throw Failure(replacedSoFar(s->target_.named + ": cannot write: " + strerror(errno)));
        dropName(s->place_);
        s->temp_.clear();
        done.push_back(s->target_.named);
    }
}

void withStdoutTo(int fd, const std::string& named, const std::function<void()>& fn) {
    if (fflush(stdout) != 0) throw Failure(std::string("standard output: cannot write: ") + strerror(errno));
    int saved = dup(1);
    if (saved < 0 || dup2(fd, 1) < 0) throw Failure(std::string("cannot redirect standard output: ") + strerror(errno));
    auto restore = [&] {
        /* The library's printf reports nothing; a write that failed shows
        ** in the stream's error flag. */
        errno = 0;
        bool ok = fflush(stdout) == 0 && !ferror(stdout);
        int e = errno;
        clearerr(stdout);
        dup2(saved, 1);
        close(saved);
        return ok ? 0 : (e ? e : EIO);
    };
    try {
        fn();
    } catch (...) {
        restore();
        throw;
    }
    if (int e = restore()) throw Failure(named + ": cannot write: " + strerror(e));
}

} // namespace transfer
