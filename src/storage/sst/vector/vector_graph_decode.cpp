/*
 * Turns one stored graph object into a LoadedVectorGraph, or refuses it. The first eight bytes
 * choose the version, which decides whether filter postings are read at the end of the body.
 * read_body copies the fields into a RawBody in their stored order, testing nothing but the
 * encoding, and the check_ functions then test that body before any of it is moved into the
 * result. The counts of ids, rows and lists are compared first, because the later checks index by
 * that one count n.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "ann/space.h"
#include "core/binary_codec.h"
#include "core/little_endian.h"
#include "storage/sst/vector/vector_graph.h"

namespace korvel::sst::vector {
namespace {

constexpr std::string_view kBytesRemaining = "Slice had bytes remaining after deserialization";
// A declared list length reserves at most this much ahead of its elements.
constexpr uint64_t kReserveCap = uint64_t{1} << 20;

template <class T>
size_t reserve_for(uint64_t count) {
    // A declared count of 2^40 row ends reserves only 2^20 / 8 = 131072 of them, and the vector
    // grows further only as elements really arrive. A damaged count therefore costs little memory
    // before the reader runs out of bytes.
    return static_cast<size_t>(std::min<uint64_t>(count, kReserveCap / sizeof(T)));
}

StorageError refuse(std::string message) { return StorageError::invariant(message); }

// The body as stored, before any check beyond its encoding.
struct RawBody {
    uint32_t dim = 0;
    std::string metric;
    std::vector<NodeId> ids;
    bool int8 = false;
    // F32 rows (or Int8 code rows) of any length, flat: row i is [row_ends[i-1], row_ends[i]).
    std::vector<uint64_t> row_ends;
    std::vector<float> values;
    std::vector<int8_t> codes;
    std::vector<float> scales;
    ann::FlatAdjacency adjacency;
    uint32_t entry = 0;
    FilterPostings filters;

    // Rows of lengths 3 and 3 give row_ends 3 and 6, so row 1 begins at row_ends[0] = 3. Offsets
    // count elements, not bytes.
    size_t row_begin(size_t i) const { return i == 0 ? 0 : row_ends[i - 1]; }
};

// `count` fixed-size elements, all present before anything is allocated.
CodecResult<std::string_view> elements(BinaryReader& r, uint64_t count, size_t size) {
    // Dividing the remaining bytes avoids a product that could wrap: with count 2^62 and size 4,
    // count * size is 0 in 64 bits and would pass a test against the remaining length.
    if (count > r.remaining() / size) return err(CodecError{std::string(binary_codec::kUnexpectedEnd)});
    return r.raw(count * size);
}

template <class T>
void append_le(std::vector<T>& out, std::string_view bytes) {
    const size_t n = bytes.size() / sizeof(T);
    const size_t at = out.size();
    out.resize(at + n);
    for (size_t i = 0; i < n; ++i) out[at + i] = le::load<T>(bytes.data() + i * sizeof(T));
}

void append_f32(std::vector<float>& out, std::string_view bytes) {
    const size_t n = bytes.size() / 4;
    const size_t at = out.size();
    out.resize(at + n);
    // The bit pattern is kept as stored, so NaN and infinity pass through here; check_f32_rows and
    // check_int8_rows refuse them later.
    for (size_t i = 0; i < n; ++i) out[at + i] = std::bit_cast<float>(le::load<uint32_t>(bytes.data() + i * 4));
}

// The range and order of the elements are left to check_postings, which knows the point count.
CodecResult<FilterPosting> read_posting(BinaryReader& r) {
    FilterPosting p;
    const uint32_t variant = KORVEL_TRY(r.variant(2));
    const uint64_t n = KORVEL_TRY(r.u64());
    if (variant == 0) {
        p.kind = FilterPosting::Kind::Sparse;
        append_le(p.ordinals, KORVEL_TRY(elements(r, n, 4)));
    } else {
        p.kind = FilterPosting::Kind::Dense;
        append_le(p.words, KORVEL_TRY(elements(r, n, 8)));
    }
    return p;
}

// Fields must be read in exactly the stored order, since each one starts where the last ended.
// Counts are taken as declared and may disagree with one another until decode_vector_graph
// compares them.
CodecResult<RawBody> read_body(std::string_view body, bool with_filters) {
    BinaryReader r(body);
    RawBody b;
    b.dim = KORVEL_TRY(r.u32());
    b.metric = std::string(KORVEL_TRY(r.text()));

    const uint64_t id_count = KORVEL_TRY(r.u64());
    b.ids.reserve(reserve_for<NodeId>(id_count));
    for (uint64_t i = 0; i < id_count; ++i) {
        const std::string_view raw = KORVEL_TRY(r.raw(16));
        NodeId id;
        std::memcpy(id.bytes.data(), raw.data(), 16);
        b.ids.push_back(id);
    }

    b.int8 = KORVEL_TRY(r.variant(2)) == 1;
    const uint64_t rows = KORVEL_TRY(r.u64());
    b.row_ends.reserve(reserve_for<uint64_t>(rows));
    for (uint64_t i = 0; i < rows; ++i) {
        const uint64_t len = KORVEL_TRY(r.u64());
        if (b.int8) {
            const std::string_view raw = KORVEL_TRY(elements(r, len, 1));
            b.codes.insert(b.codes.end(), reinterpret_cast<const int8_t*>(raw.data()),
                           reinterpret_cast<const int8_t*>(raw.data() + raw.size()));
            b.row_ends.push_back(b.codes.size());
        } else {
            append_f32(b.values, KORVEL_TRY(elements(r, len, 4)));
            b.row_ends.push_back(b.values.size());
        }
    }
    if (b.int8) {
        const uint64_t n = KORVEL_TRY(r.u64());
        append_f32(b.scales, KORVEL_TRY(elements(r, n, 4)));
    }

    const uint64_t lists = KORVEL_TRY(r.u64());
    b.adjacency.offsets.reserve(reserve_for<uint64_t>(lists) + 1);
    for (uint64_t i = 0; i < lists; ++i) {
        const uint64_t len = KORVEL_TRY(r.u64());
        append_le(b.adjacency.neighbors, KORVEL_TRY(elements(r, len, 4)));
        // Offsets count the neighbours of all lists so far: lists of 2 and 3 neighbours push 2 and
        // 5.
        b.adjacency.offsets.push_back(b.adjacency.neighbors.size());
    }
    b.entry = KORVEL_TRY(r.u32());

    if (with_filters) {
        const uint64_t properties = KORVEL_TRY(r.u64());
        for (uint64_t i = 0; i < properties; ++i) {
            std::string property(KORVEL_TRY(r.text()));
            const uint64_t keys = KORVEL_TRY(r.u64());
            std::map<std::string, FilterPosting> postings;
            for (uint64_t j = 0; j < keys; ++j) {
                std::string key(KORVEL_TRY(r.text()));
                postings.insert_or_assign(std::move(key), KORVEL_TRY(read_posting(r)));
            }
            // A repeated property replaces the earlier one whole.
            b.filters.insert_or_assign(std::move(property), std::move(postings));
        }
    }
    // Leftover bytes mean that the body does not have this layout, for instance postings behind a
    // version 3 magic, so they fail the decode instead of being ignored.
    if (r.remaining() != 0) return err(CodecError{std::string(kBytesRemaining)});
    return b;
}

struct MetricForm {
    ann::Metric metric;
    bool mips;
    bool euclidean;
};

std::optional<MetricForm> metric_form(std::string_view metric) {
    if (metric == "cosine") return MetricForm{ann::Metric::Cosine, false, false};
    if (metric == "dot") return MetricForm{ann::Metric::Dot, false, false};
    if (metric == "dot-mips") return MetricForm{ann::Metric::Dot, true, false};
    if (metric == "euclidean") return MetricForm{ann::Metric::Euclidean, false, true};
    return std::nullopt;
}

// Also establishes the layout that the builder relies on: once every row has length dim, values
// holds n * dim floats and row i starts at i * dim.
StorageResult<void> check_f32_rows(const RawBody& b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const size_t begin = b.row_begin(i), len = b.row_ends[i] - begin;
        if (len != b.dim) {
            return err(refuse("vector graph f32 vector " + std::to_string(i) + " has dimension " +
                              std::to_string(len) + " (expected " + std::to_string(b.dim) + ")"));
        }
        float sum = -0.0f;
        for (size_t j = begin; j < begin + len; ++j) {
            const float c = b.values[j];
            if (!std::isfinite(c)) {
                return err(refuse("vector graph f32 vector " + std::to_string(i) +
                                  " has a non-finite component"));
            }
            sum = sum + c * c;
            // Finite components can still overflow when squared: 2e19 is a valid float, but its
            // square, 4e38, is above the largest float, about 3.4e38, and sum becomes infinite.
            if (!std::isfinite(sum)) {
                return err(refuse("vector graph f32 vector " + std::to_string(i) +
                                  " has a non-finite norm"));
            }
        }
    }
    return {};
}

StorageResult<void> check_int8_rows(const RawBody& b, size_t n) {
    // GraphHitMapper scores an int8 hit as 1 - distance, and the builder takes the int8 branch
    // before it looks at mips, so both rely on this restriction.
    if (b.metric != "cosine") return err(refuse("vector graph int8 storage requires the cosine metric"));
    if (n != b.scales.size()) return err(refuse("vector graph int8 codes/scales mismatch"));
    for (size_t i = 0; i < n; ++i) {
        const std::string row = "vector graph int8 code " + std::to_string(i);
        const size_t begin = b.row_begin(i), len = b.row_ends[i] - begin;
        if (len != b.dim) {
            return err(refuse(row + " has dimension " + std::to_string(len) + " (expected " +
                              std::to_string(b.dim) + ")"));
        }
        const float scale = b.scales[i];
        // -0.0 compares equal to zero and is accepted.
        if (!std::isfinite(scale) || scale < 0.0f) return err(refuse(row + " has an invalid scale"));
        const std::span<const int8_t> codes(b.codes.data() + begin, len);
        if (scale == 0.0f && std::any_of(codes.begin(), codes.end(), [](int8_t c) { return c != 0; })) {
            return err(refuse(row + " has non-zero components at zero scale"));
        }
        if (!std::isfinite(ann::space::int8_norm(codes, scale))) {
            return err(refuse(row + " has a non-finite norm"));
        }
    }
    return {};
}

// Sorts ordinals rather than the ids themselves, because the position of an id is its ordinal and
// must not change. Equal ids end up side by side, so comparing adjacent entries finds every
// duplicate.
StorageResult<void> check_ids(const std::vector<NodeId>& ids) {
    std::vector<uint32_t> order(ids.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return ids[a] < ids[b]; });
    for (size_t i = 1; i < order.size(); ++i) {
        if (ids[order[i - 1]] == ids[order[i]]) return err(refuse("vector graph contains duplicate node ids"));
    }
    return {};
}

// seen_in is stamped with the list number j and needs no clearing between lists, because a stamp
// left by an earlier list differs from j.
StorageResult<void> check_adjacency(const ann::FlatAdjacency& adjacency, size_t n) {
    // The list in which each ordinal was last seen; all ones is never a list number.
    std::vector<uint32_t> seen_in(n, std::numeric_limits<uint32_t>::max());
    for (size_t j = 0; j < n; ++j) {
        const std::string list = "vector graph adjacency " + std::to_string(j);
        const auto neighbors = adjacency.list(j);
        // n is at least 1 inside the loop, so n - 1 cannot wrap. In a graph of one point the list
        // must be empty.
        if (neighbors.size() > n - 1) return err(refuse(list + " exceeds the corpus"));
        for (uint32_t u : neighbors) {
            // Must come before seen_in[u] is read, which has only n entries.
            if (u >= n) return err(refuse(list + " has an out-of-range neighbor"));
            if (u == j) return err(refuse(list + " contains a self-loop"));
            if (seen_in[u] == j) return err(refuse(list + " contains a duplicate neighbor"));
            seen_in[u] = static_cast<uint32_t>(j);
        }
    }
    return {};
}

StorageResult<void> check_postings(const FilterPostings& filters, size_t n) {
    const size_t words = (n + 63) / 64;
    for (const auto& [property, postings] : filters) {
        for (const auto& [key, p] : postings) {
            if (p.kind == FilterPosting::Kind::Dense) {
                if (p.words.size() > words) return err(refuse("vector graph dense filter posting exceeds corpus"));
                // Only a bitmap of full length can have bits at or past n. 70 points need (70 +
                // 63) / 64 = 2 words, and the second, shifted right by 6, must leave zero. When n
                // is a multiple of 64 there are no spare bits, and a shift by 0 would test valid
                // ones.
                if (n % 64 != 0 && words > 0 && p.words.size() == words &&
                    (p.words.back() >> (n % 64)) != 0) {
                    return err(refuse("vector graph dense filter posting has out-of-range bits"));
                }
            } else {
                // Testing the last ordinal against n is enough, because strictly ascending order
                // bounds the rest and rules out repeats. For n = 10, {2, 12, 9} passes the first
                // test and fails the second at 12 < 9.
                bool ok = p.ordinals.empty() || p.ordinals.back() < n;
                for (size_t i = 1; ok && i < p.ordinals.size(); ++i) ok = p.ordinals[i - 1] < p.ordinals[i];
                if (!ok) return err(refuse("vector graph sparse filter posting is invalid"));
            }
        }
    }
    return {};
}

// Gives every row one more component, sqrt(max(M - s, 0)) with s the row's sum of squares and
// M the largest s, so all rows share the norm sqrt(M) and the cosine order against a query
// extended by 0 is the order of the plain dot products.
ann::F32Rows mips_rows(const std::vector<float>& values, size_t dim, size_t n) {
    // Rows (3, 4) and (1, 0) have sums 25 and 1, so M is 25 and the added components are 0 and
    // sqrt(24), about 4.9; both rows then have norm 5.
    std::vector<float> sums(n);
    float most = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        sums[i] = ann::space::sum_of_squares({values.data() + i * dim, dim});
        most = std::max(most, sums[i]);
    }
    ann::F32Rows rows;
    rows.width = dim + 1;
    rows.count = n;
    rows.values.resize(n * (dim + 1));
    for (size_t i = 0; i < n; ++i) {
        float* out = rows.values.data() + i * (dim + 1);
        std::copy_n(values.data() + i * dim, dim, out);
        out[dim] = std::sqrt(std::max(most - sums[i], 0.0f));
    }
    return rows;
}

std::string magic_list(std::string_view magic) {
    std::string out = "[";
    for (size_t i = 0; i < magic.size(); ++i) {
        if (i > 0) out += ", ";
        // The cast to uint8_t keeps bytes above 127 from printing as negative numbers.
        out += std::to_string(static_cast<uint8_t>(magic[i]));
    }
    return out + "]";
}

}  // namespace

StorageResult<LoadedVectorGraph> decode_vector_graph(std::string_view object) {
    if (object.size() < 8) return err(refuse("vector graph body too short for magic"));
    const std::string_view magic = object.substr(0, 8);
    const bool v4 = magic == kVectorGraphMagicV4;
    if (!v4 && magic != kVectorGraphMagicV3) {
        return err(refuse("vector graph magic mismatch: " + magic_list(magic)));
    }
    auto decoded = read_body(object.substr(8), v4);
    if (!decoded) {
        return err(refuse(std::string(v4 ? "vector graph decode failed: "
                                         : "legacy vector graph decode failed: ") +
                          decoded.error().message));
    }
    RawBody& b = *decoded;
    const auto form = metric_form(b.metric);
    if (!form) return err(refuse("vector graph unknown metric: " + b.metric));
    const size_t n = b.row_ends.size();
    if (n != b.ids.size() || n != b.adjacency.count()) return err(refuse("vector graph body length mismatch"));
    // The limit itself is allowed: with n = 2^32 - 1 the largest ordinal is 2^32 - 2, so the
    // all-ones mark in check_adjacency never equals a list number.
    if (n > std::numeric_limits<uint32_t>::max()) {
        return err(refuse("vector graph exceeds the u32 ordinal space"));
    }
    if (n > 0 && b.entry >= n) return err(refuse("vector graph entry out of range"));
    if (n == 0 && b.entry != 0) return err(refuse("empty vector graph has a non-zero entry point"));
    KORVEL_TRY(b.int8 ? check_int8_rows(b, n) : check_f32_rows(b, n));
    KORVEL_TRY(check_ids(b.ids));
    KORVEL_TRY(check_adjacency(b.adjacency, n));
    KORVEL_TRY(check_postings(b.filters, n));

    // No check follows, so the parts are moved out of b instead of copied. n and form were taken
    // earlier and hold no reference into b.
    LoadedVectorGraph g;
    g.metric = std::move(b.metric);
    g.ids = std::move(b.ids);
    g.adjacency = std::move(b.adjacency);
    g.entry = b.entry;
    g.filters = std::move(b.filters);
    g.dim = b.dim;
    g.mips = form->mips;
    g.metric_kind = form->metric;
    if (b.int8) {
        g.space.kind = ann::GraphSpace::Kind::Int8;
        g.space.int8.codes = std::move(b.codes);
        g.space.int8.scales = std::move(b.scales);
        // An empty graph gets width 0 here, while g.dim keeps the stored dimension that searches
        // compare with the query length.
        g.space.int8.width = n > 0 ? b.dim : 0;
        g.space.row_norms = ann::space::int8_row_norms(g.space.int8);
    } else if (form->mips) {
        // The rows share one norm after the extension, so the cosine space can navigate in dot
        // product order. metric_kind stays Dot for scoring and sorting.
        g.space.kind = ann::GraphSpace::Kind::Cosine;
        g.space.f32 = mips_rows(b.values, b.dim, n);
        g.space.row_norms = ann::space::f32_row_norms(g.space.f32);
    } else {
        g.space.kind = form->euclidean ? ann::GraphSpace::Kind::Euclidean : ann::GraphSpace::Kind::Cosine;
        g.space.f32.values = std::move(b.values);
        g.space.f32.width = b.dim;
        g.space.f32.count = n;
        if (!form->euclidean) g.space.row_norms = ann::space::f32_row_norms(g.space.f32);
    }
    return g;
}

}  // namespace korvel::sst::vector
