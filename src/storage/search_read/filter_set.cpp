#include "storage/search_read/filter_set.h"

#include <algorithm>
#include <bit>

namespace korvel::search_lsm_read {

namespace {

StorageError lengths_diverged() { return StorageError::invariant("vector v6 dense query filter lengths diverged"); }

// Sets each ordinal's bit; the rows test comes before the bitmap test.
StorageResult<void> set_bits(std::string& bitmap, const std::vector<uint64_t>& ordinals, uint64_t rows) {
    for (const uint64_t o : ordinals) {
        if (o >= rows) return err(StorageError::invariant("vector v6 filter ordinal leaves vector rows"));
        if (o / 8 >= bitmap.size()) return err(StorageError::invariant("vector v6 filter ordinal leaves bitmap"));
        bitmap[o / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[o / 8]) | (1u << (o % 8)));
    }
    return {};
}

bool bit_set(const std::string& bitmap, uint64_t ordinal) {
    return ordinal / 8 < bitmap.size() && (static_cast<uint8_t>(bitmap[ordinal / 8]) >> (ordinal % 8)) & 1u;
}

}  // namespace

FilterSet FilterSet::of_posting(search_delta::FilterRowSet posting) {
    if (posting.kind == search_delta::FilterPostingKind::Dense) return dense(std::move(posting.bitmap));
    return sparse(std::move(posting.ordinals));
}

bool FilterSet::contains(uint64_t ordinal) const {
    if (form == Form::Dense) return bit_set(bitmap, ordinal);
    return std::binary_search(ordinals.begin(), ordinals.end(), ordinal);
}

StorageResult<FilterSet> FilterSet::union_sets(FilterSet a, FilterSet b, uint64_t rows) {
    if (a.form == Form::Sparse && b.form == Form::Sparse) {
        std::vector<uint64_t> merged;
        merged.reserve(a.ordinals.size() + b.ordinals.size());
        std::set_union(a.ordinals.begin(), a.ordinals.end(), b.ordinals.begin(), b.ordinals.end(),
                       std::back_inserter(merged));
        const uint64_t bitmap_bytes = search_delta::dense_bitmap_bytes(rows);
        if (merged.size() < bitmap_bytes / 8) return sparse(std::move(merged));
        std::string bitmap(bitmap_bytes, '\0');
        KORVEL_TRY(set_bits(bitmap, merged, rows));
        return dense(std::move(bitmap));
    }
    if (a.form == Form::Dense && b.form == Form::Dense) {
        if (a.bitmap.size() != b.bitmap.size()) return err(lengths_diverged());
        for (size_t i = 0; i < a.bitmap.size(); ++i) a.bitmap[i] = static_cast<char>(a.bitmap[i] | b.bitmap[i]);
        return a;
    }
    FilterSet& d = a.form == Form::Dense ? a : b;
    const FilterSet& s = a.form == Form::Dense ? b : a;
    KORVEL_TRY(set_bits(d.bitmap, s.ordinals, rows));
    return std::move(d);
}

StorageResult<FilterSet> FilterSet::intersect(FilterSet a, FilterSet b, uint64_t rows) {
    if (a.form == Form::Sparse && b.form == Form::Sparse) {
        std::vector<uint64_t> common;
        std::set_intersection(a.ordinals.begin(), a.ordinals.end(), b.ordinals.begin(), b.ordinals.end(),
                              std::back_inserter(common));
        return sparse(std::move(common));
    }
    if (a.form == Form::Dense && b.form == Form::Dense) {
        if (a.bitmap.size() != b.bitmap.size()) return err(lengths_diverged());
        uint64_t count = 0;
        for (size_t i = 0; i < a.bitmap.size(); ++i) {
            a.bitmap[i] = static_cast<char>(a.bitmap[i] & b.bitmap[i]);
            count += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(a.bitmap[i])));
        }
        if (count < (uint64_t{1} << 61) && 8 * count < a.bitmap.size()) {
            std::vector<uint64_t> ordinals;
            ordinals.reserve(count);
            for (uint64_t o = 0; o < rows && ordinals.size() < count; ++o)
                if (bit_set(a.bitmap, o)) ordinals.push_back(o);
            return sparse(std::move(ordinals));
        }
        return a;
    }
    const FilterSet& d = a.form == Form::Dense ? a : b;
    FilterSet& s = a.form == Form::Dense ? b : a;
    std::erase_if(s.ordinals, [&](uint64_t o) { return !bit_set(d.bitmap, o); });
    return std::move(s);
}

}  // namespace korvel::search_lsm_read
