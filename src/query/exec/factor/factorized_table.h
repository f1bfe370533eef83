// FactorizedTable: the intermediate result of the factorised executor. A forest of partial
// bindings: every logical row is the path from one leaf entry up to the root, so rows that share
// a prefix (all the neighbours of one source node) share its entries instead of copying it.
// Entries are only appended and never changed; dropping rows only shortens `leaves`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime_value.h"
#include "query/exec/row.h"

namespace korvel::factor {

using Rows = std::vector<Row>;

// One variable name, shared by every binding an operator creates for that variable, with its
// slot in `slots` when the operator's plan gave it one: rows of that table bind it there.
struct BindingName {
    std::string name;
    std::shared_ptr<SlotTable> slots;
    uint32_t slot = SlotTable::kNone;
};
using SharedName = std::shared_ptr<const BindingName>;
inline SharedName shared_name(std::string_view name, std::shared_ptr<SlotTable> slots = nullptr,
                              uint32_t slot = SlotTable::kNone) {
    return std::make_shared<const BindingName>(BindingName{std::string(name), std::move(slots), slot});
}

struct FactorBinding {
    RuntimeValue value;
    SharedName name;
};

struct FactorEntry {
    // Within one entry the first binding of a name is the visible one.
    std::vector<FactorBinding> bindings;
    // The entry this one extends, created earlier; absent only for the root.
    std::optional<uint32_t> parent;
};

// Indices are 32-bit: a table never holds more entries than this.
inline constexpr uint64_t kMaxEntries = uint64_t{1} << 32;

struct FactorizedTable {
    std::vector<FactorEntry> entries;  // entry 0 is the root: no bindings, no parent
    std::vector<uint32_t> leaves;      // one per row, in row order; an index may repeat

    // The one-row table with no columns.
    static FactorizedTable unit();
    // A flat table: one entry under the root per row, bindings in the row's name order, values
    // moved out of the rows.
    static ExecResult<FactorizedTable> from_rows(Rows rows);
    // The row of `leaf`: the binding nearest the leaf wins a name.
    static Row rows_from(const std::vector<FactorEntry>& entries, uint32_t leaf);
    // One row per leaf, in leaf order; the table is left as it is.
    static Rows to_rows(const FactorizedTable& table);
    // The visible value of `name` on the leaf's path, or null when the path does not bind it.
    static const RuntimeValue* lookup(const std::vector<FactorEntry>& entries, uint32_t leaf,
                                      std::string_view name);
    // Every left row joined with every right row, left-major. A name bound on both sides shows
    // the right side's value (the binding nearest the leaf). Fails with RowCapExceeded, before
    // building anything, when the product exceeds the installed row cap.
    static ExecResult<FactorizedTable> cross_product(FactorizedTable left, FactorizedTable right);

    // Appends `entry` and returns its index, or the refusal once the table holds kMaxEntries.
    ExecResult<uint32_t> append(FactorEntry entry);
};

// Estimated bytes of entries [from, end) of `entries`, from a few spread over them (the entries
// one operator appends look alike), for the request's memory budget.
uint64_t held_entries_bytes(const std::vector<FactorEntry>& entries, size_t from);
// The whole table: its entries and its leaves.
uint64_t held_table_bytes(const FactorizedTable& t);

// The refusal of a table that would pass kMaxEntries with `adding` more entries.
ExecResult<void> check_entry_room(uint64_t current, uint64_t adding);

}  // namespace korvel::factor
