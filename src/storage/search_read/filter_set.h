// The rows of one segment that a query's native filters allow: ordinals held as an ascending list
// while that is smaller than a bitmap (8 bytes per ordinal against ceil(rows / 64) * 8 bytes),
// else as a bitmap. The values of one filter are united, different filters intersected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "storage/sst/search_delta/filter_posting.h"

namespace korvel::search_lsm_read {

struct FilterSet {
    enum class Form : uint8_t { Sparse, Dense };
    Form form = Form::Sparse;
    std::vector<uint64_t> ordinals;  // Sparse: strictly ascending, each below the row count
    std::string bitmap;              // Dense: ordinal o is bit o % 8 of byte o / 8

    static FilterSet sparse(std::vector<uint64_t> ordinals) { return {Form::Sparse, std::move(ordinals), {}}; }
    static FilterSet dense(std::string bitmap) { return {Form::Dense, {}, std::move(bitmap)}; }
    // A decoded posting, in the form it was stored in.
    static FilterSet of_posting(search_delta::FilterRowSet posting);

    bool contains(uint64_t ordinal) const;

    // Both sparse: the merged list while it holds fewer ordinals than the bitmap has words, else
    // the bitmap. Otherwise the bytewise OR, or the sparse ordinals set in the dense bitmap.
    static StorageResult<FilterSet> union_sets(FilterSet a, FilterSet b, uint64_t rows);
    // Both sparse: the common ordinals. Both dense: the AND, sparse again when 8 bytes per set
    // bit are fewer than the bitmap's bytes. Mixed: the sparse ordinals whose bit is set.
    static StorageResult<FilterSet> intersect(FilterSet a, FilterSet b, uint64_t rows);

    friend bool operator==(const FilterSet&, const FilterSet&) = default;
};

}  // namespace korvel::search_lsm_read
