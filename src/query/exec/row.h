// One query result row: a flat vector of bound values, each under a slot of a name table shared by
// the rows of one execution. Callers still look bindings up by name; the row keeps its entries in
// ascending name order (the order a walk over it, DISTINCT keys and merges rely on).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/runtime_value.h"

namespace korvel {

// The binding names of one execution, each given a slot the first time it is bound. Slots are only
// added, never renumbered, so a slot once read stays valid. Thread-safe: `intern` locks, `find`
// and `name` read without a lock (a name is written before the count that covers it).
class SlotTable {
public:
    static constexpr uint32_t kNone = UINT32_MAX;

    SlotTable() = default;
    SlotTable(const SlotTable&) = delete;
    SlotTable& operator=(const SlotTable&) = delete;
    ~SlotTable();

    // The slot of `name`, or kNone.
    uint32_t find(std::string_view name) const;
    // The slot of `name`, added if new.
    uint32_t intern(std::string_view name);
    // The name of a slot below size().
    const std::string& name(uint32_t slot) const {
        const uint32_t chunk = chunk_of(slot);
        return chunks_[chunk].load(std::memory_order_acquire)[slot - chunk_start(chunk)];
    }
    uint32_t size() const { return size_.load(std::memory_order_acquire); }
    // Never the same for two tables of one process, and never 0.
    uint64_t id() const { return id_; }
    // Whether every name was added after the names ordered before it, so that slots order as
    // names do. A plan's own names are added in name order before it runs.
    bool ordered() const { return ordered_.load(std::memory_order_acquire); }

private:
    // Chunk k holds slots [2^k - 1, 2^(k+1) - 1): growing never moves a name a reader holds.
    static constexpr uint32_t kChunks = 32;
    static uint32_t chunk_of(uint32_t slot) { return 31u - static_cast<uint32_t>(__builtin_clz(slot + 1)); }
    static uint32_t chunk_start(uint32_t chunk) { return (1u << chunk) - 1; }
    // Up to this many names a lookup compares them in turn; past it, through `index_`.
    static constexpr uint32_t kScanned = 16;

    const uint64_t id_ = next_id();
    std::atomic<bool> ordered_{true};
    static uint64_t next_id();
    std::array<std::atomic<std::string*>, kChunks> chunks_{};
    std::atomic<uint32_t> size_{0};
    std::mutex add_;
    mutable std::shared_mutex index_lock_;
    std::unordered_map<std::string_view, uint32_t> index_;
};

// Rows first bound on this thread while a scope lives share the scope's table, so the rows of one
// execution copy and merge slot by slot. A scope inside another keeps the outer table.
class RowSlotsScope {
public:
    RowSlotsScope();
    // Installs `table` (a fresh one when null) unless a scope is already installed.
    explicit RowSlotsScope(std::shared_ptr<SlotTable> table);
    ~RowSlotsScope();
    RowSlotsScope(const RowSlotsScope&) = delete;
    RowSlotsScope& operator=(const RowSlotsScope&) = delete;

    // The table rows bound now on this thread take: the scope's, else a thread's own one that is
    // replaced (not grown) once it holds many names, so memory stays bounded by the rows alive.
    static std::shared_ptr<SlotTable> current();

private:
    std::shared_ptr<SlotTable> previous_;
};

class Row {
public:
    struct Entry {
        uint32_t slot;
        RuntimeValue value;
    };

    template <bool Const>
    class Iter {
    public:
        using Value = std::conditional_t<Const, const RuntimeValue, RuntimeValue>;
        using Pointee = std::pair<const std::string&, Value&>;
        using RowPtr = std::conditional_t<Const, const Row*, Row*>;
        struct Arrow {
            Pointee p;
            const Pointee* operator->() const { return &p; }
        };

        Iter() = default;
        Iter(RowPtr row, size_t at) : row_(row), at_(at) {}
        // A mutable iterator converts to a const one, as the map's does.
        template <bool C = Const, std::enable_if_t<C, int> = 0>
        Iter(const Iter<false>& other) : row_(other.row_), at_(other.at_) {}  // NOLINT(google-explicit-constructor)

        Pointee operator*() const {
            auto& e = row_->entries_[at_];
            return Pointee(row_->table_->name(e.slot), e.value);
        }
        Arrow operator->() const { return Arrow{**this}; }
        Iter& operator++() {
            ++at_;
            return *this;
        }
        Iter operator++(int) {
            Iter before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.at_ == b.at_; }
        size_t index() const { return at_; }

    private:
        friend class Iter<!Const>;
        RowPtr row_ = nullptr;
        size_t at_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    Row() = default;
    explicit Row(std::shared_ptr<SlotTable> table) : table_(std::move(table)) {}
    Row(std::initializer_list<std::pair<std::string_view, RuntimeValue>> bindings);

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, entries_.size()}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, entries_.size()}; }

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

    iterator find(std::string_view name) { return {this, position(name)}; }
    const_iterator find(std::string_view name) const { return {this, position(name)}; }
    bool contains(std::string_view name) const { return position(name) != entries_.size(); }
    size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
    // The value bound to `name`; std::out_of_range when unbound, as the map's `at`.
    const RuntimeValue& at(std::string_view name) const;
    RuntimeValue& at(std::string_view name);
    // The value bound to `name`, bound to Null first when unbound.
    RuntimeValue& operator[](std::string_view name) { return bind(name).first->value; }

    std::pair<iterator, bool> insert_or_assign(std::string_view name, RuntimeValue value);
    // Binds `name` only when it is unbound; the bool says whether it did.
    std::pair<iterator, bool> emplace(std::string_view name, RuntimeValue value);
    std::pair<iterator, bool> try_emplace(std::string_view name, RuntimeValue value) {
        return emplace(name, std::move(value));
    }
    size_t erase(std::string_view name);
    iterator erase(const_iterator at);

    // Binds the name of `slot` in `table` to `value`, replacing what is bound. Without a search
    // by name when `table` is the row's own (a row without one takes it).
    void insert_or_assign(const std::shared_ptr<SlotTable>& table, uint32_t slot, RuntimeValue value);
    // Binds the name of `slot` in `table` to `value` only when it is unbound, as `emplace` by
    // name; whether it did.
    bool emplace(const std::shared_ptr<SlotTable>& table, uint32_t slot, RuntimeValue value);

    // The row's table, shared.
    const std::shared_ptr<SlotTable>& shared_table() const { return table_; }

    // Every binding of `from` bound here too, replacing what is bound under the same name.
    void assign_all(const Row& from);

    const SlotTable* table() const { return table_.get(); }
    // The identity of the row's table, 0 when it has none yet.
    uint64_t table_id() const { return table_ ? table_->id() : 0; }
    // The value bound under `slot` of the row's table, or null.
    const RuntimeValue* find_slot(uint32_t slot) const {
        for (const Entry& e : entries_)
            if (e.slot == slot) return &e.value;
        return nullptr;
    }
    // A row with no bindings under this row's table (no per-thread lookup on its first binding),
    // with room for `room` of them.
    Row empty_like(size_t room = 0) const {
        Row out(table_);
        out.entries_.reserve(room);
        return out;
    }
    void reserve(size_t n) { entries_.reserve(n); }
    // A copy with room for `extra` more bindings, so that binding them does not move the rest.
    Row copy_with_room(size_t extra) const {
        Row out = empty_like(entries_.size() + extra);
        out.entries_.assign(entries_.begin(), entries_.end());
        return out;
    }
    // Calls f(slot, value) for each binding in name order.
    template <class F>
    void for_each_slot(F&& f) const {
        for (const Entry& e : entries_) f(e.slot, e.value);
    }

    // The same names bound to structurally equal values.
    friend bool operator==(const Row& a, const Row& b);

    // The heap bytes the entries take (not the values' own, not the shared table).
    size_t entry_bytes() const { return entries_.capacity() * sizeof(Entry); }

private:
    // The index of `name`'s entry, or entries_.size().
    size_t position(std::string_view name) const;
    // Where the entry of `slot` of the row's own table is or would go.
    size_t slot_position(uint32_t slot) const;
    // The first entry not ordered before `name`.
    size_t lower_bound(std::string_view name) const;
    // The entry of `name`, added (Null) when unbound; the bool says whether it was added.
    std::pair<std::vector<Entry>::iterator, bool> bind(std::string_view name);
    const std::string& name_of(const Entry& e) const { return table_->name(e.slot); }

    std::shared_ptr<SlotTable> table_;
    std::vector<Entry> entries_;  // ascending by name
};

// The parameters of one query, by name without the `$`.
using Params = std::map<std::string, RuntimeValue, std::less<>>;

}  // namespace korvel
