// Binding an operator's outputs through the slots its plan was given when it was made ready.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "query/exec/row.h"
#include "query/plan/logical_plan.h"

namespace korvel::walker {

// The outputs of one operator run. On rows of the table the plan was resolved against (the
// run's own table when the run took the plan's) an output binds and reads by its slot; on any
// other row, and for a plan never resolved, by its name.
class OutputBinder {
public:
    explicit OutputBinder(const plan::OutputSlots& slots)
        : table_(RowSlotsScope::current()), slots_(slots.table == table_->id() ? &slots.at : nullptr) {}

    // The run's table, which slot() numbers.
    const std::shared_ptr<SlotTable>& table() const { return table_; }
    // The slot of output `i` in the run's table, or SlotTable::kNone.
    uint32_t slot(size_t i) const { return slots_ && i < slots_->size() ? (*slots_)[i] : SlotTable::kNone; }

    // Binds output `i`, named `name`, replacing what the row binds under that name.
    void bind(Row& row, size_t i, std::string_view name, RuntimeValue value) const {
        if (const uint32_t s = slot(i); s != SlotTable::kNone) {
            row.insert_or_assign(table_, s, std::move(value));
        } else {
            row.insert_or_assign(name, std::move(value));
        }
    }
    // Binds output `i` only when the row leaves its name unbound; whether it did.
    bool bind_new(Row& row, size_t i, std::string_view name, RuntimeValue value) const {
        if (const uint32_t s = slot(i); s != SlotTable::kNone) return row.emplace(table_, s, std::move(value));
        return row.emplace(name, std::move(value)).second;
    }
    // The value the row binds under output `i`'s name, or null.
    const RuntimeValue* read(const Row& row, size_t i, std::string_view name) const {
        if (const uint32_t s = slot(i); s != SlotTable::kNone && row.table() == table_.get()) return row.find_slot(s);
        auto it = row.find(name);
        return it == row.end() ? nullptr : &it->second;
    }
    // A row with no bindings under the run's table, with room for `room` of them.
    Row fresh(size_t room) const {
        Row row(table_);
        row.reserve(room);
        return row;
    }

private:
    std::shared_ptr<SlotTable> table_;
    const std::vector<uint32_t>* slots_;
};

}  // namespace korvel::walker
