// Properties without a column of their own, parsed out of a node-table batch's overflow
// documents once per batch and property name, so that column scans (and the client cache that
// keeps them) never read the JSON again. Each row holds what the document says of the name:
// nothing, one of the scalar kinds, any other value as the general reader gives it, or that the
// document does not decode (the row reads report that, as they always did).
#pragma once

#include <arrow/array.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace korvel {

class OverflowColumn {
public:
    enum class Kind : uint8_t { Absent, Null, Bool, Int, Real, Text, Other, Broken };

    // The columns of `names` (one per name, in order) over every row of `docs`.
    static std::vector<std::shared_ptr<const OverflowColumn>> parse(const arrow::StringArray& docs,
                                                                    const std::vector<std::string>& names);

    size_t size() const { return kinds_.size(); }
    Kind kind(size_t row) const { return static_cast<Kind>(kinds_[row]); }
    // The value of a row of that kind.
    bool boolean(size_t row) const { return slots_[row].i != 0; }
    int64_t integer(size_t row) const { return slots_[row].i; }
    double real(size_t row) const { return slots_[row].d; }
    std::string_view text(size_t row) const {
        return std::string_view(texts_).substr(static_cast<size_t>(slots_[row].i), lengths_[row]);
    }
    const Value& other(size_t row) const { return others_[static_cast<size_t>(slots_[row].i)]; }

    // The memory the column holds.
    uint64_t bytes() const;

private:
    friend class OverflowColumnBuilder;
    union Slot {
        int64_t i;
        double d;
    };
    std::vector<uint8_t> kinds_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> lengths_;  // of texts
    std::string texts_;
    std::vector<Value> others_;
};

}  // namespace korvel
