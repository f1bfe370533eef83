/*
 * Turns a query into ranked hits by narrowing the rows in steps that share one plan. `search`
 * checks the query, `plan_sizes` fixes every count and the byte total, and that total is acquired
 * from the pool before the first page is read. `probe_pages` then leaves a bounded heap of
 * `Candidate`s, whose page and row tell `rerank` where the full-precision rows lie, and `rerank`
 * returns the `ExactEntry`s that `search` sorts into hits. Scores become keys where larger is
 * better, so one comparison serves each metric, and keys are compared as integers so that NaNs and
 * signed zeros have a fixed rank.
 */
#include "storage/sst/vector/v5/v5_search.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include "storage/sst/vector/v5/v5_text.h"
#include <string>

#include "core/byte_cursor.h"

namespace korvel::sst::vector::v5 {
namespace {

StorageError search_invariant(std::string_view message) { return StorageError::invariant(message); }

// IEEE totalOrder as a signed integer: -0.0 ranks below +0.0, NaNs at the ends.
int32_t total_key32(float f) {
    const int32_t x = std::bit_cast<int32_t>(f);
    // For a negative value the arithmetic shift gives all ones, and the unsigned shift clears the
    // top bit, so the xor flips every bit but the sign. Larger magnitudes then rank lower: -0.0
    // (0x80000000) becomes -1, just below +0.0 at 0. Non-negative values are unchanged.
    return x ^ static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
}
// The 64-bit form of the same mapping, used where pages are ranked by a double key.
int64_t total_key64(double f) {
    const int64_t x = std::bit_cast<int64_t>(f);
    return x ^ static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
}

// `page` and `row` locate the exact row for the rerank. `visit` is unique within a search, so two
// candidates never compare equal, even if one NodeId turns up twice with the same key.
struct Candidate {
    NodeId id;
    uint64_t visit = 0;
    uint32_t page = 0;
    uint32_t row = 0;
    float nav_score = 0.0f;
    float key = 0.0f;
};

// Better first: larger key, smaller NodeId (bytes as a big-endian number), earlier visit.
bool candidate_better(const Candidate& a, const Candidate& b) {
    // Comparing floats directly would make a NaN equivalent to everything and break the strict
    // order that the heap functions need.
    const int32_t ka = total_key32(a.key), kb = total_key32(b.key);
    if (ka != kb) return ka > kb;
    if (a.id.bytes != b.id.bytes) return a.id.bytes < b.id.bytes;
    return a.visit < b.visit;
}

// `key` decides which entries stay in the heap; `score` is the value handed to the caller, with
// its original sign.
struct ExactEntry {
    NodeId id;
    float key = 0.0f;
    float score = 0.0f;
};

bool exact_better(const ExactEntry& a, const ExactEntry& b) {
    const int32_t ka = total_key32(a.key), kb = total_key32(b.key);
    if (ka != kb) return ka > kb;
    return a.id.bytes < b.id.bytes;
}

// A smaller distance is better, so it is negated: distances 2.0 and 3.0 give keys -2.0 and -3.0,
// and the larger key is the nearer row.
float key_of(ann::Metric metric, float score) { return metric == ann::Metric::Euclidean ? -score : score; }

// On overflow `acc` keeps its old value and `e` is set; on success `e` is left alone. The test
// comes before the addition because an unsigned sum wraps silently.
bool checked_add(uint64_t& acc, uint64_t v, std::string_view name, StorageError& e) {
    if (acc > UINT64_MAX - v) {
        e = search_invariant(v5::fill("{} overflows usize", name));
        return false;
    }
    acc += v;
    return true;
}
bool checked_mul(uint64_t a, uint64_t b, uint64_t& out, std::string_view name, StorageError& e) {
    // The zero test guards the division; a product with zero cannot overflow anyway.
    if (a != 0 && b > UINT64_MAX / a) {
        e = search_invariant(v5::fill("{} overflows usize", name));
        return false;
    }
    out = a * b;
    return true;
}

// The bounds every stage obeys: pages read first, the ceiling on pages, candidates kept, exact
// hits kept, navigation pages fetched per read, and the bytes to reserve.
struct Sizes {
    uint64_t probe = 0, limit = 0, c = 0, k_exact = 0, batch = 0, total = 0;
};

// Adds what lives through the whole query to the larger of the two stages' needs, then shrinks the
// navigation batch until the sum fits `capacity`. Every count is clamped to what the footer holds,
// so later loops can index by these sizes.
StorageResult<Sizes> plan_sizes(const Segment& s, const SearchParams& p, std::span<const NativeFilterTerm> filters,
                                uint64_t capacity) {
    const Footer& f = s.footer;
    const uint64_t pages = f.pages.size();
    Sizes z;
    // A request for zero pages still probes one, unless the segment has none.
    z.probe = std::min<uint64_t>(pages, std::max<uint64_t>(p.probe_pages, 1));
    // The ceiling never falls below the first probe, so a `page_limit` of 0 simply means no
    // widening.
    z.limit = std::min<uint64_t>(pages, std::max(p.page_limit, z.probe));
    const uint64_t m = std::max<uint64_t>(p.rerank_multiplier, 1);
    // A product that would wrap is larger than any point count, so the point count is the answer.
    // With k = 10 and a multiplier of 8, 1000 points give 80 candidates and 50 points give 50.
    z.c = (p.k != 0 && m > UINT64_MAX / p.k) ? f.point_count : std::min(f.point_count, p.k * m);
    z.k_exact = std::min(z.c, p.k);

    // Only a placeholder: the checked helpers overwrite it before any path returns it.
    StorageError e = search_invariant("");
    uint64_t rerank = 0, heap = 0, filter_ws = 0;
    if (!checked_mul(88, z.c, rerank, "vector v5 rerank candidate workspace", e)) return err(e);
    if (!checked_mul(24, z.k_exact, heap, "vector v5 exact heap workspace", e)) return err(e);
    // Counts every term given, including those `resolve_terms` will leave out. A term on "color"
    // with the value "red" adds 48 + 5 for the term and 24 + 2 + 3 for the value, 82 bytes in all.
    for (const NativeFilterTerm& t : filters) {
        const std::string_view name = "vector v5 filter workspace";
        if (!checked_add(filter_ws, 48, name, e) || !checked_add(filter_ws, t.property.size(), name, e)) return err(e);
        for (const Value& v : t.values) {
            uint64_t add = 32;
            if (v.kind() == Value::Kind::Bool) add = 27;
            if (const std::string* str = v.get_if<std::string>()) add = 24 + 2 + uint64_t{str->size()};
            if (!checked_add(filter_ws, add, name, e)) return err(e);
        }
    }
    uint64_t base = heap;
    const std::string_view base_name = "vector v5 base query workspace";
    if (!checked_add(base, rerank, base_name, e) || !checked_add(base, 20 * pages, base_name, e) ||
        !checked_add(base, filter_ws, base_name, e) || !checked_add(base, 4 * uint64_t{f.dimension}, base_name, e)) {
        return err(e);
    }
    uint64_t exact = 0, largest_nav_raw = 0;
    std::vector<uint64_t> nav_compressed;
    nav_compressed.reserve(pages);
    for (const PageRecord& pr : f.pages) {
        // The rerank holds one page at a time, stored and decompressed together, so the costliest
        // single page sets the need.
        exact = std::max(exact, uint64_t{pr.exact.compressed_len} + pr.exact.raw_len);
        largest_nav_raw = std::max<uint64_t>(largest_nav_raw, pr.navigation.raw_len);
        nav_compressed.push_back(pr.navigation.compressed_len);
    }
    // Room for the one row that `rerank` copies out to score.
    exact += 4 * uint64_t{f.dimension};
    // Which pages share a batch depends on the query, so the plan assumes the worst: the largest
    // blocks together. Stored lengths 5, 9 and 7 with a batch of 2 count as 16.
    std::sort(nav_compressed.begin(), nav_compressed.end(), std::greater<>());
    z.batch = std::min<uint64_t>(pages, 16);
    // Starts from the widest batch and gives up one page at a time. With 40 bytes of base, 30 for
    // decoding, 10 per stored page and a capacity of 100, a batch of 4 needs 110 and a batch of 3
    // fits. At one page the loop stops even if the total is still above capacity, and that total
    // is returned as it is.
    while (true) {
        uint64_t batch_bytes = 0;
        for (uint64_t i = 0; i < z.batch; ++i) {
            if (!checked_add(batch_bytes, nav_compressed[i], "vector v5 compressed nav batch workspace", e)) return err(e);
        }
        uint64_t nav = batch_bytes;
        if (!checked_add(nav, 6 * largest_nav_raw, "vector v5 navigation workspace", e)) return err(e);
        z.total = base;
        // The probe's buffers are gone before the rerank starts, so the larger stage counts and
        // not their sum.
        if (!checked_add(z.total, std::max(nav, exact), "vector v5 total query workspace", e)) return err(e);
        if (z.total <= capacity || z.batch <= 1) break;
        --z.batch;
    }
    return z;
}

// A native term resolved to value keys.
struct ResolvedTerm {
    // Points into the caller's filter terms, which must outlive this struct.
    const std::string* property = nullptr;
    std::vector<std::string> keys;
};

// A term left out here is not an error: it is missing from the applied count, and the rows it
// would exclude stay in. A term with no values resolves to no keys and then admits no row.
std::vector<ResolvedTerm> resolve_terms(const Footer& f, std::span<const NativeFilterTerm> filters) {
    std::vector<ResolvedTerm> out;
    for (const NativeFilterTerm& t : filters) {
        // The binary search relies on the footer's property names being sorted.
        if (!std::binary_search(f.filter_properties.begin(), f.filter_properties.end(), t.property)) continue;
        ResolvedTerm r{&t.property, {}};
        bool native = true;
        for (const Value& v : t.values) {
            if (const bool* b = v.get_if<bool>()) {
                r.keys.emplace_back(bool_filter_key(*b));
            } else if (const std::string* s = v.get_if<std::string>()) {
                r.keys.push_back(string_filter_key(*s));
            } else {
                // One value without a key disqualifies the whole term. Applying only "a" out of
                // {"a", 5} would wrongly drop the rows that hold 5.
                native = false;
                break;
            }
        }
        if (native) out.push_back(std::move(r));
    }
    return out;
}

// Checks a decoded navigation page against its record.
StorageResult<void> check_page(const NavigationPage& p, uint64_t n, uint64_t d) {
    // The probe indexes ids, scales and codes by row without further tests, so their lengths must
    // match the row count first.
    if (p.node_ids.size() != n || p.scales.size() != n || p.codes.size() != n * d) {
        return err(search_invariant("vector v5 navigation page length mismatch"));
    }
    for (float s : p.scales) {
        if (!std::isfinite(s) || s < 0.0f) return err(search_invariant("vector v5 navigation page has invalid scale"));
    }
    // Bitmaps hold 64 rows a word, rounded up: 70 rows need 2 words.
    const uint64_t w = (n + 63) / 64;
    for (const auto& [name, values] : p.filters) {
        for (const auto& [key, words] : values) {
            if (words.size() != w) return err(search_invariant("vector v5 navigation filter bitmap length mismatch"));
            // The spare bits of the last word must be clear; for 70 rows only its low 6 bits may
            // be set. A multiple of 64 has no spare bits, and an empty page has no last word to
            // look at, so both skip the test.
            if (n % 64 != 0 && (words.back() >> (n % 64)) != 0) {
                return err(search_invariant("vector v5 navigation filter has out-of-range bits"));
            }
        }
    }
    return {};
}

// Stable sorts: the orders used are total, so std::stable_sort gives the specified result.
template <class T, class Less>
void stable(std::vector<T>& v, Less less) {
    std::stable_sort(v.begin(), v.end(), less);
}

// A page and the f64 key of its leaf centroid's score.
struct Ranked {
    uint32_t page;
    double key;
};

// The navigation stage: reads the ranked pages (widening under native filters) and keeps the c
// best candidates by int8 score. Sets the pages read and the eligible rows of `result`.
StorageResult<std::vector<Candidate>> probe_pages(const Segment& seg, std::span<const float> query, uint64_t k,
                                                  const Sizes& z, const std::vector<Ranked>& ranked,
                                                  const std::vector<ResolvedTerm>& terms, const ReadContext& ctx,
                                                  SearchResult& result) {
    const Footer& f = seg.footer;
    const uint64_t d = f.dimension;
    // The candidate heap's front is its worst entry.
    std::vector<Candidate> heap;
    heap.reserve(z.c);
    uint64_t visit = 0;
    std::vector<SharedBytes> buffers;
    std::vector<ByteRange> ranges;
    std::string raw;
    // The current window into `ranked`. Each widening starts where the last one ended, so no page
    // is read twice.
    uint64_t begin = 0, end = z.probe;
    while (true) {
        // The batch is 0 only when the segment has no pages; `end` is then 0 as well and the loop
        // does not run.
        for (uint64_t b0 = begin; b0 < end; b0 += z.batch) {
            KORVEL_TRY(ctx.check());
            const uint64_t b1 = std::min(end, b0 + z.batch);
            ranges.clear();
            for (uint64_t i = b0; i < b1; ++i) {
                const BlockRef& nav = f.pages[ranked[i].page].navigation;
                if (nav.offset > UINT64_MAX - nav.compressed_len) {
                    return err(search_invariant("vector v5 block range overflows u64"));
                }
                ranges.push_back({nav.offset, nav.offset + nav.compressed_len});
            }
            // One buffer per range, in the same order, so the page at `i` finds its bytes at `i -
            // b0`.
            buffers.assign(ranges.size(), SharedBytes());
            KORVEL_TRY(seg.source->read_ranges(ranges, buffers));
            for (uint64_t i = b0; i < b1; ++i) {
                const uint32_t page_index = ranked[i].page;
                const PageRecord& pr = f.pages[page_index];
                const SharedBytes& stored = buffers[i - b0];
                // A short or long read is reported here, with both lengths, before any byte is
                // decoded.
                if (stored.size() != pr.navigation.compressed_len) {
                    return err(search_invariant(v5::fill("vector v5 navigation block length {} != expected {}",
                                                            stored.size(), pr.navigation.compressed_len)));
                }
                KORVEL_TRY(decode_block(stored.view(), pr.navigation, "navigation page", raw));
                auto decoded = decode_navigation_page(raw);
                if (!decoded) {
                    return err(search_invariant(
                        v5::fill("vector v5 navigation page decode failed: {}", decoded.error())));
                }
                const NavigationPage& page = *decoded;
                const uint64_t n = pr.rows;
                KORVEL_TRY(check_page(page, n, d));
                // Per term, the bitmaps of its keys present on this page.
                std::vector<std::vector<const std::vector<uint64_t>*>> term_maps(terms.size());
                // A page without any filter bitmaps cannot satisfy a term, so under filters it is
                // skipped whole.
                bool page_admits = terms.empty() || !page.filters.empty();
                for (size_t t = 0; t < terms.size() && page_admits; ++t) {
                    auto prop = page.filters.find(*terms[t].property);
                    // No bitmaps for the property means no row of this page can match the term. A
                    // skipped page still counts as read.
                    if (prop == page.filters.end()) {
                        page_admits = false;
                        break;
                    }
                    for (const std::string& key : terms[t].keys) {
                        auto v = prop->second.find(key);
                        if (v != prop->second.end()) term_maps[t].push_back(&v->second);
                    }
                    if (term_maps[t].empty()) page_admits = false;
                }
                if (!page_admits) continue;
                for (uint64_t r = 0; r < n; ++r) {
                    bool eligible = true;
                    // Every term must match, and a term matches when any of its keys has the row's
                    // bit set. Row 70 is bit 6 of word 1.
                    for (const auto& maps : term_maps) {
                        bool any = false;
                        for (const std::vector<uint64_t>* words : maps) any = any || (((*words)[r / 64] >> (r % 64)) & 1);
                        if (!any) {
                            eligible = false;
                            break;
                        }
                    }
                    if (!eligible) continue;
                    // Counts rows that pass the filters, whether or not they enter the heap,
                    // because this count decides if the search widens.
                    ++result.eligible_rows;
                    if (r >= (uint64_t{1} << 32)) return err(search_invariant("vector v5 row exceeds u32"));
                    const std::span<const int8_t> codes(page.codes.data() + r * d, d);
                    const float score = navigation_score(seg.metric, codes, page.scales[r], query);
                    Candidate cand{page.node_ids[r], visit, page_index, static_cast<uint32_t>(r), score,
                                   key_of(seg.metric, score)};
                    // Fills up to `c` entries, then replaces the worst one only when the newcomer
                    // is better. `search` returns early for k = 0 or an empty segment, so `c` is
                    // at least 1 and the heap has a front once it is full.
                    if (heap.size() < z.c) {
                        heap.push_back(cand);
                        std::push_heap(heap.begin(), heap.end(), candidate_better);
                    } else if (candidate_better(cand, heap.front())) {
                        // Moves the worst entry to the back, where it is overwritten before the
                        // heap is restored.
                        std::pop_heap(heap.begin(), heap.end(), candidate_better);
                        heap.back() = cand;
                        std::push_heap(heap.begin(), heap.end(), candidate_better);
                    }
                    if (visit == UINT64_MAX) return err(search_invariant("vector v5 visit order overflows u64"));
                    ++visit;
                }
            }
        }
        // Native filters that leave too few rows widen the read, doubling up to the limit.
        if (!terms.empty() && result.eligible_rows < k && end < z.limit) {
            begin = end;
            // From 4 pages with a limit of 32 the windows are 0-4, 4-8, 8-16 and 16-32, stopping
            // as soon as k rows have passed. The `end + 1` keeps the window growing even from
            // zero.
            end = std::min(z.limit, std::max(2 * end, end + 1));
            continue;
        }
        result.pages_read = end;
        break;
    }
    // Still in heap order, not sorted; the rerank imposes its own order.
    return heap;
}

// The rerank stage: exact scores of the candidates, page by page, into a heap of the k' best.
StorageResult<std::vector<ExactEntry>> rerank(const Segment& seg, std::span<const float> query, const Sizes& z,
                                              std::vector<Candidate>& heap, const ReadContext& ctx) {
    const Footer& f = seg.footer;
    const uint64_t d = f.dimension;
    std::string raw;
    // Grouping by page means each exact page is read and decompressed once, however many
    // candidates it holds.
    stable(heap, [](const Candidate& a, const Candidate& b) {
        if (a.page != b.page) return a.page < b.page;
        if (a.row != b.row) return a.row < b.row;
        return a.visit < b.visit;
    });

    std::vector<ExactEntry> exact_heap;
    exact_heap.reserve(z.k_exact);
    const ann::space::ExactScorer scorer(seg.metric, query);
    std::vector<float> row(d);
    for (size_t g = 0; g < heap.size();) {
        KORVEL_TRY(ctx.check());
        const uint32_t page_index = heap[g].page;
        const PageRecord& pr = f.pages[page_index];
        if (pr.exact.offset > UINT64_MAX - pr.exact.compressed_len) {
            return err(search_invariant("vector v5 block range overflows u64"));
        }
        SharedBytes stored = KORVEL_TRY(seg.source->read_range(pr.exact.offset, pr.exact.offset + pr.exact.compressed_len));
        if (stored.size() != pr.exact.compressed_len) {
            return err(search_invariant(
                v5::fill("vector v5 exact block length {} != expected {}", stored.size(), pr.exact.compressed_len)));
        }
        KORVEL_TRY(decode_block(stored.view(), pr.exact, "exact page", raw));
        const uint64_t cells = uint64_t{pr.rows} * d;
        // Below 2^62 cells, the multiplication by 4 that follows cannot overflow.
        if (cells >= (uint64_t{1} << 62)) return err(search_invariant("vector v5 exact page size overflows"));
        if (raw.size() != cells * 4) {
            return err(search_invariant(v5::fill("vector v5 exact page length {} != expected {}", raw.size(), cells * 4)));
        }
        // Consumes the run of candidates on this page. The first one matches by construction, so
        // the outer loop always moves on.
        for (; g < heap.size() && heap[g].page == page_index; ++g) {
            // With 3 dimensions, row 2 starts at byte 24 and spans 12 bytes.
            const uint64_t start = uint64_t{heap[g].row} * d * 4;
            if (start + d * 4 > raw.size()) return err(search_invariant("vector v5 exact row out of range"));
            // Copied out because bytes inside a string need not be aligned for floats.
            std::memcpy(row.data(), raw.data() + start, d * 4);
            // Narrowed before the key is taken, so entries are chosen by the very value that is
            // reported.
            const float s = static_cast<float>(scorer.score(row));
            ExactEntry entry{heap[g].id, key_of(seg.metric, s), s};
            if (exact_heap.size() < z.k_exact) {
                exact_heap.push_back(entry);
                std::push_heap(exact_heap.begin(), exact_heap.end(), exact_better);
            } else if (!exact_heap.empty() && exact_better(entry, exact_heap.front())) {
                std::pop_heap(exact_heap.begin(), exact_heap.end(), exact_better);
                exact_heap.back() = entry;
                std::push_heap(exact_heap.begin(), exact_heap.end(), exact_better);
            }
        }
    }
    return exact_heap;
}

}  // namespace

SearchParams params_for_ef(uint64_t k, uint64_t ef, uint64_t page_count) {
    const uint64_t pages = std::max<uint64_t>(page_count, 1);
    SearchParams p;
    p.k = k;
    // Adding the remainder test rounds up without the overflow that `ef + 63` could have. An `ef`
    // of 300 gives 5 pages and so a limit of 40, or 20 if the segment has only 20 pages.
    p.probe_pages = std::min(pages, std::max<uint64_t>(4, ef / 64 + (ef % 64 != 0)));
    p.page_limit = std::min(pages, 8 * p.probe_pages);
    p.rerank_multiplier = 8;
    return p;
}

float navigation_score(ann::Metric metric, std::span<const int8_t> codes, float scale, std::span<const float> q) {
    // Only the dimensions both sides have are scored, which keeps the loops in bounds when the
    // lengths differ.
    const size_t m = std::min(codes.size(), q.size());
    // Codes {3, 4} with scale 0.5 stand for {1.5, 2}; against {1, 0} the dot product is 1.5 and
    // the norms are 2.5 and 1, giving 0.6.
    if (metric == ann::Metric::Cosine) {
        float dot = 0.0f, vv = 0.0f, qq = 0.0f;
        for (size_t i = 0; i < m; ++i) {
            const float v = static_cast<float>(codes[i]) * scale;
            dot += q[i] * v;
            vv += v * v;
            qq += q[i] * q[i];
        }
        // A zero vector has no direction; returning 0 avoids the NaN of 0 / 0.
        if (vv == 0.0f || qq == 0.0f) return 0.0f;
        return dot / (std::sqrt(vv) * std::sqrt(qq));
    }
    if (metric == ann::Metric::Dot) {
        // Negative zero is the true neutral start of a float sum: starting from +0.0 would turn a
        // sum of negative zeros into +0.0, which the total order ranks differently.
        float sum = -0.0f;
        for (size_t i = 0; i < m; ++i) sum += (static_cast<float>(codes[i]) * scale) * q[i];
        return sum;
    }
    float sum = -0.0f;
    for (size_t i = 0; i < m; ++i) {
        const float diff = q[i] - static_cast<float>(codes[i]) * scale;
        sum += diff * diff;
    }
    // The distance itself, not its square.
    return std::sqrt(sum);
}

StorageResult<uint64_t> search_workspace_bytes(const Segment& segment, const SearchParams& params,
                                               std::span<const NativeFilterTerm> filters, uint64_t capacity) {
    // The same plan `search` makes, so both agree for equal capacities. The capacity matters
    // because a smaller one can shrink the batch and with it the total.
    Sizes z = KORVEL_TRY(plan_sizes(segment, params, filters, capacity));
    return z.total;
}

StorageResult<SearchResult> search(const Segment& seg, std::span<const float> query, const SearchParams& params,
                                   std::span<const NativeFilterTerm> filters, const SearchWorkspacePool& pool,
                                   const ReadContext& ctx) {
    const Footer& f = seg.footer;
    const uint64_t d = f.dimension;
    if (query.size() != d) {
        return err(search_invariant(
            v5::fill("vector v5 query dimension {} != index dimension {}", query.size(), f.dimension)));
    }
    for (float x : query) {
        if (!std::isfinite(x)) return err(search_invariant("vector v5 query contains a non-finite component"));
    }
    SearchResult result;
    // Comes after the query checks, so a malformed query fails even when nothing is wanted, and
    // before the reservation, so an empty search takes no workspace.
    if (params.k == 0 || f.point_count == 0) return result;

    const Sizes z = KORVEL_TRY(plan_sizes(seg, params, filters, pool.capacity_bytes()));
    // Held until the search returns, on every path.
    SearchWorkspaceLease lease = KORVEL_TRY(pool.acquire("vector v5 search", z.total, ctx));

    const std::vector<ResolvedTerm> terms = resolve_terms(f, filters);
    result.applied_filters = terms.size();

    // Rank the pages by their leaf centroids.
    std::vector<Ranked> ranked;
    ranked.reserve(f.pages.size());
    for (const CentroidNode& node : f.nodes) {
        // Nodes without a page only lead to other nodes.
        if (!node.page) continue;
        const float s = navigation_score(seg.metric, node.codes, node.scale, query);
        ranked.push_back({*node.page, static_cast<double>(key_of(seg.metric, s))});
    }
    // The probe reads `ranked` up to a limit derived from the page count, so a shorter list would
    // be indexed past its end.
    if (ranked.size() != f.pages.size()) {
        return err(search_invariant("vector v5 centroid traversal did not reach every page"));
    }
    stable(ranked, [](const Ranked& a, const Ranked& b) {
        const int64_t ka = total_key64(a.key), kb = total_key64(b.key);
        if (ka != kb) return ka > kb;
        // Equal scores fall back to the page index, which keeps the probing order the same from
        // run to run.
        return a.page < b.page;
    });

    std::vector<Candidate> heap = KORVEL_TRY(probe_pages(seg, query, params.k, z, ranked, terms, ctx, result));
    std::vector<ExactEntry> exact_heap = KORVEL_TRY(rerank(seg, query, z, heap, ctx));
    const bool ascending = seg.metric == ann::Metric::Euclidean;
    // The heap only kept the best entries, without ordering them. Euclidean puts 0.5 before 2.0;
    // the other metrics put 2.0 first.
    stable(exact_heap, [ascending](const ExactEntry& a, const ExactEntry& b) {
        const int32_t ka = total_key32(a.score), kb = total_key32(b.score);
        if (ka != kb) return ascending ? ka < kb : ka > kb;
        return a.id.bytes < b.id.bytes;
    });
    result.hits.reserve(exact_heap.size());
    for (const ExactEntry& e : exact_heap) result.hits.push_back({e.id, e.score});
    return result;
}

}  // namespace korvel::sst::vector::v5
