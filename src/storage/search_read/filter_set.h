// The rows of one segment that a query's native filters allow: the ordinals of each filter
// value's posting, united per filter and intersected across filters. Held as an ascending list
// while 8 bytes per ordinal stay below the bitmap's size, as a bitmap above.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace korvel::search_lsm_read {

class FilterSet {
public:
    enum class Form : uint8_t { Sparse, Dense };

    // Ordinals strictly ascending, each below the segment's row count.
    static FilterSet sparse(std::vector<uint64_t> ordinals) { return FilterSet(Form::Sparse, std::move(ordinals), {}); }
    // Exactly ceil(rows / 64) * 8 bytes; bit i of byte j is ordinal 8j + i; no bit at or past rows.
    static FilterSet dense(std::string bitmap) { return FilterSet(Form::Dense, {}, std::move(bitmap)); }

    Form form() const { return form_; }
    const std::vector<uint64_t>& ordinals() const { return ordinals_; }
    const std::string& bitmap() const { return bitmap_; }

    bool contains(uint64_t ordinal) const;
    // Both inputs are consumed (their buffers may be reused). Invariant errors "vector v6
    // filter ordinal leaves vector rows", "... leaves bitmap" and "vector v6 dense query filter
    // lengths diverged".
    static StorageResult<FilterSet> unite(FilterSet a, FilterSet b, uint64_t rows);
    static StorageResult<FilterSet> intersect(FilterSet a, FilterSet b, uint64_t rows);

    // The byte length of a bitmap over `rows`: ceil(rows / 64) * 8.
    static uint64_t bitmap_bytes(uint64_t rows) { return (rows / 64 + (rows % 64 != 0)) * 8; }

    friend bool operator==(const FilterSet&, const FilterSet&) = default;

private:
    FilterSet(Form form, std::vector<uint64_t> ordinals, std::string bitmap)
        : form_(form), ordinals_(std::move(ordinals)), bitmap_(std::move(bitmap)) {}

    Form form_ = Form::Sparse;
    std::vector<uint64_t> ordinals_;
    std::string bitmap_;
};

}  // namespace korvel::search_lsm_read
