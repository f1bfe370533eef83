#include "core/profile.h"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/env.h"

namespace korvel {
namespace profile {
namespace {

constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();
constexpr u128 kMaxNanos = ~u128{0};
// Shards per name; threads are spread over them so concurrent recordings rarely meet.
constexpr size_t kShards = 16;

struct alignas(64) Shard {
    std::mutex mu;
    uint64_t count = 0;
    u128 total = 0;
};

struct Entry {
    explicit Entry(std::string_view n) : name(n) {}
    const std::string name;
    Shard shards[kShards];
};

void add_saturating(Totals& t, uint64_t count, u128 nanos) {
    t.count = count > kMaxCount - t.count ? kMaxCount : t.count + count;
    t.total_nanos = nanos > kMaxNanos - t.total_nanos ? kMaxNanos : t.total_nanos + nanos;
}

// Entries are created once and never freed, so their pointers may be cached per thread.
class Registry {
public:
    Entry* find_or_insert(std::string_view name) {
        {
            std::shared_lock lock(mu_);
            auto it = map_.find(name);
            if (it != map_.end()) return it->second.get();
        }
        std::unique_lock lock(mu_);
        auto it = map_.find(name);
        if (it != map_.end()) return it->second.get();
        auto entry = std::make_unique<Entry>(name);
        Entry* raw = entry.get();
        map_.emplace(std::string_view(raw->name), std::move(entry));
        return raw;
    }

    Entry* find(std::string_view name) {
        std::shared_lock lock(mu_);
        auto it = map_.find(name);
        return it == map_.end() ? nullptr : it->second.get();
    }

private:
    std::shared_mutex mu_;
    std::unordered_map<std::string_view, std::unique_ptr<Entry>> map_;
};

Registry& registry() {
    // Never destroyed: threads may still record while the process exits.
    static Registry* r = new Registry;
    return *r;
}

size_t this_thread_shard() {
    static std::atomic<size_t> next{0};
    thread_local size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

// Per-thread memo of name -> entry, keyed by the text's address. A hit is confirmed against
// the entry's own bytes, so a reused address can never count under the wrong name.
Entry* lookup(std::string_view name) {
    struct Memo {
        const char* data;
        size_t size;
        Entry* entry;
    };
    constexpr size_t kMemoCap = 128;
    thread_local std::vector<Memo> memo;
    for (const Memo& m : memo) {
        if (m.data == name.data() && m.size == name.size() && m.entry->name == name) {
            return m.entry;
        }
    }
    Entry* e = registry().find_or_insert(name);
    if (memo.size() < kMemoCap) memo.push_back({name.data(), name.size(), e});
    return e;
}

enum : int { kUnknown = 0, kOff = 1, kOn = 2 };
std::atomic<int> g_switch{kUnknown};

}  // namespace

bool enabled() {
    int s = g_switch.load(std::memory_order_relaxed);
    if (s == kUnknown) {
        // Concurrent first calls may each read the variable; they agree on the answer.
        s = env::switch_on(env::get("KORVEL_PROFILE_DUMP")) ? kOn : kOff;
        g_switch.store(s, std::memory_order_relaxed);
    }
    return s == kOn;
}

void record(std::string_view name, u128 nanos) {
    Shard& shard = lookup(name)->shards[this_thread_shard()];
    std::lock_guard lock(shard.mu);
    if (shard.count != kMaxCount) ++shard.count;
    shard.total = nanos > kMaxNanos - shard.total ? kMaxNanos : shard.total + nanos;
}

std::optional<Totals> read_for_test(std::string_view name) {
    Entry* e = registry().find(name);
    if (e == nullptr) return std::nullopt;
    Totals t;
    for (Shard& s : e->shards) {
        std::lock_guard lock(s.mu);
        add_saturating(t, s.count, s.total);
    }
    return t;
}

void set_for_test(std::string_view name, Totals totals) {
    Entry* e = registry().find_or_insert(name);
    for (size_t i = 0; i < kShards; ++i) {
        std::lock_guard lock(e->shards[i].mu);
        e->shards[i].count = i == 0 ? totals.count : 0;
        e->shards[i].total = i == 0 ? totals.total_nanos : 0;
    }
}

}  // namespace profile

ProfileGuard::ProfileGuard(std::string_view name) : name_(name) {
    if (profile::enabled()) {
        start_ = std::chrono::steady_clock::now();
        active_ = true;
    }
}

ProfileGuard::~ProfileGuard() {
    if (!active_) return;
    auto elapsed = std::chrono::steady_clock::now() - start_;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    profile::record(name_, ns > 0 ? static_cast<profile::u128>(ns) : 0);
}

}  // namespace korvel
