// The tier cache: a RAM tier (LruCache) over byte values, optionally backed by a disk tier
// (DiskEngine), with single-flight get-or-fetch: concurrent misses of one key run one load.
// Loaded values go to the RAM tier and the disk tier together; a value found on disk is
// brought back into RAM. Failed loads are handed to every waiter and never stored. Keys are
// SharedKeys: callers pass borrowed ones (a SharedKey converts), and the RAM tier shares the
// text of the key it stores with whoever made it.
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/shared_bytes.h"
#include "storage/cache/tier/disk_engine.h"
#include "storage/cache/tier/lru_cache.h"
#include "storage/cache/tier/shared_key.h"
#include "storage/cache/tier/tier_error.h"

namespace korvel::tier {

template <class LoadError>
class HybridCache {
public:
    using Err = Error<LoadError>;
    using Key = SharedKey::Ref;
    using Ram = LruCache<SharedKey, SharedBytes, SharedKey::Hash>;

    struct Settings {
        std::string name;
        uint64_t ram_capacity = 1;
        size_t ram_shards = 1;
        // Refuses an entry of the RAM tier (key, value, weight); optional.
        std::function<bool(const SharedKey&, const SharedBytes&, uint64_t)> ram_admit;
        std::optional<DiskSettings> disk;  // none: memory only
    };

    // Builds the cache; with a disk tier, recovers what the directory holds.
    static Result<std::shared_ptr<HybridCache>, Err> open(Settings s) {
        std::unique_ptr<DiskEngine> disk;
        if (s.disk) {
            auto opened = DiskEngine::open(*s.disk);
            if (!opened.ok()) return err(Err{ErrorKind::Disk, opened.error().display(), nullptr});
            disk = std::move(opened).value();
        }
        return std::shared_ptr<HybridCache>(new HybridCache(std::move(s), std::move(disk)));
    }

    const std::string& name() const { return name_; }

    // The value if the RAM tier holds it.
    std::optional<SharedBytes> peek(Key key) const { return ram_.get_hashed(key, key.hash()); }

    // The value from the RAM tier or the disk tier, without loading.
    std::optional<SharedBytes> get(Key key) {
        if (auto v = ram_.get_hashed(key, key.hash())) return v;
        if (!disk_) return std::nullopt;
        auto bytes = disk_->get(key.view());
        if (!bytes) return std::nullopt;
        SharedBytes v(std::move(*bytes));
        ram_.insert_hashed(SharedKey(key), key.hash(), v);
        return v;
    }

    // The value of the key, loaded by `loader` (() -> Result<SharedBytes, LoadError>) when no
    // tier has it. Concurrent callers of one key share the first caller's load.
    template <class Loader>
    Result<SharedBytes, Err> get_or_fetch(Key key, Loader&& loader) {
        if (auto v = peek(key)) return std::move(*v);
        return fetch_missing(key, loader);
    }

    // get_or_fetch() for a key the caller has just looked for in the RAM tier and not found:
    // the RAM tier is looked at once more only after this caller has registered its load,
    // which is when a load finished in between would show.
    template <class Loader>
    Result<SharedBytes, Err> fetch_missing(Key key, Loader&& loader) {
        const size_t hash = key.hash();
        Stripe& stripe = stripes_[hash % stripes_.size()];
        std::shared_ptr<Flight> flight;
        {
            std::lock_guard lock(stripe.mu);
            auto it = stripe.find(key.view(), hash);
            if (it == stripe.pending.end()) {
                stripe.pending.push_back(Pending{hash, key.view(), nullptr});
            } else {
                // The first waiter makes the place where the leader leaves its answer.
                if (!it->flight) it->flight = std::make_shared<Flight>();
                flight = it->flight;
            }
        }
        if (flight) {
            std::unique_lock lock(flight->mu);
            flight->cv.wait(lock, [&] { return flight->done; });
            if (flight->value) return *flight->value;
            if (flight->error) return err(*flight->error);
            return err(Err{ErrorKind::NoResult, {}, nullptr});
        }
        Result<SharedBytes, Err> out = lead(key, loader);
        {
            // Waiters arrive only while the entry is listed, so after this none can.
            std::lock_guard lock(stripe.mu);
            auto it = stripe.find(key.view(), hash);
            if (it != stripe.pending.end()) {  // always: only the leader takes its entry out
                flight = std::move(it->flight);
                if (it + 1 != stripe.pending.end()) *it = std::move(stripe.pending.back());
                stripe.pending.pop_back();
            }
        }
        if (flight) {
            {
                std::lock_guard lock(flight->mu);
                if (out.ok()) flight->value = out.value();
                else flight->error = out.error();
                flight->done = true;
            }
            flight->cv.notify_all();
        }
        return out;
    }

    // Inserts into the RAM tier and, when present, the disk tier.
    void insert(Key key, SharedBytes value) {
        if (disk_) disk_->insert(key.view(), value.view());
        ram_.insert_hashed(SharedKey(key), key.hash(), std::move(value));
    }

    // Removes the key from both tiers.
    void remove(Key key) {
        ram_.remove(key);
        if (disk_) disk_->remove(key.view());
    }

    uint64_t ram_usage() const { return ram_.usage(); }
    size_t ram_shards() const { return ram_.shard_count(); }
    DiskEngine* disk() const { return disk_.get(); }

private:
    struct Flight {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<SharedBytes> value;
        std::optional<Err> error;
    };
    // A load in progress: its key (the leader's text, alive while listed) and, once another
    // caller waits for it, where the answer goes.
    struct Pending {
        size_t hash;
        std::string_view key;
        std::shared_ptr<Flight> flight;
    };
    struct Stripe {
        std::mutex mu;
        std::vector<Pending> pending;  // few: one per load in flight on this stripe
        typename std::vector<Pending>::iterator find(std::string_view key, size_t hash) {
            return std::find_if(pending.begin(), pending.end(),
                                [&](const Pending& p) { return p.hash == hash && p.key == key; });
        }
    };

    HybridCache(Settings s, std::unique_ptr<DiskEngine> disk)
        : name_(std::move(s.name)), ram_(ram_settings(s)), disk_(std::move(disk)) {}

    static typename Ram::Settings ram_settings(const Settings& s) {
        typename Ram::Settings r;
        r.capacity = s.ram_capacity;
        r.shards = s.ram_shards;
        r.weigher = [](const SharedKey& k, const SharedBytes& v) {
            uint64_t a = k.size(), b = v.size();
            return a > UINT64_MAX - b ? UINT64_MAX : a + b;
        };
        r.admit = s.ram_admit;
        return r;
    }

    template <class Loader>
    Result<SharedBytes, Err> lead(Key key, Loader& loader) {
        // A load may have finished between the first probe and the registration.
        if (auto v = get(key)) return std::move(*v);
        auto loaded = loader();
        if (!loaded.ok())
            return err(Err{ErrorKind::Load, {}, std::make_shared<const LoadError>(std::move(loaded).error())});
        SharedBytes v = std::move(loaded).value();
        insert(key, v);
        return v;
    }

    std::string name_;
    Ram ram_;
    std::unique_ptr<DiskEngine> disk_;
    std::array<Stripe, 16> stripes_;
};

}  // namespace korvel::tier
