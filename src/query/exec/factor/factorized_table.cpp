/*
 * Builds, reads and sizes the linked entries behind a factorised result. An entry names its parent
 * by index into one vector, so a row is read by walking from its leaf up to the root, and rows
 * with a common prefix walk the same entries. from_rows and cross_product put new entries behind
 * the existing ones and record their indices as leaves. Both test the 32-bit index room before
 * adding, and the byte estimates let cross_product charge the memory budget before it allocates.
 */
#include "query/exec/factor/factorized_table.h"

#include <algorithm>
#include <limits>

#include "core/query_memory.h"
#include "core/query_row_cap.h"
#include "core/saturating.h"
#include "query/exec/walker/held_bytes.h"

namespace korvel::factor {

// Subtracting from the limit instead of adding the two counts keeps the test itself from wrapping,
// and testing `adding` first keeps that subtraction from going below zero. Filling the table
// exactly is allowed, as its last index, 4294967295, still fits 32 bits.
ExecResult<void> check_entry_room(uint64_t current, uint64_t adding) {
    // Wrapping an index would silently attach rows to the wrong parent.
    if (adding > kMaxEntries || current > kMaxEntries - adding)
        return err(ExecError(exec_error::Runtime{"factorised table exceeds 4294967296 entries"}));
    return {};
}

namespace {

constexpr size_t kSampledEntries = 8;

// Counts reserved capacity rather than bindings in use. Names are left out, as bindings hold them
// through shared pointers.
uint64_t entry_bytes(const FactorEntry& e) {
    uint64_t total = sizeof(FactorEntry) + e.bindings.capacity() * sizeof(FactorBinding);
    for (const FactorBinding& b : e.bindings) total = saturating_add(total, walker::held_value_bytes(b.value));
    return total;
}

}  // namespace

uint64_t held_entries_bytes(const std::vector<FactorEntry>& entries, size_t from) {
    if (from >= entries.size()) return 0;
    const size_t n = entries.size() - from;
    const size_t samples = std::min(n, kSampledEntries);
    uint64_t sampled = 0;
    // Spreads the samples evenly: with `from` 1 and 21 entries, n is 20 and the indices read are
    // 1, 3, 6, 8, 11, 13, 16 and 18.
    for (size_t i = 0; i < samples; ++i) sampled = saturating_add(sampled, entry_bytes(entries[from + i * n / samples]));
    return saturating_mul(sampled / samples, n);
}

uint64_t held_table_bytes(const FactorizedTable& t) {
    return saturating_add(held_entries_bytes(t.entries, 0), t.leaves.capacity() * sizeof(uint32_t));
}

FactorizedTable FactorizedTable::unit() {
    FactorizedTable t;
    t.entries.emplace_back();
    // The root is its own leaf, which gives one empty row; without a leaf the table would have no
    // rows at all.
    t.leaves.push_back(0);
    return t;
}

ExecResult<uint32_t> FactorizedTable::append(FactorEntry entry) {
    KORVEL_TRY(check_entry_room(entries.size(), 1));
    entries.push_back(std::move(entry));
    return static_cast<uint32_t>(entries.size() - 1);
}

ExecResult<FactorizedTable> FactorizedTable::from_rows(Rows rows) {
    KORVEL_TRY(check_entry_room(1, rows.size()));
    FactorizedTable t;
    t.entries.reserve(rows.size() + 1);
    t.leaves.reserve(rows.size());
    t.entries.emplace_back();
    for (Row& row : rows) {
        FactorEntry e;
        e.parent = 0;
        e.bindings.reserve(row.size());
        for (auto&& [name, value] : row) e.bindings.push_back(FactorBinding{std::move(value), shared_name(name)});
        // The index is taken before the push, so the first row gets entry 1, right after the root.
        t.leaves.push_back(static_cast<uint32_t>(t.entries.size()));
        t.entries.push_back(std::move(e));
    }
    return t;
}

Row FactorizedTable::rows_from(const std::vector<FactorEntry>& entries, uint32_t leaf) {
    Row row;
    std::optional<uint32_t> at = leaf;
    while (at) {
        const FactorEntry& e = entries[*at];
        // try_emplace leaves a name bound nearer the leaf (or earlier in the entry) as it is.
        for (const FactorBinding& b : e.bindings) {
            if (b.name->slots && b.name->slot != SlotTable::kNone) {
                row.emplace(b.name->slots, b.name->slot, b.value);
            } else {
                row.try_emplace(b.name->name, b.value);
            }
        }
        at = e.parent;
    }
    return row;
}

Rows FactorizedTable::to_rows(const FactorizedTable& table) {
    Rows rows;
    rows.reserve(table.leaves.size());
    for (uint32_t leaf : table.leaves) rows.push_back(rows_from(table.entries, leaf));
    return rows;
}

// Stops at the first match going up from the leaf, without building a row. The pointer refers into
// `entries` and must not outlive them.
const RuntimeValue* FactorizedTable::lookup(const std::vector<FactorEntry>& entries, uint32_t leaf,
                                            std::string_view name) {
    std::optional<uint32_t> at = leaf;
    while (at) {
        const FactorEntry& e = entries[*at];
        for (const FactorBinding& b : e.bindings) {
            if (b.name->name == name) return &b.value;
        }
        at = e.parent;
    }
    return nullptr;
}

ExecResult<FactorizedTable> FactorizedTable::cross_product(FactorizedTable left, FactorizedTable right) {
    if (left.leaves.empty() || right.leaves.empty()) {
        // With no pair to make, the left entries stay but no leaf names them, so the result has
        // zero rows.
        left.leaves.clear();
        return left;
    }
    uint64_t n = 0;
    if (__builtin_mul_overflow(uint64_t{left.leaves.size()}, uint64_t{right.leaves.size()}, &n))
        n = std::numeric_limits<uint64_t>::max();
    // A product too large for 64 bits was set to the maximum above, so it fails here or at the
    // entry check instead of passing as a small wrapped number.
    if (const auto cap = query_row_cap::current(); cap && n > *cap)
        return err(ExecError(exec_error::RowCapExceeded{*cap}));
    KORVEL_TRY(check_entry_room(left.entries.size(), n));
    if (query_memory::current() && n > 0) {
        // Every pair is an entry holding a right row's bindings: refused before any is made.
        const uint64_t pair = sizeof(uint32_t) + held_entries_bytes(right.entries, 1) / right.leaves.size() +
                              sizeof(FactorEntry);
        query_memory::Hold held("CrossProduct");
        KORVEL_TRY(held.set(saturating_mul(n, pair)));
    }
    // Each right row is flattened once; its names are shared by every copy attached below.
    std::vector<std::vector<FactorBinding>> right_rows;
    right_rows.reserve(right.leaves.size());
    for (uint32_t r : right.leaves) {
        std::vector<FactorBinding> bindings;
        for (auto&& [name, value] : rows_from(right.entries, r))
            bindings.push_back(FactorBinding{std::move(value), shared_name(name)});
        right_rows.push_back(std::move(bindings));
    }
    right = FactorizedTable{};
    FactorizedTable out;
    // Left entries keep their indices, so a left leaf serves unchanged as the parent of its new
    // entries. With 3 left and 4 right leaves, 12 entries are appended.
    out.entries = std::move(left.entries);
    out.entries.reserve(out.entries.size() + n);
    out.leaves.reserve(n);
    for (uint32_t l : left.leaves) {
        for (const std::vector<FactorBinding>& bindings : right_rows) {
            out.leaves.push_back(static_cast<uint32_t>(out.entries.size()));
            out.entries.push_back(FactorEntry{bindings, l});
        }
    }
    return out;
}

}  // namespace korvel::factor
