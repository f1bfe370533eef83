// A sharded, weighted in-memory cache with least-recently-used eviction and a high-priority
// pool, an admission filter and an event listener. The RAM tier of the tier cache facility.
//
// Recency is recorded lazily: a hit only sets a flag on its entry under a shared lock, so
// concurrent hits never serialise on one another. The shared lock is striped per thread (a
// writer waits for every stripe to drain), so hits on one shard do not even share a lock word. Eviction, done by inserts under
// the shard's exclusive lock, walks from the cold end; an entry used since it was last looked
// at moves to the high-priority pool instead of leaving (a second chance), and the pool gives
// its coldest entries back to the low-priority list when it outgrows its share of the shard.
// Listeners run after the shard's lock is released, so they may take locks of their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::tier {

enum class Event {
    Evict,    // pushed out for capacity
    Replace,  // overwritten by an insert of the same key
    Remove,   // removed explicitly
};

template <class K, class V, class Hash = std::hash<K>>
class LruCache {
public:
    using Key = K;
    using Value = V;
    struct Settings {
        uint64_t capacity = 1;           // weight units over all shards
        size_t shards = 1;               // the capacity is divided among them
        double high_priority_ratio = 0.9;
        std::function<uint64_t(const K&, const V&)> weigher;
        // Refuses an entry before it is stored (optional).
        std::function<bool(const K&, const V&, uint64_t weight)> admit;
        // Told of every entry that leaves, after the shard's lock is released (optional).
        std::function<void(Event, const K&, const V&)> listener;
    };

    explicit LruCache(Settings s) : settings_(std::move(s)) {
        size_t n = settings_.shards == 0 ? 1 : settings_.shards;
        uint64_t per_shard = settings_.capacity / n;
        if (per_shard == 0) per_shard = 1;
        shards_.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            auto shard = std::make_unique<Shard>();
            shard->capacity = per_shard;
            shard->high_capacity =
                static_cast<uint64_t>(static_cast<double>(per_shard) * settings_.high_priority_ratio);
            shards_.push_back(std::move(shard));
        }
    }
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    // The value of the key (a copy of the stored handle); marks the entry as used.
    std::optional<V> get(const K& key) const { return get_hashed(key, Hash{}(key)); }

    // get() with `hash` = Hash{}(key) computed by the caller, who may keep it with the key. The
    // key may be of any type that compares with K and that Hash hashes as the K it stands for.
    template <class Q = K>
    std::optional<V> get_hashed(const Q& key, size_t hash) const {
        Shard& s = shard_for(hash);
        std::shared_lock lock(s.locks.for_this_thread());
        Entry* found = s.index.find(key, hash);
        if (!found) return std::nullopt;
        Entry& e = *found;
        if (!e.touched.load(std::memory_order_relaxed)) e.touched.store(true, std::memory_order_relaxed);
        return e.value;
    }

    template <class Q = K>
    bool contains(const Q& key) const {
        const size_t hash = Hash{}(key);
        Shard& s = shard_for(hash);
        std::shared_lock lock(s.locks.for_this_thread());
        return s.index.find(key, hash) != nullptr;
    }

    // Stores the entry unless the admission filter refuses it or it outweighs its shard.
    // Returns whether it was stored.
    bool insert(const K& key, V value) { return insert_hashed(key, Hash{}(key), std::move(value)); }

    // insert() with `hash` = Hash{}(key) computed by the caller; a key passed as an rvalue is
    // moved into a new entry.
    bool insert_hashed(const K& key, size_t hash, V value) { return insert_impl(key, hash, std::move(value)); }
    bool insert_hashed(K&& key, size_t hash, V value) { return insert_impl(std::move(key), hash, std::move(value)); }

    // Removes the key; returns whether it was present.
    template <class Q = K>
    bool remove(const Q& key) {
        const size_t hash = Hash{}(key);
        Shard& s = shard_for(hash);
        std::vector<Departure> gone;
        {
            std::unique_lock lock(s.locks);
            Entry* e = s.index.find(key, hash);
            if (!e) return false;
            depart(gone, Event::Remove, *e);
            drop(s, e);
        }
        notify(gone);
        return true;
    }

    // Total weight held, over all shards.
    uint64_t usage() const {
        uint64_t sum = 0;
        for (const auto& s : shards_) sum += s->usage.load(std::memory_order_relaxed);
        return sum;
    }

    size_t shard_count() const { return shards_.size(); }

private:
    template <class KK>
    bool insert_impl(KK&& key, size_t hash, V value) {
        const uint64_t w = settings_.weigher ? settings_.weigher(key, value) : 1;
        if (settings_.admit && !settings_.admit(key, value, w)) return false;
        Shard& s = shard_for(hash);
        if (w > s.capacity) return false;
        std::vector<Departure> gone;
        {
            std::unique_lock lock(s.locks);
            Entry* e = s.index.find(key, hash);
            if (e) {
                // A replaced entry keeps its place in the index and starts again as new.
                depart(gone, Event::Replace, *e);
                unlink(e->high ? s.high : s.low, e);
                s.usage.fetch_sub(e->weight, std::memory_order_relaxed);
                e->high = false;
                e->touched.store(false, std::memory_order_relaxed);
            } else {
                e = new Entry(std::forward<KK>(key), hash);
                s.index.add(e);
            }
            e->value = std::move(value);
            e->weight = w;
            link_front(s.low, e);
            s.usage.fetch_add(w, std::memory_order_relaxed);
            evict(s, gone);
        }
        notify(gone);
        return true;
    }

    struct Entry {
        template <class KK>
        Entry(KK&& k, size_t h) : key(std::forward<KK>(k)), hash(h) {}
        const K key;
        const size_t hash;  // Hash{}(key): the index and eviction never hash the key again
        V value{};
        uint64_t weight = 0;
        mutable std::atomic<bool> touched{false};
        bool high = false;
        Entry* prev = nullptr;
        Entry* next = nullptr;
    };
    struct List {
        Entry* head = nullptr;  // most recent
        Entry* tail = nullptr;  // coldest
        uint64_t weight = 0;
    };
    // Reader counts striped over threads, and one writer at a time: a reader announces itself
    // on its stripe and backs off while a writer is in; the writer bars new readers, then
    // waits for the stripes to drain. An insert thus reads sixteen counters instead of
    // locking and unlocking sixteen reader-writer locks, which cost as much as the rest of a
    // cold page's insert.
    class StripedLock {
    public:
        class alignas(64) Stripe {
        public:
            void lock_shared() { owner_->enter(readers_); }
            void unlock_shared() { readers_.fetch_sub(1, std::memory_order_release); }

        private:
            friend class StripedLock;
            StripedLock* owner_ = nullptr;
            std::atomic<uint32_t> readers_{0};
        };
        StripedLock() {
            for (auto& s : stripes_) s.owner_ = this;
        }
        Stripe& for_this_thread() {
            static std::atomic<size_t> next{0};
            thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
            return stripes_[mine % kStripes];
        }
        void lock() {
            writer_mu_.lock();
            // Sequentially consistent with the readers' announce-then-check, so that either a
            // reader sees the flag or this sees its count.
            writer_.store(true, std::memory_order_seq_cst);
            for (auto& s : stripes_)
                while (s.readers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
        }
        void unlock() {
            writer_.store(false, std::memory_order_release);
            writer_mu_.unlock();
        }

    private:
        void enter(std::atomic<uint32_t>& readers) {
            for (;;) {
                readers.fetch_add(1, std::memory_order_seq_cst);
                if (!writer_.load(std::memory_order_seq_cst)) return;
                readers.fetch_sub(1, std::memory_order_release);
                std::lock_guard wait(writer_mu_);  // held by the writer until it is done
            }
        }

        static constexpr size_t kStripes = 16;
        std::array<Stripe, kStripes> stripes_;
        std::atomic<bool> writer_{false};
        std::mutex writer_mu_;
    };
    // A shard's entries by key: open addressing over (hash, entry) slots, probed linearly and
    // kept at most half full. A key that is not there costs one look at one or two cache lines
    // of slots, where a chained map would follow a node or two through memory; on a cold read
    // that look is made for every page before it is loaded.
    class Index {
    public:
        Index() : slots_(kMinSlots) {}
        ~Index() {
            for (const Slot& s : slots_) delete s.entry;
        }
        Index(const Index&) = delete;
        Index& operator=(const Index&) = delete;

        template <class Q>
        Entry* find(const Q& key, size_t hash) const {
            const size_t mask = slots_.size() - 1;
            for (size_t i = home(hash, mask);; i = (i + 1) & mask) {
                const Slot& s = slots_[i];
                if (!s.entry) return nullptr;
                if (s.hash == hash && s.entry->key == key) return s.entry;
            }
        }
        // Adds an entry whose key is not held; the index owns it from here on.
        void add(Entry* e) {
            if ((count_ + 1) * 2 > slots_.size()) grow();
            place(slots_, e);
            ++count_;
        }
        // Takes the entry out (it must be held) and frees it.
        void erase(Entry* e) {
            const size_t mask = slots_.size() - 1;
            size_t i = home(e->hash, mask);
            while (slots_[i].entry != e) i = (i + 1) & mask;
            // Shifts back the entries after the hole that may not stay behind it, so that every
            // probe still runs from its home to its entry without meeting an empty slot.
            for (size_t j = (i + 1) & mask; slots_[j].entry; j = (j + 1) & mask) {
                const size_t h = home(slots_[j].hash, mask);
                const bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
                if (stays) continue;
                slots_[i] = slots_[j];
                i = j;
            }
            slots_[i] = Slot{};
            --count_;
            delete e;
        }

    private:
        static constexpr size_t kMinSlots = 64;
        struct Slot {
            size_t hash = 0;
            Entry* entry = nullptr;
        };
        // The slot a hash starts from: its own mix of the bits, since the shard was chosen by
        // the hash's bits too.
        static size_t home(size_t hash, size_t mask) {
            uint64_t h = static_cast<uint64_t>(hash);
            h ^= h >> 31;
            h *= 0xBF58476D1CE4E5B9ull;
            h ^= h >> 29;
            return static_cast<size_t>(h) & mask;
        }
        static void place(std::vector<Slot>& slots, Entry* e) {
            const size_t mask = slots.size() - 1;
            size_t i = home(e->hash, mask);
            while (slots[i].entry) i = (i + 1) & mask;
            slots[i] = Slot{e->hash, e};
        }
        void grow() {
            std::vector<Slot> bigger(slots_.size() * 2);
            for (const Slot& s : slots_)
                if (s.entry) place(bigger, s.entry);
            slots_.swap(bigger);
        }

        std::vector<Slot> slots_;
        size_t count_ = 0;
    };
    struct Shard {
        mutable StripedLock locks;
        Index index;
        List low, high;
        uint64_t capacity = 1;
        uint64_t high_capacity = 0;
        std::atomic<uint64_t> usage{0};
    };
    struct Departure {
        Event event;
        K key;
        V value;
    };
    Shard& shard_for(size_t hash) const {
        if (shards_.size() == 1) return *shards_[0];
        uint64_t h = static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ull;
        return *shards_[(h >> 32) % shards_.size()];
    }

    static void link_front(List& l, Entry* e) {
        e->prev = nullptr;
        e->next = l.head;
        if (l.head) l.head->prev = e;
        l.head = e;
        if (!l.tail) l.tail = e;
        l.weight += e->weight;
    }
    static void unlink(List& l, Entry* e) {
        if (e->prev) e->prev->next = e->next;
        else l.head = e->next;
        if (e->next) e->next->prev = e->prev;
        else l.tail = e->prev;
        e->prev = e->next = nullptr;
        l.weight -= e->weight;
    }

    static void drop(Shard& s, Entry* e) {
        unlink(e->high ? s.high : s.low, e);
        s.usage.fetch_sub(e->weight, std::memory_order_relaxed);
        s.index.erase(e);
    }

    // Called with the exclusive lock held after an insert.
    void evict(Shard& s, std::vector<Departure>& gone) {
        while (s.usage.load(std::memory_order_relaxed) > s.capacity) {
            List& from = s.low.tail ? s.low : s.high;
            Entry* victim = from.tail;
            if (!victim) break;
            if (victim->touched.load(std::memory_order_relaxed)) {
                victim->touched.store(false, std::memory_order_relaxed);
                unlink(from, victim);
                victim->high = true;
                link_front(s.high, victim);
                while (s.high.weight > s.high_capacity && s.high.tail && s.high.tail != victim) {
                    Entry* cold = s.high.tail;
                    unlink(s.high, cold);
                    cold->high = false;
                    link_front(s.low, cold);
                }
                continue;
            }
            depart(gone, Event::Evict, *victim);
            drop(s, victim);
        }
    }

    // Records a leaving entry for the listener; with none, nothing is copied (the value is
    // then released with the entry, under the shard's lock).
    void depart(std::vector<Departure>& gone, Event event, Entry& e) const {
        if (settings_.listener) gone.push_back({event, e.key, std::move(e.value)});
    }

    void notify(std::vector<Departure>& gone) {
        if (!settings_.listener) return;
        for (auto& d : gone) settings_.listener(d.event, d.key, d.value);
    }

    Settings settings_;
    std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace korvel::tier
