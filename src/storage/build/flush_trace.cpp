/*
 * Sums timed spans per name and prints them when the trace is destroyed. A span holds a pointer to
 * its trace and reports to it from its destructor, so spans must end before the trace does. Totals
 * are updated under the mutex, but printing reads them without it.
 */
#include "storage/build/flush_trace.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "core/stable_sort.h"

namespace korvel::flush {

namespace {
double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}
}  // namespace

FlushTrace::FlushTrace(bool on, std::string what)
    : on_(on), what_(std::move(what)), origin_(std::chrono::steady_clock::now()) {}

FlushTrace::~FlushTrace() {
    if (!on_) return;
    std::vector<std::pair<std::string, Total>> rows(totals_.begin(), totals_.end());
    // The map yields names in order, and the stable sort keeps that order for equal first starts.
    korvel::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first_ms < b.second.first_ms; });
    std::fprintf(stderr, "korvel flush trace: %s, %.1f ms\n", what_.c_str(),
                 ms_between(origin_, std::chrono::steady_clock::now()));
    for (const auto& [name, t] : rows) {
        std::fprintf(stderr, "  %-40s n=%-8llu sum=%9.1f ms  from %8.1f to %8.1f ms\n", name.c_str(),
                     static_cast<unsigned long long>(t.count), t.sum_ms, t.first_ms, t.last_ms);
    }
}

void FlushTrace::add(const char* name, std::chrono::steady_clock::time_point start,
                     std::chrono::steady_clock::time_point end) const {
    std::lock_guard lock(mu_);
    Total& t = totals_[name];
    const double from = ms_between(origin_, start), to = ms_between(origin_, end);
    // first_ms starts at 0, so without the count test no later start could replace it. Overlapping
    // spans 0-10 and 5-15 give sum 20, from 0 to 15.
    if (t.count == 0 || from < t.first_ms) t.first_ms = from;
    t.last_ms = std::max(t.last_ms, to);
    t.sum_ms += to - from;
    ++t.count;
}

FlushTrace::Span::Span(const FlushTrace& trace, const char* name)
    : trace_(trace.on_ ? &trace : nullptr),
      name_(name),
      start_(trace_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}

FlushTrace::Span::~Span() {
    if (trace_) trace_->add(name_, start_, std::chrono::steady_clock::now());
}

}  // namespace korvel::flush
