/*
 * Combines sets of row ordinals, choosing between a sorted list and a bitmap by which takes less
 * memory. Two lists are merged as sorted ranges, two bitmaps byte by byte, and a mixed pair works
 * on one operand in place, testing or setting bits for the other's ordinals. The operands must
 * describe the same segment, since ordinals mean nothing across segments and bitmaps of unequal
 * length are refused.
 */
#include "storage/search_read/filter_set.h"

#include <algorithm>
#include <bit>

namespace korvel::search_lsm_read {

namespace {

// Sets each ordinal's bit; the row test comes first.
StorageResult<void> set_bits(std::string& bitmap, const std::vector<uint64_t>& ordinals, uint64_t rows) {
    for (uint64_t o : ordinals) {
        // The bitmap is padded to whole 64-bit words, so its size alone is too weak a test: with
        // 100 rows it has 128 bits, and ordinal 110 would fit yet name no row.
        if (o >= rows) return err(StorageError::invariant("vector v6 filter ordinal leaves vector rows"));
        if (o / 8 >= bitmap.size()) return err(StorageError::invariant("vector v6 filter ordinal leaves bitmap"));
        // Ordinal 13 lands in byte 1 as bit 5, mask 32.
        bitmap[o / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[o / 8]) | (1u << (o % 8)));
    }
    return {};
}

StorageError lengths_diverged() { return StorageError::invariant("vector v6 dense query filter lengths diverged"); }

}  // namespace

bool FilterSet::contains(uint64_t ordinal) const {
    if (form_ == Form::Dense) {
        if (ordinal / 8 >= bitmap_.size()) return false;
        return (static_cast<uint8_t>(bitmap_[ordinal / 8]) >> (ordinal % 8)) & 1u;
    }
    // Relies on the list being ascending.
    return std::binary_search(ordinals_.begin(), ordinals_.end(), ordinal);
}

StorageResult<FilterSet> FilterSet::unite(FilterSet a, FilterSet b, uint64_t rows) {
    if (a.form_ == Form::Sparse && b.form_ == Form::Sparse) {
        std::vector<uint64_t> merged;
        merged.reserve(a.ordinals_.size() + b.ordinals_.size());
        std::set_union(a.ordinals_.begin(), a.ordinals_.end(), b.ordinals_.begin(), b.ordinals_.end(),
                       std::back_inserter(merged));
        // Comparing the count with the words compares 8 bytes per ordinal with 8 bytes per word.
        // For 100 rows there are 2 words, so one ordinal stays a list and two become a bitmap.
        const uint64_t words = rows / 64 + (rows % 64 != 0);
        if (merged.size() < words) return sparse(std::move(merged));
        std::string bitmap(bitmap_bytes(rows), '\0');
        KORVEL_TRY(set_bits(bitmap, merged, rows));
        return dense(std::move(bitmap));
    }
    if (a.form_ == Form::Dense && b.form_ == Form::Dense) {
        if (a.bitmap_.size() != b.bitmap_.size()) return err(lengths_diverged());
        for (size_t i = 0; i < a.bitmap_.size(); ++i) a.bitmap_[i] = static_cast<char>(a.bitmap_[i] | b.bitmap_[i]);
        return a;
    }
    // A union only grows, so the bitmap operand takes in the list and the result stays dense.
    FilterSet& d = a.form_ == Form::Dense ? a : b;
    const FilterSet& s = a.form_ == Form::Dense ? b : a;
    KORVEL_TRY(set_bits(d.bitmap_, s.ordinals_, rows));
    return std::move(d);
}

StorageResult<FilterSet> FilterSet::intersect(FilterSet a, FilterSet b, uint64_t rows) {
    if (a.form_ == Form::Sparse && b.form_ == Form::Sparse) {
        std::vector<uint64_t> out;
        std::set_intersection(a.ordinals_.begin(), a.ordinals_.end(), b.ordinals_.begin(), b.ordinals_.end(),
                              std::back_inserter(out));
        // No size test is needed, as the result is no longer than either list.
        return sparse(std::move(out));
    }
    if (a.form_ == Form::Dense && b.form_ == Form::Dense) {
        if (a.bitmap_.size() != b.bitmap_.size()) return err(lengths_diverged());
        uint64_t count = 0;
        for (size_t i = 0; i < a.bitmap_.size(); ++i) {
            a.bitmap_[i] = static_cast<char>(a.bitmap_[i] & b.bitmap_[i]);
            count += static_cast<uint64_t>(std::popcount(static_cast<uint8_t>(a.bitmap_[i])));
        }
        // The first test keeps 8 * count from overflowing. With a 16-byte bitmap, one surviving
        // row turns into a list and two stay as bits.
        if (count < (uint64_t{1} << 61) && 8 * count < a.bitmap_.size()) {
            std::vector<uint64_t> out;
            out.reserve(count);
            // Ascending order gives the list its required sorting, and the scan stops once the
            // counted rows are found.
            for (uint64_t o = 0; o < rows && out.size() < count; ++o) {
                if (a.contains(o)) out.push_back(o);
            }
            return sparse(std::move(out));
        }
        return a;
    }
    const FilterSet& d = a.form_ == Form::Dense ? a : b;
    FilterSet& s = a.form_ == Form::Dense ? b : a;
    std::erase_if(s.ordinals_, [&](uint64_t o) { return !d.contains(o); });
    return std::move(s);
}

}  // namespace korvel::search_lsm_read
