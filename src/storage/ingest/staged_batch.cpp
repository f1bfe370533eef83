#include "storage/ingest/staged_batch.h"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/runtime/free_beside.h"
#include "core/stable_sort.h"
#include "core/write_records.h"
#include "storage/memtable/edge_types.h"

namespace korvel {

namespace {

// The 8 bytes at `p` as an unsigned big-endian number: pairs of these order ids as their bytes do.
uint64_t staged_id_word(const uint8_t* p) {
    return le::byte_swapped(le::load_u64(reinterpret_cast<const char*>(p)));
}

// Elements sorted between two cancellation checks, and entries joined to the overlay.
constexpr size_t kSortPiece = 65536;
constexpr size_t kJoinPiece = 16384;

// Sorts `items` by `less`, a strict total order, in pieces of kSortPiece joined by merges of
// neighbouring runs, with a check before each piece and each merge: one sort of a million items
// is a stretch far above the time between two checks. The order is the one std::sort gives.
template <class T, class Less>
StorageResult<void> sort_in_pieces(std::vector<T>& items, Less less) {
    const size_t n = items.size();
    for (size_t at = 0; at < n; at += kSortPiece) {
        if (n > kSortPiece) KORVEL_TRY(query_deadline::check());
        std::sort(items.begin() + static_cast<ptrdiff_t>(at),
                  items.begin() + static_cast<ptrdiff_t>(std::min(n, at + kSortPiece)), less);
    }
    for (size_t width = kSortPiece; width < n; width *= 2) {
        for (size_t lo = 0; lo + width < n; lo += 2 * width) {
            const size_t mid = lo + width, hi = std::min(n, lo + 2 * width);
            KORVEL_TRY(query_deadline::check());
            korvel::inplace_merge(items.begin() + static_cast<ptrdiff_t>(lo), items.begin() + static_cast<ptrdiff_t>(mid),
                                  items.begin() + static_cast<ptrdiff_t>(hi), less);
        }
    }
    return {};
}

// The writes' positions in key order; of two writes to one key the earlier comes first, as in
// staging order. A run of one kind (nodes, or edges of one type: every bulk upsert) is sorted on
// its ids as integers, which costs a fraction of the byte compares of whole keys.
StorageResult<std::vector<uint32_t>> staging_key_order(const std::vector<StagedBatch::Prepared>& writes) {
    std::vector<uint32_t> order(writes.size());
    std::iota(order.begin(), order.end(), 0u);
    const MemKey& first = writes.front().entry.key;
    const bool uniform = std::ranges::all_of(writes, [&](const StagedBatch::Prepared& w) {
        const MemKey& k = w.entry.key;
        return k.kind == first.kind && (k.is_node() || k.edge_type == first.edge_type);
    });
    if (!uniform) {
        // The position breaks ties, so equal keys keep staging order.
        KORVEL_TRY(sort_in_pieces(order, [&](uint32_t a, uint32_t b) {
            const MemKey& x = writes[a].entry.key;
            const MemKey& y = writes[b].entry.key;
            return x < y || (!(y < x) && a < b);
        }));
        return order;
    }
    struct Sortable {
        uint64_t w0, w1, w2, w3;
        uint32_t index;
    };
    std::vector<Sortable> keys;
    keys.reserve(writes.size());
    for (uint32_t i = 0; i < writes.size(); ++i) {
        if (((i + 1) & 65535u) == 0) KORVEL_TRY(query_deadline::check());
        const MemKey& k = writes[i].entry.key;
        const NodeId& a = k.is_node() ? k.id : k.src;
        const uint8_t* b = k.is_node() ? nullptr : k.dst.bytes.data();
        keys.push_back(Sortable{staged_id_word(a.bytes.data()), staged_id_word(a.bytes.data() + 8),
                                b ? staged_id_word(b) : 0, b ? staged_id_word(b + 8) : 0, i});
    }
    // The index breaks ties, so equal keys keep staging order.
    KORVEL_TRY(sort_in_pieces(keys, [](const Sortable& x, const Sortable& y) {
        return std::tie(x.w0, x.w1, x.w2, x.w3, x.index) < std::tie(y.w0, y.w1, y.w2, y.w3, y.index);
    }));
    for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
    return order;
}

}  // namespace

StagedBatch::StagedBatch() : overlay_(std::make_shared<Memtable>()) {}

StorageResult<StagedBatch::Prepared> StagedBatch::prepare(WalEntry entry) {
    KORVEL_TRY(WalEntry::check_encodable(entry.key));
    return Prepared{std::move(entry)};
}

StorageResult<void> StagedBatch::stage(WalEntry entry) {
    Prepared write = KORVEL_TRY(prepare(std::move(entry)));
    if (!write.entry.key.is_node() || !write.entry.record) {
        add(std::move(write));
        return {};
    }
    // A node upsert staged as encoded bytes: its labels are read here, once.
    auto rec = NodeWriteRecord::from_json(*write.entry.record);
    if (!rec.ok()) labels_known_ = false;
    std::vector<uint32_t> labels = rec.ok() ? std::move(rec->labels) : std::vector<uint32_t>();
    add(std::move(write), labels);
    return {};
}

void StagedBatch::add(Prepared write, std::span<const uint32_t> node_labels) {
    note(write.entry, node_labels);
    // A snapshot holding the overlay must keep seeing it unchanged: change a copy then (the
    // copy shares the map's nodes and copies only the paths it changes).
    if (overlay_.use_count() != 1) overlay_ = std::make_shared<Memtable>(*overlay_);
    insert(write.entry);
}

StorageResult<void> StagedBatch::add_all(std::vector<Prepared> writes, std::span<const uint32_t> node_labels) {
    if (writes.empty()) return {};
    // Everything that may be cut comes before the overlay changes; a cut puts the rest back.
    Mark before = mark();
    for (const auto& w : writes) note(w.entry, node_labels);
    auto order = staging_key_order(writes);
    if (!order) {
        restore(before);
        return err(std::move(order).error());
    }
    // One entry per key, the last write of the key; the writes it replaced are kept aside.
    std::vector<std::pair<MemKey, MemEntry>> entries;
    entries.reserve(writes.size());
    size_t done = 0;
    for (uint32_t i : *order) {
        if ((++done & 65535u) == 0) {
            if (auto in_time = query_deadline::check(); !in_time) {
                restore(before);
                return in_time;
            }
        }
        WalEntry& e = writes[i].entry;
        std::pair<MemKey, MemEntry> kv(std::move(e.key), MemEntry{e.lsn, std::move(e.record)});
        if (!entries.empty() && entries.back().first == kv.first) {
            replaced_.push_back(std::move(entries.back()));
            entries.back() = std::move(kv);
        } else {
            entries.push_back(std::move(kv));
        }
    }
    // Joining a large run to the overlay takes a while too: it goes in pieces, each after a
    // check. A cut leaves the overlay the mark holds as it was (a piece joins a copy then).
    size_t from = 0;  // entries not yet in the overlay
    if (overlay_->empty()) {
        // The first writes of a batch: the overlay is built in one linear pass, its subtrees
        // one after another.
        std::optional<StorageResult<void>> cut;
        auto built = Memtable::from_sorted(entries, std::max<size_t>(1, entries.size() / kJoinPiece),
                                           [&](size_t n, const auto& build) {
                                               for (size_t i = 0; i < n && !cut; ++i) {
                                                   if (n > 1) {
                                                       auto in_time = query_deadline::check();
                                                       if (!in_time) cut = std::move(in_time);
                                                   }
                                                   if (!cut) build(i);
                                               }
                                           });
        if (cut) {
            restore(before);
            // What was built so far is dropped beside: the cut call returns at once.
            if (built) free_beside(std::make_shared<Memtable>(std::move(*built)));
            return std::move(*cut);
        }
        if (built) {
            overlay_ = std::make_shared<Memtable>(std::move(*built));
            return {};
        }
    } else {
        // Later runs join the filled overlay a piece at a time, each piece in one walk, not one
        // descent per key.
        std::vector<std::pair<MemKey, MemEntry>> piece;
        for (; from < entries.size(); from += piece.size()) {
            if (entries.size() > kJoinPiece) {
                if (auto in_time = query_deadline::check(); !in_time) {
                    restore(before);
                    return in_time;
                }
            }
            const auto first = entries.begin() + static_cast<ptrdiff_t>(from);
            const auto last = entries.begin() + static_cast<ptrdiff_t>(std::min(entries.size(), from + kJoinPiece));
            piece.assign(std::make_move_iterator(first), std::make_move_iterator(last));
            if (overlay_.use_count() != 1) overlay_ = std::make_shared<Memtable>(*overlay_);
            if (!overlay_->insert_sorted(piece, [&](const MemKey& key, MemEntry&& old) {
                    replaced_.emplace_back(key, std::move(old));
                })) {
                std::move(piece.begin(), piece.end(), first);  // left as they were
                break;
            }
        }
        if (from == entries.size()) return {};
    }
    before.overlay.reset();
    // Keys out of order cannot happen after the sort; inserted one by one all the same.
    if (overlay_.use_count() != 1) overlay_ = std::make_shared<Memtable>(*overlay_);
    for (auto it = entries.begin() + static_cast<ptrdiff_t>(from); it != entries.end(); ++it) {
        auto replaced = overlay_->insert(it->first, std::move(it->second));
        if (replaced) replaced_.emplace_back(std::move(it->first), std::move(*replaced));
    }
    return {};
}

void StagedBatch::note(const WalEntry& entry, std::span<const uint32_t> node_labels) {
    if (!entry.record) tombstones_ = true;
    if (entry.key.is_node()) {
        node_writes_ = true;
        const bool same_as_last =
            !node_label_starts_.empty() &&
            std::ranges::equal(node_labels, std::span<const uint32_t>(label_ids_).subspan(
                                                node_label_starts_.back().second));
        if (entry.record && !same_as_last) {
            node_label_starts_.emplace_back(entry.lsn, static_cast<uint32_t>(label_ids_.size()));
            label_ids_.insert(label_ids_.end(), node_labels.begin(), node_labels.end());
        }
    }
    ++count_;
    last_lsn_ = entry.lsn;
}

void StagedBatch::insert(WalEntry& entry) {
    MemKey key = entry.key;
    auto replaced = overlay_->insert(std::move(entry.key), MemEntry{entry.lsn, std::move(entry.record)});
    if (replaced) replaced_.emplace_back(std::move(key), std::move(*replaced));
}

void StagedBatch::clear() {
    node_label_starts_.clear();
    label_ids_.clear();
    replaced_.clear();
    overlay_ = std::make_shared<Memtable>();
    count_ = 0;
    last_lsn_ = 0;
    node_writes_ = false;
    tombstones_ = false;
    labels_known_ = true;
    ++serial_;
}

StagedBatch::Mark StagedBatch::mark() const {
    return Mark{overlay_,        node_label_starts_.size(), label_ids_.size(), replaced_.size(),
                count_,          last_lsn_,                 serial_,           node_writes_,
                labels_known_,   tombstones_};
}

void StagedBatch::restore(const Mark& m) {
    // Every list only grows between clears, so the writes since the mark are their tails.
    auto truncate = [](auto& list, size_t n) { list.erase(list.begin() + static_cast<ptrdiff_t>(n), list.end()); };
    truncate(node_label_starts_, m.label_starts);
    truncate(label_ids_, m.label_ids);
    truncate(replaced_, m.replaced);
    overlay_ = m.overlay;
    count_ = m.count;
    last_lsn_ = m.last_lsn;
    node_writes_ = m.node_writes;
    labels_known_ = m.labels_known;
    tombstones_ = m.tombstones;
}

std::vector<std::pair<MemKey, MemEntry>> StagedBatch::apply_to(Memtable& memtable) {
    // The overlay is taken before the batch lets it go, so where no snapshot holds it its nodes
    // move into the memtable as they are: nothing is copied, and nothing freed on this thread.
    Memtable taken = *overlay_;
    std::vector<std::pair<MemKey, MemEntry>> replaced = std::move(replaced_);
    clear();
    if (memtable.empty()) {
        memtable = std::move(taken);
    } else {
        memtable.merge(std::move(taken));
    }
    return replaced;
}

namespace {

// Writes the ordering walk goes through between two cancellation checks.
constexpr size_t kWritesPerCheck = 16384;

// The batch's writes (`overlay` and then `replaced`, pairs of key and entry) in LSN order as
// `Write`s, calling `check` every kWritesPerCheck of them: a large batch takes a while to walk,
// and a commit may stop on the way (nothing is written yet).
template <class Write, class Overlay, class Replaced, class Check>
StorageResult<std::vector<Write>> ordered_writes(const Overlay& overlay, const Replaced& replaced,
                                                 size_t count, uint64_t last_lsn, Check check) {
    std::vector<Write> writes;
    writes.reserve(count);
    uint64_t first = UINT64_MAX;
    for (const auto& [key, entry] : overlay) {
        if ((writes.size() + 1) % kWritesPerCheck == 0) KORVEL_TRY(check());
        writes.push_back({&key, &entry});
        first = std::min(first, entry.lsn);
    }
    for (const auto& [key, entry] : replaced) {
        writes.push_back({&key, &entry});
        first = std::min(first, entry.lsn);
    }
    // The batch's LSNs are nearly always one dense run (only failed or rolled-back writes leave
    // gaps), so each write goes straight to its place; a sparse run, or a repeated LSN (only a
    // saturated counter repeats one), is sorted instead.
    const auto by_lsn = [](const Write& a, const Write& b) { return a.entry->lsn < b.entry->lsn; };
    if (writes.empty() || last_lsn < first || last_lsn - first >= 2 * writes.size() + 1024) {
        std::sort(writes.begin(), writes.end(), by_lsn);
        return writes;
    }
    KORVEL_TRY(check());
    std::vector<Write> placed(last_lsn - first + 1, Write{nullptr, nullptr});
    size_t done = 0;
    for (const auto& w : writes) {
        if (++done % kWritesPerCheck == 0) KORVEL_TRY(check());
        Write& slot = placed[w.entry->lsn - first];
        if (slot.entry != nullptr || w.entry->lsn > last_lsn) {
            std::sort(writes.begin(), writes.end(), by_lsn);
            return writes;
        }
        slot = w;
    }
    KORVEL_TRY(check());
    writes.clear();
    for (const auto& w : placed) {
        if (w.entry != nullptr) writes.push_back(w);
    }
    return writes;
}

}  // namespace

std::vector<StagedBatch::Write> StagedBatch::writes_in_order() const {
    // Never cut: this form has no way to report a cancel.
    auto never = []() -> StorageResult<void> { return {}; };
    return std::move(ordered_writes<Write>(*overlay_, replaced_, count_, last_lsn_, never)).value();
}

std::vector<WalRecord> StagedBatch::encode_records() const {
    const std::vector<Write> writes = writes_in_order();
    size_t total = 0;
    for (const auto& w : writes) total += WalEntry::encoded_size(*w.key, w.entry->record.get());
    auto buffer = std::make_shared<std::string>();
    buffer->reserve(total);
    BinaryWriter out(*buffer);
    std::vector<size_t> ends;
    ends.reserve(writes.size());
    for (const auto& w : writes) {
        WalEntry::write(out, *w.key, w.entry->record.get(), w.entry->lsn);
        ends.push_back(buffer->size());
    }
    std::shared_ptr<const std::string> owner = std::move(buffer);
    std::vector<WalRecord> records;
    records.reserve(writes.size());
    size_t start = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        std::string_view payload = std::string_view(*owner).substr(start, ends[i] - start);
        records.push_back(WalRecord{writes[i].entry->lsn, payload, owner});
        start = ends[i];
    }
    return records;
}

StorageResult<SegmentBody> StagedBatch::encode_segment(uint64_t seq, uint64_t spool_above) const {
    const std::vector<Write> writes =
        KORVEL_TRY(ordered_writes<Write>(*overlay_, replaced_, count_, last_lsn_, query_deadline::check));
    size_t total = 0, largest = 0, sized = 0;
    for (const auto& w : writes) {
        if ((++sized & 65535u) == 0) KORVEL_TRY(query_deadline::check());
        const size_t n = WalEntry::encoded_size(*w.key, w.entry->record.get());
        total += n;
        largest = std::max(largest, n);
    }
    KORVEL_TRY(WalFrame::check_limits(seq, writes.size(), largest));
    auto frame = KORVEL_TRY(WalFrameBuilder::for_body(static_cast<uint32_t>(writes.size()),
                                                      writes.empty() ? 0 : writes.front().entry->lsn,
                                                      total, spool_above));
    size_t done = 0;
    for (const auto& w : writes) {
        // A large batch encodes for a while; nothing is written yet, so a cancelled commit
        // stops here with its batch still staged.
        if ((++done & 4095u) == 0) KORVEL_TRY(query_deadline::check());
        frame.add(w.entry->lsn, WalEntry::encoded_size(*w.key, w.entry->record.get()),
                  [&](std::string& out) {
                      BinaryWriter bw(out);
                      WalEntry::write(bw, *w.key, w.entry->record.get(), w.entry->lsn);
                  });
    }
    return std::move(frame).finish_body();
}

std::span<const uint32_t> StagedBatch::node_labels(uint64_t lsn) const {
    // The run holding `lsn`: the last one starting at or before it.
    auto it = std::upper_bound(node_label_starts_.begin(), node_label_starts_.end(), lsn,
                               [](uint64_t l, const auto& run) { return l < run.first; });
    if (it == node_label_starts_.begin()) return {};
    --it;
    const size_t end =
        std::next(it) == node_label_starts_.end() ? label_ids_.size() : std::next(it)->second;
    return std::span<const uint32_t>(label_ids_).subspan(it->second, end - it->second);
}

void StagedBatch::add_edge_types(std::set<std::string>& names) const {
    for (std::string& name : memtable_edge_types(*overlay_)) names.insert(std::move(name));
}

}  // namespace korvel
