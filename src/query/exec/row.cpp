/*
 * Stores rows as short vectors of slot and value, kept in name order, with the names themselves
 * held once in a table that many rows can share. A row takes its table at its first binding, from
 * the thread's current scope, the caller or the row it merges, and keeps it from then on. Bindings
 * by name search the entries and intern the name if it is new; bindings by slot skip the name work
 * when the tables match. Slot numbers mean nothing outside their own table, so work across two
 * tables goes through the names.
 */
#include "query/exec/row.h"

#include <algorithm>
#include <stdexcept>

namespace korvel {

namespace {

// Null outside any scope; current() then falls back to t_loose.
thread_local std::shared_ptr<SlotTable> t_scoped;
thread_local std::shared_ptr<SlotTable> t_loose;

// A thread's table for rows bound outside any execution is replaced at this many names, so
// names of past queries are not kept beyond the rows that use them.
constexpr uint32_t kLooseNames = 256;

// Rows of up to this many bindings are searched by a walk rather than by halving.
constexpr size_t kWalked = 8;

}  // namespace

// Ids start at 1. Relaxed order is enough because only uniqueness matters, and no other data is
// published through the counter.
uint64_t SlotTable::next_id() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Chunks that were never needed are null, which delete[] accepts.
SlotTable::~SlotTable() {
    for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

uint32_t SlotTable::find(std::string_view name) const {
    const uint32_t n = size();
    // A small table is scanned without a lock, since names below the published count no longer
    // change. The index is not filled until slot kScanned is added, so it must not be consulted
    // here.
    if (n <= kScanned) {
        for (uint32_t slot = 0; slot < n; ++slot)
            if (this->name(slot) == name) return slot;
        return kNone;
    }
    std::shared_lock lock(index_lock_);
    auto it = index_.find(name);
    return it == index_.end() ? kNone : it->second;
}

uint32_t SlotTable::intern(std::string_view name) {
    std::lock_guard add(add_);
    // Searched again under the lock: another thread may have added the name after the caller's own
    // find missed it, and a name must have just one slot.
    if (const uint32_t slot = find(name); slot != kNone) return slot;
    const uint32_t slot = size_.load(std::memory_order_relaxed);
    const uint32_t chunk = chunk_of(slot);
    std::string* names = chunks_[chunk].load(std::memory_order_relaxed);
    if (!names) {
        // Chunk c holds 2^c names, so chunk 3 holds 8. Growth adds a chunk and never moves
        // existing strings, which lets readers go on without a lock.
        names = new std::string[size_t{1} << chunk];
        chunks_[chunk].store(names, std::memory_order_release);
    }
    names[slot - chunk_start(chunk)] = std::string(name);
    // Before the count is published: whoever sees the new slot sees the order it broke.
    if (slot > 0 && name < std::string_view(this->name(slot - 1))) ordered_.store(false, std::memory_order_release);
    if (slot >= kScanned) {
        std::unique_lock lock(index_lock_);
        // The first name past the scan limit brings the earlier ones into the index with it,
        // before the new count sends readers there.
        if (slot == kScanned)
            for (uint32_t s = 0; s < kScanned; ++s) index_.emplace(this->name(s), s);
        index_.emplace(this->name(slot), slot);
    }
    // Published last: a reader that sees the count finds the name written.
    size_.store(slot + 1, std::memory_order_release);
    return slot;
}

RowSlotsScope::RowSlotsScope() : RowSlotsScope(nullptr) {}

// An outer scope wins: when one is active, the table passed here is ignored and the nested scope
// shares the outer one's. Scopes must end in reverse order on the thread that opened them, as each
// restores what it saw.
RowSlotsScope::RowSlotsScope(std::shared_ptr<SlotTable> table) : previous_(t_scoped) {
    if (!t_scoped) t_scoped = table ? std::move(table) : std::make_shared<SlotTable>();
}

RowSlotsScope::~RowSlotsScope() { t_scoped = std::move(previous_); }

std::shared_ptr<SlotTable> RowSlotsScope::current() {
    if (t_scoped) return t_scoped;
    // Rows bound to the replaced table hold their own reference, so their slots stay valid.
    if (!t_loose || t_loose->size() >= kLooseNames) t_loose = std::make_shared<SlotTable>();
    return t_loose;
}

// When a name is repeated in the list, the first value is kept, as emplace does not overwrite.
Row::Row(std::initializer_list<std::pair<std::string_view, RuntimeValue>> bindings) {
    for (const auto& [name, value] : bindings) emplace(name, value);
}

// Gives the first entry whose name is not less than the one sought, which is also where a new
// binding goes. With 9 entries the halving starts at index 4.
size_t Row::lower_bound(std::string_view name) const {
    // Rows are mostly a few bindings: a straight walk beats the branches of a binary search.
    if (entries_.size() <= kWalked) {
        size_t at = 0;
        while (at < entries_.size() && std::string_view(name_of(entries_[at])) < name) ++at;
        return at;
    }
    size_t lo = 0;
    size_t hi = entries_.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (std::string_view(name_of(entries_[mid])) < name) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// An absent name gives entries_.size(), which callers must test before indexing.
size_t Row::position(std::string_view name) const {
    if (entries_.size() <= kWalked) {
        // Lengths first: most names differ in length, and then no bytes are compared.
        for (size_t at = 0; at < entries_.size(); ++at) {
            const std::string& held = name_of(entries_[at]);
            if (held.size() == name.size() && std::string_view(held) == name) return at;
        }
        return entries_.size();
    }
    const size_t at = lower_bound(name);
    return at < entries_.size() && name_of(entries_[at]) == name ? at : entries_.size();
}

// Finds the entry or inserts one with a default value at its sorted place; the flag tells which.
// The iterator lasts only until entries_ next changes.
std::pair<std::vector<Row::Entry>::iterator, bool> Row::bind(std::string_view name) {
    if (!table_) table_ = RowSlotsScope::current();
    const size_t at = lower_bound(name);
    if (at < entries_.size() && name_of(entries_[at]) == name) return {entries_.begin() + static_cast<ptrdiff_t>(at), false};
    // Most names are in the table already: found without the lock that adding takes.
    uint32_t slot = table_->find(name);
    if (slot == SlotTable::kNone) slot = table_->intern(name);
    return {entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(at), Entry{slot, RuntimeValue()}), true};
}

const RuntimeValue& Row::at(std::string_view name) const {
    const size_t at = position(name);
    if (at == entries_.size()) throw std::out_of_range("row has no binding of that name");
    return entries_[at].value;
}

RuntimeValue& Row::at(std::string_view name) {
    return const_cast<RuntimeValue&>(static_cast<const Row&>(*this).at(name));
}

std::pair<Row::iterator, bool> Row::insert_or_assign(std::string_view name, RuntimeValue value) {
    auto [entry, added] = bind(name);
    entry->value = std::move(value);
    return {iterator(this, static_cast<size_t>(entry - entries_.begin())), added};
}

std::pair<Row::iterator, bool> Row::emplace(std::string_view name, RuntimeValue value) {
    auto [entry, added] = bind(name);
    if (added) entry->value = std::move(value);
    return {iterator(this, static_cast<size_t>(entry - entries_.begin())), added};
}

size_t Row::erase(std::string_view name) {
    const size_t at = position(name);
    if (at == entries_.size()) return 0;
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(at));
    return 1;
}

// While names were interned in ascending order, slot order is name order and integers suffice.
// After "b" takes slot 0 and "a" slot 1, it is not, and the search goes by name.
size_t Row::slot_position(uint32_t slot) const {
    if (!table_->ordered()) return lower_bound(table_->name(slot));
    size_t at = 0;
    while (at < entries_.size() && entries_[at].slot < slot) ++at;
    return at;
}

void Row::insert_or_assign(const std::shared_ptr<SlotTable>& table, uint32_t slot, RuntimeValue value) {
    if (!table_) table_ = table;
    // The slot belongs to the caller's table, so with a different one here it is turned into its
    // name and bound afresh.
    if (table_ != table) {
        insert_or_assign(table->name(slot), std::move(value));
        return;
    }
    const size_t at = slot_position(slot);
    if (at < entries_.size() && entries_[at].slot == slot) {
        entries_[at].value = std::move(value);
        return;
    }
    entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(at), Entry{slot, std::move(value)});
}

bool Row::emplace(const std::shared_ptr<SlotTable>& table, uint32_t slot, RuntimeValue value) {
    if (!table_) table_ = table;
    if (table_ != table) return emplace(table->name(slot), std::move(value)).second;
    const size_t at = slot_position(slot);
    if (at < entries_.size() && entries_[at].slot == slot) return false;
    entries_.insert(entries_.begin() + static_cast<ptrdiff_t>(at), Entry{slot, std::move(value)});
    return true;
}

Row::iterator Row::erase(const_iterator at) {
    entries_.erase(entries_.begin() + static_cast<ptrdiff_t>(at.index()));
    // Iterators are positions, so the same index now refers to the entry after the erased one, or
    // to the end.
    return iterator(this, at.index());
}

// Merges the other row into this one, its value winning where both bind a name: {a:1, c:3} with
// {b:2, c:9} gives {a:1, b:2, c:9}. The other row's values are copied, this row's are moved.
void Row::assign_all(const Row& from) {
    if (from.entries_.empty()) return;
    if (!table_) table_ = from.table_;
    const bool same = table_ == from.table_;
    if (entries_.empty() && same) {
        entries_ = from.entries_;
        return;
    }
    // Both sides are in name order: one merging walk, slots compared first when they share a table.
    std::vector<Entry> merged;
    merged.reserve(entries_.size() + from.entries_.size());
    size_t i = 0;
    size_t j = 0;
    while (i < entries_.size() || j < from.entries_.size()) {
        // Negative takes this row's entry, positive the other's, zero the other's in place of this
        // one's. An exhausted side yields to the one with entries left.
        int order;
        if (i == entries_.size()) {
            order = 1;
        } else if (j == from.entries_.size()) {
            order = -1;
        } else if (same && entries_[i].slot == from.entries_[j].slot) {
            order = 0;
        } else {
            order = name_of(entries_[i]).compare(from.name_of(from.entries_[j]));
        }
        if (order < 0) {
            merged.push_back(std::move(entries_[i++]));
            continue;
        }
        const Entry& theirs = from.entries_[j++];
        uint32_t slot = theirs.slot;
        if (!same) {
            slot = table_->find(from.name_of(theirs));
            if (slot == SlotTable::kNone) slot = table_->intern(from.name_of(theirs));
        }
        merged.push_back(Entry{slot, theirs.value});
        // Skips this row's entry of the same name; otherwise the name would be bound twice.
        if (order == 0) ++i;
    }
    entries_ = std::move(merged);
}

bool operator==(const Row& a, const Row& b) {
    if (a.entries_.size() != b.entries_.size()) return false;
    const bool same = a.table_ == b.table_;
    for (size_t i = 0; i < a.entries_.size(); ++i) {
        const Row::Entry& x = a.entries_[i];
        const Row::Entry& y = b.entries_[i];
        // Within one table a name has one slot, so equal slots mean equal names. Across tables the
        // names are compared, so equal rows may differ in slots.
        if (same ? x.slot != y.slot : a.name_of(x) != b.name_of(y)) return false;
        if (!(x.value == y.value)) return false;
    }
    return true;
}

}  // namespace korvel
