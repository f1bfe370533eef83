// Client.compact and Client.acompact: one leveled compaction pass, its report as a dict.
#pragma once

#include <Python.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "core/cancel.h"

namespace korvel::py {

PyObject* compact(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* acompact(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kCompactDoc[];
extern const char kAcompactDoc[];

// The client's acompact passes. They run on the bridge runtime, not the client's, and use the
// client's session: closing stops each at its next step and waits for all to end, so it must
// come before the session goes. Thread-safe.
class AsyncCompactions {
public:
    AsyncCompactions() = default;
    ~AsyncCompactions() { close(); }
    AsyncCompactions(const AsyncCompactions&) = delete;
    AsyncCompactions& operator=(const AsyncCompactions&) = delete;

    // Counts a pass in, to be stopped through `stop`; false once closing has begun.
    bool enter(const CancelToken& stop);
    // Counts a pass out.
    void leave(const CancelToken& stop);
    // Cancels every pass counted in and waits until none is; later enters are refused.
    void close();

private:
    std::mutex mu_;
    std::condition_variable idle_;
    std::vector<CancelToken> running_;
    bool closed_ = false;
};

}  // namespace korvel::py
