/*
 * Shows a running step's elapsed seconds on standard error from a watcher thread, which exists
 * only when reporting is enabled; a joinable thread_ therefore doubles as the on switch. The
 * caller's thread sets the step's state under mutex_, and the watcher sleeps on wake_ until a step
 * starts or its next redraw is due.
 */
#include "progress.h"

#include <stdio.h>

#include "interrupts.h"

namespace transfer {
namespace {

const auto kQuiet = std::chrono::seconds(1); /* a step shorter than this gets no line */

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

Progress::Progress(bool enabled) {
    if (enabled) thread_ = quietThread([this] { watch(); });
}

Progress::~Progress() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined after the lock is released, since the watcher must retake mutex_ before it can see
    // stop_ and return.
    thread_.join();
}

void Progress::begin(const std::string& step) {
    if (!thread_.joinable()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
    active_ = true;
    shown_ = false;
    since_ = std::chrono::steady_clock::now();
    wake_.notify_all();
}

void Progress::end() {
    if (!thread_.joinable()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ && shown_) fprintf(stderr, "\rquorvel-transfer: %s ... done in %.1f s\n", step_.c_str(), since(since_));
    active_ = false;
}

void Progress::cut() {
    if (!thread_.joinable()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (active_ && shown_) fputs("\n", stderr);
    active_ = false;
}

void Progress::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (!active_) {
            wake_.wait(lock);
            continue;
        }
        auto due = since_ + kQuiet;
        // Redraws land on whole seconds after the start: at 3.4 s elapsed this gives 1 + 3, so the
        // next is due at 4 s.
        if (shown_) due += std::chrono::seconds(static_cast<long>(since(since_)));
        wake_.wait_until(lock, due);
        // The wait may end early, or a new begin() may have moved since_; looping again recomputes
        // the deadline.
        if (stop_ || !active_ || std::chrono::steady_clock::now() < since_ + kQuiet) continue;
        fprintf(stderr, "\rquorvel-transfer: %s ... %.0f s", step_.c_str(), since(since_));
        shown_ = true;
    }
}

} // namespace transfer
