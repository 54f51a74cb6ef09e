/*
** Progress lines on a terminal: a step that has run for a second gets a
** line on standard error, counting its seconds until it ends, so that a
** run of a million vertices is not a silent minute.  Off a terminal there
** are none; a script sees only the summary.
*/
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace transfer {

class Progress {
public:
    explicit Progress(bool enabled);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    /* "reading body.obj", "binding", ...: one step at a time. */
    void begin(const std::string& step);
    void end();
    /* Ends a step that failed: its line, if it had one, is ended for the
    ** message that follows. */
    void cut();

private:
    void watch();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::string step_;
    bool active_ = false, shown_ = false, stop_ = false;
    std::chrono::steady_clock::time_point since_;
    std::thread thread_;
};

} // namespace transfer
