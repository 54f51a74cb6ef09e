/*
** What an interrupted run leaves behind: nothing.  SIGINT, SIGTERM, SIGHUP
** and SIGPIPE remove every temporary file still named in the list below and
** then end the process by the same signal, so that a shell sees 130, 143,
** 129 or 141 as from any other program.  A signal that the tool was started
** with ignored (nohup) stays ignored.
**
** The handler may not allocate or lock, so the names live in a fixed array
** of C strings, allocated before they are put in, and the array is only
** changed with these signals held off.  Every other thread of the tool holds
** them off for good (quietThread), so the handler only ever runs on the main
** thread, never beside a change to the array.
*/
#pragma once

#include <signal.h>

#include <string>
#include <thread>
#include <utility>

namespace transfer {

/* Installs the handlers, with room for `capacity` names at once.  Once per
** process, before the first name is kept. */
void catchInterrupts(size_t capacity);

/* Holds the four signals off on this thread while it lives; one that comes
** meanwhile is handled when it ends. */
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t saved_;
};

/* Keeps a temporary file's name for the handler; returns its place.  Call
** with the signals held, in the same breath as the file is created, so that
** no signal falls between the two. */
size_t keepName(const std::string& name);
/* Drops it again, also with the signals held, after the file is renamed
** away or removed. */
void dropName(size_t place);

/* A directory the run made, removed by the handler too (after the files
** in it, and only if that leaves it empty).  One at most. */
void keepDirectory(const std::string& path);
void dropDirectory();

/* A thread that never runs the handler. */
template <typename F> std::thread quietThread(F&& fn) {
    HeldSignals held;
    return std::thread(std::forward<F>(fn));
}

} // namespace transfer
