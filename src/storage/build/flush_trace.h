// A timeline of one flush build for finding its critical path: named spans (a part, a round,
// a wait) are summed per name and printed to stderr when the build ends. Off unless asked for,
// and then a span costs nothing but a branch.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace korvel::flush {

class FlushTrace {
public:
    // `what` names the build in the printed lines.
    FlushTrace(bool on, std::string what);
    // Prints one line per span name: count, summed time, first start and last end (ms from
    // the build's start), in order of first start.
    ~FlushTrace();
    FlushTrace(const FlushTrace&) = delete;
    FlushTrace& operator=(const FlushTrace&) = delete;

    // Adds the time from its making to its end to `name`. Thread-safe; `name` must outlive it.
    class Span {
    public:
        Span(const FlushTrace& trace, const char* name);
        ~Span();
        Span(const Span&) = delete;
        Span& operator=(const Span&) = delete;

    private:
        const FlushTrace* trace_;
        const char* name_;
        std::chrono::steady_clock::time_point start_;
    };
    Span span(const char* name) const { return Span(*this, name); }

private:
    struct Total {
        uint64_t count = 0;
        double sum_ms = 0, first_ms = 0, last_ms = 0;
    };
    void add(const char* name, std::chrono::steady_clock::time_point start,
             std::chrono::steady_clock::time_point end) const;

    bool on_;
    std::string what_;
    std::chrono::steady_clock::time_point origin_;
    mutable std::mutex mu_;
    mutable std::map<std::string, Total> totals_;
};

}  // namespace korvel::flush
