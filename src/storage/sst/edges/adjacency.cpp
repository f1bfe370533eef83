/*
 * Builds the edges of one type and direction into flat arrays and caches the results by key within
 * a byte budget. The rows of each matching table are merged so that one row per (key, partner)
 * pair remains, then split into parallel arrays: a key's position indexes its live count and its
 * range of partners, and a hash index over the keys finds that position. The cache hands out
 * shared pointers to finished, immutable adjacencies, so readers need no lock once they hold one.
 * One mutex guards its tables, and building runs outside that mutex with at most one build per key
 * at a time.
 */
#include "storage/sst/edges/adjacency.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "core/node_id_words.h"
#include "core/profile.h"
#include "core/stable_sort.h"
#include "core/uuid.h"

namespace korvel {

bool AdjacencyKey::operator==(const AdjacencyKey& o) const {
    if (manifest_version != o.manifest_version || direction != o.direction || store_instance != o.store_instance) return false;
    if (namespace_prefix != o.namespace_prefix) {
        // Two present prefixes match by content; an absent one never equals a present one, even an
        // empty one.
        if (!namespace_prefix || !o.namespace_prefix || *namespace_prefix != *o.namespace_prefix) return false;
    }
    return edge_type == o.edge_type;
}

// Hashes the prefix's content, as equality compares it, so equal keys get equal hashes. An absent
// and an empty prefix hash alike, and operator== tells them apart.
size_t AdjacencyCache::Hash::operator()(const AdjacencyKey& k) const {
    std::string buf;
    if (k.namespace_prefix) buf.append(*k.namespace_prefix);
    buf.push_back('\xFF');
    buf.append(reinterpret_cast<const char*>(&k.manifest_version), 8);
    buf.append(k.edge_type);
    buf.push_back('\xFF');
    const uint64_t dir = k.direction;
    buf.append(reinterpret_cast<const char*>(&dir), 8);
    buf.append(reinterpret_cast<const char*>(&k.store_instance), 8);
    return static_cast<size_t>(XXH3_64bits_withSeed(buf.data(), buf.size(), seed));
}

namespace {
// `mask` must be a power of two minus one, which is why every table probed with it grows by
// doubling.
size_t slot_of(const NodeId& key, size_t mask) { return static_cast<size_t>(node_id_slot_hash(key)) & mask; }
}  // namespace

void Adjacency::index_keys() {
    // At least two slots per key, so 9 keys get 32. The table is never full, and a probe for a
    // missing key therefore ends at an empty slot.
    size_t n = 16;
    while (n < keys.size() * 2) n <<= 1;
    slots.assign(n, 0);
    for (size_t i = 0; i < keys.size(); ++i) {
        size_t s = slot_of(keys[i], n - 1);
        while (slots[s] != 0) s = (s + 1) & (n - 1);
        // Slots hold the position plus one, because 0 marks an empty slot.
        slots[s] = static_cast<uint32_t>(i + 1);
    }
}

std::optional<AdjacencyPartners> Adjacency::partners_of(const NodeId& key) const {
    // With no slots the mask below would wrap to the largest size_t and index out of bounds.
    if (keys.empty() || slots.empty()) return std::nullopt;
    const size_t mask = slots.size() - 1;
    for (size_t s = slot_of(key, mask);; s = (s + 1) & mask) {
        const uint32_t v = slots[s];
        if (v == 0) return std::nullopt;
        if (!same_node_id(keys[v - 1], key)) continue;
        // The key's position is v - 1, and its rows run from offsets[v - 1] up to but not
        // including offsets[v]. The closing entry that merge_tables appends makes this hold for
        // the last key too. The range still includes tombstones, and the result carries a pointer
        // to this adjacency, which has to outlive it.
        return AdjacencyPartners{this, offsets[v - 1], offsets[v]};
    }
}

// Writes the live edge count of probes[i] to out[i], so `out` must be at least as long as
// `probes`. An unknown key and a key with nothing but tombstones both give 0. Probes go in groups
// of 16: 40 of them make groups of 16, 16 and 8.
void Adjacency::live_counts(std::span<const NodeId> probes, std::span<uint64_t> out) const {
    if (keys.empty() || slots.empty()) {
        std::fill(out.begin(), out.end(), 0);
        return;
    }
    constexpr size_t kGroup = 16;
    const size_t mask = slots.size() - 1;
    size_t slot[kGroup];
    uint32_t found[kGroup];
    for (size_t base = 0; base < probes.size(); base += kGroup) {
        const size_t n = std::min(kGroup, probes.size() - base);
        // Each stage touches one array for the whole group, so its cache misses overlap.
        for (size_t i = 0; i < n; ++i) {
            slot[i] = slot_of(probes[base + i], mask);
            __builtin_prefetch(&slots[slot[i]]);
        }
        for (size_t i = 0; i < n; ++i) {
            found[i] = slots[slot[i]];
            // An empty slot names no key, and v - 1 would wrap.
            if (found[i] != 0) {
                __builtin_prefetch(&keys[found[i] - 1]);
                __builtin_prefetch(&live[found[i] - 1]);
            }
        }
        for (size_t i = 0; i < n; ++i) {
            uint32_t v = found[i];
            // Collisions continue the probe sequence; the common case found it at once.
            for (size_t s = slot[i]; v != 0 && !same_node_id(keys[v - 1], probes[base + i]);) {
                s = (s + 1) & mask;
                v = slots[s];
            }
            out[base + i] = v == 0 ? 0 : live[v - 1];
        }
    }
}

// Counts capacity rather than size, since that is what the vectors hold on to, and saturates
// instead of wrapping. The cache charges this figure against its budget, so an array added to
// Adjacency has to be added here as well.
uint64_t Adjacency::estimated_bytes(const AdjacencyKey& key) const {
    auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    uint64_t n = 0;
    n = add(n, keys.capacity() * sizeof(NodeId));
    n = add(n, offsets.capacity() * 4);
    n = add(n, live.capacity() * 4);
    n = add(n, ids.capacity() * sizeof(NodeId));
    n = add(n, partners.capacity() * 4);
    n = add(n, lsn_offsets.capacity() * 4);
    n = add(n, wide_lsns.capacity() * 8);
    n = add(n, slots.capacity() * 4);
    n = add(n, edge_type.capacity());
    n = add(n, 280);
    n = add(n, key.edge_type.capacity());
    n = add(n, key.namespace_prefix ? key.namespace_prefix->capacity() : 0);
    return add(n, 192);
}

namespace adjacency {

namespace {

// Replaces each partner id by its ordinal among the distinct partner ids (ascending) and
// returns those ids. A hash table numbers the ids in first-seen order; sorting only the
// distinct ones then renumbers them, so ten million edges cost one pass and a small sort.
std::vector<NodeId> number_partners(const std::vector<const EdgeScanRow*>& merged, std::vector<uint32_t>& ordinals) {
    // For partners C, A, C, B the first pass gives seen = C, A, B and ordinals 0, 1, 0, 2. Sorting
    // gives order = 1, 2, 0 and so rank = 2, 0, 1, which turns the ordinals into 2, 0, 2, 1 over
    // ids A, B, C.
    std::vector<NodeId> seen;
    std::vector<uint32_t> table(1024, 0);
    size_t mask = table.size() - 1;
    ordinals.resize(merged.size());
    for (size_t i = 0; i < merged.size(); ++i) {
        const NodeId& id = merged[i]->partner;
        size_t s = slot_of(id, mask);
        while (table[s] != 0 && !same_node_id(seen[table[s] - 1], id)) s = (s + 1) & mask;
        if (table[s] != 0) {
            ordinals[i] = table[s] - 1;
            continue;
        }
        seen.push_back(id);
        table[s] = static_cast<uint32_t>(seen.size());
        ordinals[i] = static_cast<uint32_t>(seen.size() - 1);
        // Doubles once more than half the slots are taken, first at 513 ids. Every id moves
        // because its slot depends on the mask, and no equality test is needed as the ids in
        // `seen` are distinct.
        if (seen.size() * 2 > table.size()) {
            table.assign(table.size() * 2, 0);
            mask = table.size() - 1;
            for (size_t j = 0; j < seen.size(); ++j) {
                size_t t = slot_of(seen[j], mask);
                while (table[t] != 0) t = (t + 1) & mask;
                table[t] = static_cast<uint32_t>(j + 1);
            }
        }
    }
    std::vector<uint32_t> order(seen.size());
    for (size_t j = 0; j < order.size(); ++j) order[j] = static_cast<uint32_t>(j);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return seen[a] < seen[b]; });
    std::vector<uint32_t> rank(seen.size());
    std::vector<NodeId> ids(seen.size());
    for (size_t r = 0; r < order.size(); ++r) {
        rank[order[r]] = static_cast<uint32_t>(r);
        ids[r] = seen[order[r]];
    }
    for (uint32_t& o : ordinals) o = rank[o];
    return ids;
}

}  // namespace

// Keeps the row with the highest LSN for each (key, partner) pair, tombstones included. `merged`
// points into `tables`, which is taken by value and so stays alive until the arrays are filled.
// With no tables the result is a valid adjacency without keys, whose offsets hold a single 0.
StorageResult<std::shared_ptr<const Adjacency>> merge_tables(std::vector<std::vector<EdgeScanRow>> tables,
                                                             const std::string& edge_type, uint8_t direction,
                                                             uint64_t manifest_version) {
    auto adj = std::make_shared<Adjacency>();
    adj->edge_type = edge_type;
    adj->direction = direction;
    adj->manifest_version = manifest_version;
    std::vector<const EdgeScanRow*> merged;
    if (tables.size() == 1) {
        // One table is already in (key, partner) order with distinct pairs.
        merged.reserve(tables[0].size());
        for (const EdgeScanRow& r : tables[0]) merged.push_back(&r);
    } else {
        std::vector<const EdgeScanRow*> all;
        size_t total = 0;
        for (const auto& t : tables) total += t.size();
        all.reserve(total);
        for (const auto& t : tables)
            for (const EdgeScanRow& r : t) all.push_back(&r);
        // Stable: rows of equal (key, partner) keep table order, so the first table wins ties.
        korvel::stable_sort(all.begin(), all.end(), [](const EdgeScanRow* a, const EdgeScanRow* b) {
            if (a->key != b->key) return a->key < b->key;
            return a->partner < b->partner;
        });
        for (const EdgeScanRow* r : all) {
            if (!merged.empty() && merged.back()->key == r->key && merged.back()->partner == r->partner) {
                // Strictly greater, so a tie keeps the earlier table's row: LSNs 5, 9, 9 from
                // tables 0, 1, 2 leave table 1's row. A newer tombstone replaces an older edge the
                // same way.
                if (r->lsn > merged.back()->lsn) merged.back() = r;
                continue;
            }
            merged.push_back(r);
        }
    }
    // Has to come before number_partners, which keeps row ordinals and slot values in 32 bits.
    if (merged.size() > UINT32_MAX)
        return err(StorageError::invariant("adjacency of " + edge_type + " holds " + std::to_string(merged.size()) +
                                           " edges; at most 4294967295 fit its offsets"));
    adj->ids = number_partners(merged, adj->partners);
    // Ordinals must stay below kTombstoneBit, because that bit of the same word marks a deleted
    // edge.
    if (adj->ids.size() >= Adjacency::kTombstoneBit)
        return err(StorageError::invariant("adjacency of " + edge_type + " holds " + std::to_string(adj->ids.size()) +
                                           " distinct partners; at most 2147483647 fit its ordinals"));
    uint64_t low = UINT64_MAX, high = 0;
    for (const EdgeScanRow* r : merged) {
        low = std::min(low, r->lsn);
        high = std::max(high, r->lsn);
    }
    // When the LSNs span no more than 32 bits, each is stored as a distance from the lowest: 1000
    // to 5000 become base 1000 and offsets 0 to 4000. Otherwise the full values go into wide_lsns,
    // and only one of the two vectors is filled.
    const bool narrow = merged.empty() || high - low <= UINT32_MAX;
    adj->lsn_base = merged.empty() ? 0 : low;
    if (narrow) {
        adj->lsn_offsets.reserve(merged.size());
    } else {
        adj->wide_lsns.reserve(merged.size());
    }
    uint32_t live = 0;
    for (size_t i = 0; i < merged.size(); ++i) {
        const EdgeScanRow& r = *merged[i];
        // Rows of one key are adjacent, so a changed key closes the previous key's live count and
        // opens a new range. Rows A, A (tombstone), B give keys A, B, offsets 0, 2, 3 and live
        // counts 1, 1.
        if (i == 0 || merged[i - 1]->key != r.key) {
            if (i != 0) adj->live.push_back(live);
            live = 0;
            adj->offsets.push_back(static_cast<uint32_t>(i));
            adj->keys.push_back(r.key);
        }
        if (r.tombstone) {
            adj->partners[i] |= Adjacency::kTombstoneBit;
        } else {
            ++live;
        }
        if (narrow) {
            adj->lsn_offsets.push_back(static_cast<uint32_t>(r.lsn - low));
        } else {
            adj->wide_lsns.push_back(r.lsn);
        }
    }
    // The last key has no successor to close its count.
    if (!merged.empty()) adj->live.push_back(live);
    adj->offsets.push_back(static_cast<uint32_t>(merged.size()));
    // Needs the finished `keys`, and must run before the adjacency is handed out as const.
    adj->index_keys();
    return std::shared_ptr<const Adjacency>(std::move(adj));
}

// Reads each table of the wanted kind and edge type whole, in manifest order, which is also the
// order that settles LSN ties in the merge. The first table that fails to load or parse fails the
// build, so a partial adjacency is never returned.
StorageResult<std::shared_ptr<const Adjacency>> build_adjacency(const Manifest& manifest, const NamespacePaths& paths,
                                                                const StoreHandle& store,
                                                                const WholeObjectSource& objects,
                                                                const std::string& edge_type, uint8_t direction) {
    ProfileGuard guard("adjacency::build_adjacency");
    const SstKind kind = direction == 0 ? SstKind::EdgesFwd : SstKind::EdgesInv;
    std::vector<std::vector<EdgeScanRow>> tables;
    // Tables live under the namespace root at their path's key form (the edge type is part of
    // the name and may need escaping): the same key the snapshot's reads use.
    for (const SstDescriptor& d : manifest.ssts) {
        if (d.kind != kind || d.scope != edge_type) continue;
        const std::string key = paths.join({d.path});
        std::optional<SharedBytes> bytes = objects.lookup ? objects.lookup(key) : std::nullopt;
        if (!bytes) {
            auto got = store->get(key);
            if (!got) return err(StorageError(std::move(got).error()));
            bytes = SharedBytes(std::move(got->bytes));
            // Must precede the move of `bytes` into the reader below.
            if (objects.offer) objects.offer(key, *bytes);
        }
        auto reader = EdgeSstReader::open(std::move(*bytes));
        if (!reader) return err(edges::name_object(std::move(reader).error(), key));
        auto rows = (*reader)->scan_edges();
        if (!rows) return err(edges::name_object(std::move(rows).error(), key));
        tables.push_back(std::move(*rows));
    }
    return merge_tables(std::move(tables), edge_type, direction, manifest.version);
}

}  // namespace adjacency

AdjacencyCache::AdjacencyCache(uint64_t budget_bytes) : table_(0, Hash{0}), building_(0, Hash{0}), budget_(budget_bytes) {
    uint64_t seed = 0;
    uuid::fill_random(&seed, sizeof seed);
    // A container's hasher changes only when the container is replaced, so both empty tables are
    // remade once the seed is drawn.
    table_ = std::unordered_map<AdjacencyKey, Entry, Hash>(0, Hash{seed});
    building_ = std::unordered_set<AdjacencyKey, Hash>(0, Hash{seed});
}

// Callers hold mu_. The pointer stays valid until its entry is erased.
AdjacencyCache::Entry* AdjacencyCache::find(const AdjacencyKey& key) {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : &it->second;
}

std::optional<AdjacencyCache::Entry> AdjacencyCache::insert_entry(const AdjacencyKey& key, Entry value) {
    // `value` is passed as an lvalue and copied, so it is still intact for the replacement below
    // when the key exists. used_ is left to the caller.
    auto [it, inserted] = table_.try_emplace(key, value);
    if (inserted) return std::nullopt;
    Entry old = std::move(it->second);
    it->second = std::move(value);
    return old;
}

std::optional<AdjacencyCache::Entry> AdjacencyCache::remove_entry(const AdjacencyKey& key) {
    auto it = table_.find(key);
    if (it == table_.end()) return std::nullopt;
    Entry old = std::move(it->second);
    table_.erase(it);
    return old;
}

// Neither builds nor waits for a build in progress. The shared pointer returned keeps the
// adjacency alive even if its entry is evicted later.
std::shared_ptr<const Adjacency> AdjacencyCache::get(const AdjacencyKey& key) {
    std::lock_guard<std::mutex> lock(mu_);
    Entry* e = table_.empty() ? nullptr : find(key);
    if (!e) {
        misses_.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    hits_.fetch_add(1, std::memory_order_relaxed);
    return e->value;
}

std::shared_ptr<const Adjacency> AdjacencyCache::insert_after_build(const AdjacencyKey& key,
                                                                    std::shared_ptr<const Adjacency> built) {
    const uint64_t estimate = built->estimated_bytes(key);
    std::lock_guard<std::mutex> lock(mu_);
    // An entry already present wins, so callers share one copy and used_ is not charged twice.
    if (Entry* e = find(key)) return e->value;
    // Too large for the whole budget: the caller gets it uncached and nothing is evicted. This
    // also keeps budget_ - estimate from wrapping below.
    if (estimate > budget_) return built;
    // With a budget of 100, 80 used and an estimate of 30, entries go until at most 70 is used.
    // The victim is the entry with the lowest manifest version, then the smallest edge type; how
    // recently it was used plays no part.
    while (used_ > budget_ - estimate && !table_.empty()) {
        auto victim = table_.begin();
        for (auto it = table_.begin(); it != table_.end(); ++it) {
            const AdjacencyKey& a = it->first;
            const AdjacencyKey& b = victim->first;
            if (a.manifest_version < b.manifest_version ||
                (a.manifest_version == b.manifest_version && a.edge_type < b.edge_type))
                victim = it;
        }
        const uint64_t freed = victim->second.bytes;
        table_.erase(victim);
        used_ = used_ > freed ? used_ - freed : 0;
        evictions_.fetch_add(1, std::memory_order_relaxed);
    }
    insert_entry(key, Entry{built, estimate});
    used_ = used_ > UINT64_MAX - estimate ? UINT64_MAX : used_ + estimate;
    return built;
}

StorageResult<std::shared_ptr<const Adjacency>> AdjacencyCache::get_or_build(const AdjacencyKey& key,
                                                                             const Builder& build) {
    ProfileGuard guard("AdjacencyCache::get_or_build");
    {
        std::unique_lock<std::mutex> lock(mu_);
        // Checks again after each wakeup. If the other build failed, or its result was not kept,
        // the waiter finds neither an entry nor a builder and goes on to build itself.
        while (true) {
            if (Entry* e = table_.empty() ? nullptr : find(key)) {
                hits_.fetch_add(1, std::memory_order_relaxed);
                return e->value;
            }
            if (!building_.contains(key)) break;
            built_.wait(lock);
        }
        misses_.fetch_add(1, std::memory_order_relaxed);
        // Marked under the same lock as the check above, so two threads cannot both become the
        // builder of one key.
        building_.insert(key);
    }
    // Runs without mu_, so lookups and builds of other keys go on meanwhile.
    auto result = build();
    std::shared_ptr<const Adjacency> use;
    if (result) {
        builds_.fetch_add(1, std::memory_order_relaxed);
        use = insert_after_build(key, *result);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Comes after the insert, so a waiter that sees the mark gone can already find the entry.
        // It is cleared on failure too, or waiters for this key would sleep forever.
        building_.erase(key);
    }
    // Waiters for all keys share one condition variable, so waking just one could pick a thread
    // waiting for another key.
    built_.notify_all();
    if (!result) return err(std::move(result).error());
    return use;
}

AdjacencyCache::Counters AdjacencyCache::counters() const {
    // Each counter is loaded on its own, so the four may not belong to the same instant.
    return {hits_.load(), misses_.load(), builds_.load(), evictions_.load()};
}

uint64_t AdjacencyCache::used_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    // The sum of the entries' estimates, not measured memory.
    return used_;
}

size_t AdjacencyCache::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return table_.size();
}

}  // namespace korvel
