/*
 * Turns the exceptions of thread creation into IoError values, with a per-thread counter that can
 * make starts fail on demand.
 */
#include "core/runtime/threads.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

namespace korvel {
namespace {

thread_local int starts_left = -1;  // -1: no limit

}  // namespace

Result<void, IoError> start_thread(std::vector<std::thread>& into, const char* what,
                              std::function<void()> fn) {
    auto failed = [&](int code) {
        return err(IoError::from_errno(code, std::string("could not start a thread for ") + what));
    };
    if (starts_left == 0) return failed(EAGAIN);
    try {
        // Growing the vector first makes a failed allocation happen before a thread exists;
        // destroying a joinable std::thread would terminate the process.
        into.reserve(into.size() + 1);
        into.emplace_back(std::move(fn));
    } catch (const std::system_error& e) {
        return failed(e.code().value());
    } catch (const std::bad_alloc&) {
        return failed(ENOMEM);
    }
    if (starts_left > 0) --starts_left;
    return {};
}

// hardware_concurrency() may return 0 when the count is unknown.
size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

ScopedThreadStartLimit::ScopedThreadStartLimit(int allowed) { starts_left = allowed; }
ScopedThreadStartLimit::~ScopedThreadStartLimit() { starts_left = -1; }

}  // namespace korvel
