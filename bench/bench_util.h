// The small preamble every C++ benchmark shares: sequential node ids, failing loudly, timing,
// medians and the machine's load (the machine is shared, so every figure is printed beside it).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/node_id.h"

namespace korvel::bench {

using Clock = std::chrono::steady_clock;

// The name failures are reported under; set once at the top of main.
inline const char*& program() {
    static const char* name = "bench";
    return name;
}

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s: %s failed\n", program(), what);
        std::exit(1);
    }
}

// Node id n, big-endian in the low 8 bytes; `tag` fills the first byte.
inline NodeId node(uint64_t n, uint8_t tag = 0) {
    NodeId id;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    id.bytes[0] = tag;
    return id;
}

inline double ns_since(Clock::time_point t) { return std::chrono::duration<double, std::nano>(Clock::now() - t).count(); }
inline double ms_since(Clock::time_point t) { return ns_since(t) / 1e6; }
inline double ns_per(Clock::time_point t, uint64_t ops) { return ns_since(t) / static_cast<double>(ops); }

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Process CPU time: the machine is shared, and wall time mostly measures the neighbours.
inline double cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// Median over `reps` passes of the CPU nanoseconds `f` takes per input.
template <class T, class F>
double median_cpu_ns_per(const std::vector<T>& inputs, int reps, F&& f) {
    std::vector<double> runs;
    for (int r = 0; r < reps; ++r) {
        double t = cpu_ns();
        for (const auto& s : inputs) f(s);
        runs.push_back((cpu_ns() - t) / static_cast<double>(inputs.size()));
    }
    return median(std::move(runs));
}

// One-minute load average, 0 where it cannot be read.
inline double load_average() {
    double l = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &l) != 1) l = 0;
        std::fclose(f);
    }
    return l;
}

// The number after `--name` on the command line, or `fallback`.
inline uint64_t flag(int argc, char** argv, const char* name, uint64_t fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::strtoull(argv[i + 1], nullptr, 10);
    }
    return fallback;
}

// The string after `--name`, or empty.
inline std::string text_flag(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return {};
}

// Positional numbers (arguments that are not flags or flag values), or `fallback` when none.
inline std::vector<uint64_t> positional(int argc, char** argv, std::vector<uint64_t> fallback) {
    std::vector<uint64_t> out;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0) {
            ++i;
            continue;
        }
        out.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    return out.empty() ? fallback : out;
}

// The process's peak resident memory in MiB (VmHWM). Not getrusage's ru_maxrss: Linux keeps
// that across execve, so a benchmark started by a large driver would report the driver's peak.
inline double peak_rss_mib() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0.0;
    char line[256];
    double kib = 0.0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtod(line + 6, nullptr);
    }
    std::fclose(f);
    return kib / 1024.0;
}

// A line of the full-text corpus files: author, tab, flag, tab, text.
struct CorpusLine {
    std::string_view author, flag, text;
};
// Calls `each` with every line of the corpus at `path` (failing loudly when it cannot be
// opened); `each` returns false to stop. The number of lines read.
template <class Fn>
uint64_t for_each_corpus_line(const std::string& path, Fn&& each) {
    FILE* in = std::fopen(path.c_str(), "r");
    check(in != nullptr, "open the corpus");
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    uint64_t n = 0;
    while ((len = getline(&line, &cap, in)) > 0) {
        std::string_view l(line, static_cast<size_t>(len));
        if (l.back() == '\n') l.remove_suffix(1);
        const size_t t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
        ++n;
        if (!each(CorpusLine{l.substr(0, t1), l.substr(t1 + 1, t2 - t1 - 1), l.substr(t2 + 1)})) break;
    }
    std::free(line);
    std::fclose(in);
    return n;
}

}  // namespace korvel::bench
