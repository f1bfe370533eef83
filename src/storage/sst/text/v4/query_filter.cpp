/*
 * Turns filter predicates into one set of document ordinals for a segment. canonical_filter_values
 * prepares the predicates, and load_query_filter looks each property up in the segment's sorted
 * directory, reads the postings of the matching values in batches and unions them. It then
 * intersects that union with the running set, so values of one predicate are alternatives and
 * predicates must all hold. Sets switch between an ordinal list and a bitmap by size, and
 * FilterSet::contains answers for either form. A property the directory lacks is skipped without
 * an error, and filter_properties_missing is the check that reveals such a gap.
 */
#include "storage/sst/text/v4/query_filter.h"

#include <algorithm>
#include <bit>

#include "core/saturating.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/text/v4/errors.h"

namespace korvel::text_v4 {

namespace {

using search_delta::FilterPostingKind;
using search_delta::FilterRowSet;

// Bits count from the least significant one: ordinal 13 is bit 5 of byte 1. An ordinal past the
// bitmap reads as unset.
bool bit_set(std::string_view bitmap, uint64_t o) {
    return o / 8 < bitmap.size() && (static_cast<uint8_t>(bitmap[o / 8]) >> (o % 8)) & 1;
}

StorageResult<void> set_bit(std::string& bitmap, uint64_t o, uint64_t rows) {
    // The row limit is tested apart from the bitmap's size because rows can end inside a byte.
    // With 10 rows, ordinal 12 would still fall into byte 1.
    if (o >= rows) return err(invariant("text v4 query filter ordinal leaves document table"));
    if (o / 8 >= bitmap.size()) return err(invariant("text v4 query filter ordinal leaves bitmap"));
    bitmap[o / 8] = static_cast<char>(static_cast<uint8_t>(bitmap[o / 8]) | (1u << (o % 8)));
    return {};
}

// The ordinals may be unsorted and repeated, since setting a bit twice changes nothing.
// load_query_filter relies on this for its unsorted union.
StorageResult<std::string> to_bitmap(std::span<const uint64_t> ordinals, uint64_t rows) {
    std::string bitmap(search_delta::dense_bitmap_bytes(rows), '\0');
    for (uint64_t o : ordinals) KORVEL_TRY(set_bit(bitmap, o, rows));
    return bitmap;
}

uint64_t posting_bytes(const FilterRowSet& p) {
    return p.kind == FilterPostingKind::Dense ? p.bitmap.size() : saturating_mul(8, p.ordinals.capacity());
}

}  // namespace

bool FilterSet::contains(uint64_t ordinal) const {
    switch (kind) {
        // No predicate was applied, so every document passes. An empty sparse set is the opposite
        // and passes none.
        case Kind::None: return true;
        // Needs ascending ordinals, which holds for a finished set but not for a union still being
        // gathered.
        case Kind::Sparse: return std::binary_search(ordinals.begin(), ordinals.end(), ordinal);
        case Kind::Dense: return bit_set(bitmap, ordinal);
    }
    return false;
}

uint64_t FilterSet::modeled_bytes() const {
    switch (kind) {
        case Kind::None: return 0;
        case Kind::Sparse: return saturating_mul(8, ordinals.capacity());
        case Kind::Dense: return bitmap.size();
    }
    return 0;
}

// Finds each wanted value by binary search, so `refs` must be in filter_value_less order while
// `values` may come in any order. Values the segment lacks are dropped. With refs a, c, f and
// wanted f, b, a, f the hits are 2, 0, 2 and the result is 0, 2.
std::vector<size_t> match_filter_values(std::span<const FilterValueRef> refs, std::span<const FilterValue> values) {
    std::vector<size_t> out;
    for (const FilterValue& v : values) {
        auto it = std::lower_bound(refs.begin(), refs.end(), v, [](const FilterValueRef& r, const FilterValue& q) {
            return search_delta::filter_value_less(r.value, q);
        });
        if (it != refs.end() && search_delta::compare_filter_values(it->value, v) == 0)
            out.push_back(static_cast<size_t>(it - refs.begin()));
    }
    std::sort(out.begin(), out.end());
    // A repeated index would make load_query_filter read the same block twice.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

StorageResult<QueryFilterLoad> load_query_filter(std::span<const NativeFilterPredicate> predicates,
                                                 const TextV4SegmentReader& reader, const ReadContext& ctx) {
    const auto& directory = reader.footer().filter_directory;
    const uint64_t rows = reader.document_count();
    // One listed ordinal takes 8 bytes, as does one bitmap word of 64 rows, so this is the list
    // length at which a bitmap becomes as small. 1000 rows give 16.
    const uint64_t words = rows / 64 + (rows % 64 != 0);
    QueryFilterLoad out;
    auto note = [&](uint64_t bytes) { out.peak = std::max(out.peak, bytes); };

    for (const NativeFilterPredicate& predicate : predicates) {
        auto prop = std::lower_bound(directory.begin(), directory.end(), predicate.property,
                                     [](const FilterPropertyRef& p, const std::string& name) { return p.property < name; });
        // The predicate then restricts nothing and is not counted in `applied`.
        if (prop == directory.end() || prop->property != predicate.property) continue;
        KORVEL_TRY(validate_filter_directory(*prop, rows));
        const std::vector<size_t> matched = match_filter_values(prop->values, predicate.values);
        const uint64_t index_bytes = saturating_mul(8, matched.capacity());

        FilterSet acc;
        // Starts as an empty list and not as None, so a predicate whose values are all absent
        // matches no document instead of every one.
        acc.kind = FilterSet::Kind::Sparse;
        for (size_t start = 0; start < matched.size(); start += kFilterBatch) {
            // Checked once per batch, so the context can stop a predicate with many values between
            // reads.
            KORVEL_TRY(ctx.check());
            const size_t n = std::min(kFilterBatch, matched.size() - start);
            std::vector<const SearchBlockRef*> refs;
            refs.reserve(n);
            for (size_t i = 0; i < n; ++i) refs.push_back(&prop->values[matched[start + i]].block);
            const std::vector<ByteRange> ranges = KORVEL_TRY(collect_block_ranges(refs));
            const std::vector<SharedBytes> buffers = KORVEL_TRY(reader.source().read_all(ranges));
            // Buffers are paired with matched values by index below, so a differing count would
            // misassign or overrun them.
            if (buffers.size() != n) return err(invariant("text v4 source returned wrong filter posting block count"));
            // All buffers of the batch stay alive until its last posting is merged, so their full
            // size counts in every peak taken in the loop.
            uint64_t batch_bytes = saturating_add(saturating_mul(16, ranges.capacity()), saturating_mul(32, buffers.capacity()));
            for (const SharedBytes& b : buffers) batch_bytes = saturating_add(batch_bytes, b.size());

            for (size_t i = 0; i < n; ++i) {
                const FilterValueRef& ref = prop->values[matched[start + i]];
                const std::string raw = KORVEL_TRY(decode_block(buffers[i].view(), ref.block, "filter posting block"));
                FilterRowSet posting = KORVEL_TRY(text_v4::decode_filter_posting(raw, ref.cardinality, ref.posting, rows));
                // Measured before the merge, because a dense posting's bitmap may be moved into
                // the union.
                const uint64_t decoded_bytes = posting_bytes(posting);
                if (acc.kind == FilterSet::Kind::Dense) {
                    if (posting.kind == FilterPostingKind::Sparse) {
                        for (uint64_t o : posting.ordinals) KORVEL_TRY(set_bit(acc.bitmap, o, rows));
                    } else {
                        // The bytewise OR below indexes both bitmaps with one counter and needs
                        // equal lengths.
                        if (posting.bitmap.size() != acc.bitmap.size())
                            return err(invariant("text v4 dense query filter lengths diverged"));
                        for (size_t j = 0; j < acc.bitmap.size(); ++j) acc.bitmap[j] |= posting.bitmap[j];
                    }
                } else if (posting.kind == FilterPostingKind::Sparse) {
                    // Compares the lengths with repeats included, as the list is only sorted and
                    // made unique after the last batch. With 1000 rows, 10 + 5 ordinals stay a
                    // list, while 10 + 6 reach 16 and turn into a bitmap.
                    if (acc.ordinals.size() + posting.ordinals.size() < words) {
                        acc.ordinals.insert(acc.ordinals.end(), posting.ordinals.begin(), posting.ordinals.end());
                    } else {
                        acc.bitmap = KORVEL_TRY(to_bitmap(acc.ordinals, rows));
                        for (uint64_t o : posting.ordinals) KORVEL_TRY(set_bit(acc.bitmap, o, rows));
                        acc.kind = FilterSet::Kind::Dense;
                        acc.ordinals = {};
                    }
                } else {
                    // The posting's own bitmap becomes the union: the ordinals gathered so far are
                    // set in it and it is then moved, so no second bitmap is allocated.
                    for (uint64_t o : acc.ordinals) KORVEL_TRY(set_bit(posting.bitmap, o, rows));
                    acc.bitmap = std::move(posting.bitmap);
                    acc.kind = FilterSet::Kind::Dense;
                    acc.ordinals = {};
                }
                uint64_t modeled = saturating_add(out.set.modeled_bytes(), index_bytes);
                modeled = saturating_add(modeled, acc.modeled_bytes());
                modeled = saturating_add(modeled, batch_bytes);
                modeled = saturating_add(modeled, raw.size());
                note(saturating_add(modeled, decoded_bytes));
            }
        }

        // The predicate's set, in the cheaper form.
        if (acc.kind == FilterSet::Kind::Sparse) {
            // Each posting was appended behind the previous ones, so the list is out of order
            // here. FilterSet::contains and set_intersection both need it ascending, and the size
            // test below needs it without repeats.
            std::sort(acc.ordinals.begin(), acc.ordinals.end());
            acc.ordinals.erase(std::unique(acc.ordinals.begin(), acc.ordinals.end()), acc.ordinals.end());
            const uint64_t bitmap_bytes = search_delta::dense_bitmap_bytes(rows);
            // Equal size goes to the bitmap. Against a bitmap of 128 bytes, 15 ordinals (120
            // bytes) stay a list and 16 (128 bytes) become dense.
            if (saturating_mul(8, acc.ordinals.size()) >= bitmap_bytes) {
                acc.bitmap = KORVEL_TRY(to_bitmap(acc.ordinals, rows));
                acc.kind = FilterSet::Kind::Dense;
                acc.ordinals = {};
            }
        }
        // Taken before the intersection, while the running set and this predicate's set are both
        // held.
        note(saturating_add(saturating_add(out.set.modeled_bytes(), acc.modeled_bytes()), index_bytes));

        FilterSet& run = out.set;
        // The first applied predicate has nothing to intersect with, so its set is taken over
        // whole.
        if (run.kind == FilterSet::Kind::None) {
            run = std::move(acc);
        } else if (run.kind == FilterSet::Kind::Sparse && acc.kind == FilterSet::Kind::Sparse) {
            std::vector<uint64_t> both;
            std::set_intersection(run.ordinals.begin(), run.ordinals.end(), acc.ordinals.begin(), acc.ordinals.end(),
                                  std::back_inserter(both));
            run.ordinals = std::move(both);
        } else if (run.kind == FilterSet::Kind::Dense && acc.kind == FilterSet::Kind::Dense) {
            if (run.bitmap.size() != acc.bitmap.size()) return err(invariant("text v4 dense query filter lengths diverged"));
            uint64_t count = 0;
            for (size_t j = 0; j < run.bitmap.size(); ++j) {
                run.bitmap[j] &= acc.bitmap[j];
                // The cast matters because std::popcount takes only unsigned types and char may be
                // signed.
                count += std::popcount(static_cast<uint8_t>(run.bitmap[j]));
            }
            // Goes back to a list only when that is strictly smaller, the same boundary as for a
            // single predicate: with 128 bytes, 15 remaining bits are listed and 16 stay a bitmap.
            if (saturating_mul(8, count) < run.bitmap.size()) {
                std::vector<uint64_t> listed;
                listed.reserve(count);
                // Bytes and bits are walked upwards, so the list comes out ascending without a
                // sort. Bit 3 of byte 2 is ordinal 19.
                for (uint64_t j = 0; j < run.bitmap.size(); ++j) {
                    for (unsigned bit = 0; bit < 8; ++bit) {
                        if (!((static_cast<uint8_t>(run.bitmap[j]) >> bit) & 1)) continue;
                        if (j > (UINT64_MAX - bit) / 8) return err(invariant("text v4 sparse mask ordinal overflows"));
                        const uint64_t o = j * 8 + bit;
                        if (o >= rows) return err(invariant("text v4 dense query filter has bits past row count"));
                        listed.push_back(o);
                    }
                }
                run.kind = FilterSet::Kind::Sparse;
                run.ordinals = std::move(listed);
                run.bitmap = {};
            }
        } else {
            // One sparse, one dense: keep the sparse ordinals whose bit is set.
            const FilterSet& sparse = run.kind == FilterSet::Kind::Sparse ? run : acc;
            const FilterSet& dense = run.kind == FilterSet::Kind::Dense ? run : acc;
            std::vector<uint64_t> kept;
            for (uint64_t o : sparse.ordinals)
                if (bit_set(dense.bitmap, o)) kept.push_back(o);
            // One of the two references above is `run` itself, so it may be changed only after the
            // loop has finished reading. The kept ordinals retain their ascending order.
            run.kind = FilterSet::Kind::Sparse;
            run.ordinals = std::move(kept);
            run.bitmap = {};
        }
        ++out.applied;
        note(saturating_add(out.set.modeled_bytes(), index_bytes));
    }
    return out;
}

// Answers true at the first predicate and segment pair that is not covered. Without predicates or
// without segments nothing can be missing, so the answer is false.
bool filter_properties_missing(std::span<const NativeFilterPredicate> predicates,
                               std::span<const FilterCoverage> segments) {
    for (const NativeFilterPredicate& p : predicates) {
        for (const FilterCoverage& s : segments) {
            // A segment that does not state its coverage counts as not covering the property.
            if (s.complete_filter_properties == nullptr || s.filter_directory == nullptr) return true;
            if (!std::binary_search(s.complete_filter_properties->begin(), s.complete_filter_properties->end(),
                                    p.property))
                return true;
            // Being listed as complete is not enough: without a directory entry load_query_filter
            // would skip the predicate and let all documents through. Both lookups need their
            // lists sorted by property name.
            auto it = std::lower_bound(s.filter_directory->begin(), s.filter_directory->end(), p.property,
                                       [](const FilterPropertyRef& r, const std::string& n) { return r.property < n; });
            if (it == s.filter_directory->end() || it->property != p.property) return true;
        }
    }
    return false;
}

}  // namespace korvel::text_v4

namespace korvel::search_filter {

// Keeps the predicates in their given order and does not join repeated names, so two predicates on
// one property are later intersected. An empty value list stays empty and, if the property is
// present, matches nothing.
std::optional<std::vector<text_v4::NativeFilterPredicate>> canonical_filter_values(
    std::span<const std::pair<std::string, std::vector<Value>>> predicates) {
    std::vector<text_v4::NativeFilterPredicate> out;
    out.reserve(predicates.size());
    for (const auto& [name, values] : predicates) {
        text_v4::NativeFilterPredicate p{name, {}};
        p.values.reserve(values.size());
        for (const Value& v : values) {
            auto f = search_delta::filter_value_from(v);
            // One value without a filter form voids the whole result, since dropping it alone
            // would change what the predicate matches.
            if (!f) return std::nullopt;
            p.values.push_back(std::move(*f));
        }
        std::sort(p.values.begin(), p.values.end(), search_delta::filter_value_less);
        // unique removes only neighbours, so the sort has to come first: 3, 1, 3 becomes 1, 3.
        p.values.erase(std::unique(p.values.begin(), p.values.end(),
                                   [](const auto& a, const auto& b) { return search_delta::compare_filter_values(a, b) == 0; }),
                       p.values.end());
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace korvel::search_filter
