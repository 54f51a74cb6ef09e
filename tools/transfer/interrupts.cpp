/*
 * Removes temporary files and then one directory when SIGINT, SIGTERM, SIGHUP or SIGPIPE ends the
 * process, and lets it die of that same signal. The paths lie in atomic pointers that the handler
 * reads. catchInterrupts makes the slots and has to come before keepName, which throws when it
 * finds no free one. HeldSignals keeps the four signals off the calling thread while it lives.
 */
#include "interrupts.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace transfer {
namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

std::atomic<char*>* g_names = nullptr;
size_t g_capacity = 0;
std::atomic<char*> g_directory{nullptr};

sigset_t theSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    return set;
}

// Makes only calls that are allowed in a signal handler, so no allocation and no locks. The files
// go first, since rmdir removes only an empty directory.
extern "C" void onInterrupt(int sig) {
    for (size_t i = 0; i < g_capacity; ++i) {
        char* name = g_names[i].load(std::memory_order_relaxed);
        if (name) unlink(name);
    }
    if (char* dir = g_directory.load(std::memory_order_relaxed)) rmdir(dir);
    /* Die of the same signal: its default action, no longer held off. */
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
    _exit(128 + sig);
}

} // namespace

void catchInterrupts(size_t capacity) {
    if (g_names) throw std::logic_error("catchInterrupts called twice");
    static_assert(std::atomic<char*>::is_always_lock_free, "the handler reads the names without locks");
    g_names = new std::atomic<char*>[capacity];
    for (size_t i = 0; i < capacity; ++i) g_names[i].store(nullptr);
    g_capacity = capacity;
    for (int s : kSignals) {
        struct sigaction old;
        // A signal that was ignored from the start, as under nohup, stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = onInterrupt;
        sa.sa_mask = theSignals(); /* one at a time */
        sigaction(s, &sa, nullptr);
    }
}

HeldSignals::HeldSignals() {
    sigset_t set = theSignals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
}

HeldSignals::~HeldSignals() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

size_t keepName(const std::string& name) {
    for (size_t i = 0; i < g_capacity; ++i) {
        if (g_names[i].load(std::memory_order_relaxed)) continue;
        char* copy = new char[name.size() + 1];
        memcpy(copy, name.c_str(), name.size() + 1);
        // Stored only once the copy is complete, so the handler never sees half a name.
        g_names[i].store(copy);
        return i;
    }
    throw std::logic_error("more temporary files than catchInterrupts made room for");
}

void keepDirectory(const std::string& path) {
    char* copy = new char[path.size() + 1];
    memcpy(copy, path.c_str(), path.size() + 1);
    HeldSignals held;
    delete[] g_directory.exchange(copy);
}

void dropDirectory() {
    HeldSignals held;
    delete[] g_directory.exchange(nullptr);
}

void dropName(size_t place) {
    char* name = g_names[place].exchange(nullptr);
    delete[] name;
}

} // namespace transfer
