/*
** The tool's own work spread over a few threads: reading the meshes, laying
** out the host records (a gigabyte and more of fresh pages at a million
** vertices, which the kernel hands out faster to several threads at once),
** drawing the preview.  The library itself is only ever called from the
** main thread, as the host calls it.
*/
#pragma once

#include <stddef.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "interrupts.h"

namespace transfer {

/* Calls fn(begin, end) for consecutive parts of [0, n), each of `grain`
** indices at least, on up to `most` threads, the first part on this one.  An
** exception comes back out of the part with the lowest indices that threw,
** after every part has ended. */
template <typename F> void parallelFor(size_t n, size_t most, size_t grain, F&& fn) {
    size_t threads = std::min({n / std::max<size_t>(grain, 1), most,
                               static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()))});
    if (threads <= 1) {
        if (n) fn(size_t(0), n);
        return;
    }
    std::vector<std::exception_ptr> errors(threads);
    auto part = [&](size_t t) {
        try {
            fn(n * t / threads, n * (t + 1) / threads);
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.push_back(quietThread([&part, t] { part(t); }));
    part(0);
    for (std::thread& th : pool) th.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

} // namespace transfer
