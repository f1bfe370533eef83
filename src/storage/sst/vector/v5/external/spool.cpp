/*
 * Turns vector rows into checksummed records and back, refusing rows that are malformed or over
 * the limits. SpoolWriter validates, encodes and budgets a row before any byte of its record is
 * written, then updates its counters. A reader calls read_spool_header, which rewinds and checks
 * the dimension, then read_spool_row until it gives an empty optional. The input spool and the
 * partition spools share write_spool_row and write_header, so one decoder serves both. A partition
 * spool gets its header on creation, the input spool only with its first row, which fixes the
 * dimension.
 */
#include "storage/sst/vector/v5/external/spool.h"

#include <bit>
#include <cmath>
#include <cstring>
#include "storage/sst/vector/v5/v5_text.h"

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/utf8.h"

namespace korvel::sst::vector::v5_external {
namespace {

StorageError spool_invariant(std::string_view m) { return StorageError::invariant(m); }
uint64_t spool_sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

constexpr std::string_view kShortRead = "failed to fill whole buffer";

// Reads exactly n bytes; false when the file ended first.
StorageResult<bool> read_exact(SpoolFile& file, char* out, size_t n) {
    const size_t got = KORVEL_TRY(file.read(out, n));
    return got == n;
}

// The payload decoder: every field by its label.
class RowCursor {
public:
    explicit RowCursor(std::string_view in) : in_(in) {}
    // Returns a view into the input, valid only while the payload lives unchanged. The overflow
    // test comes first so that pos_ + n cannot wrap and slip past the bounds test. A failed take
    // leaves pos_ where it was.
    StorageResult<std::string_view> take(uint64_t n, std::string_view label) {
        if (pos_ > UINT64_MAX - n) return err(spool_invariant(v5::fill("vector v5 spool {} offset overflows", label)));
        if (pos_ + n > in_.size()) return err(spool_invariant(v5::fill("vector v5 spool {} is truncated", label)));
        std::string_view out = in_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    StorageResult<uint32_t> u32(std::string_view label) {
        std::string_view b = KORVEL_TRY(take(4, label));
        return le::load_u32(b.data());
    }
    bool at_end() const { return pos_ == in_.size(); }

private:
    std::string_view in_;
    uint64_t pos_ = 0;
};

// The dimension is stored in 32 bits; push_row turns away larger ones before it calls this.
StorageResult<void> write_header(SpoolFile& file, uint64_t dim) {
    char h[kSpoolHeaderBytes];
    std::memcpy(h, kSpoolMagic.data(), 8);
    le::store_u32(h + 8, static_cast<uint32_t>(dim));
    return file.write(std::string_view(h, sizeof h));
}

}  // namespace

// The vector counts twice because a row holds it both decoded and inside the payload. Four
// components without filters make a 36-byte payload and a charge of 16 + 36 = 52.
uint64_t working_bytes(const SpoolRow& row) {
    uint64_t w = spool_sat_add(4 * uint64_t{row.vector.size()}, row.payload.size());
    for (const auto& [name, value] : row.filters) w = spool_sat_add(w, 48 + uint64_t{name.size()} + value.size());
    return w;
}

StorageResult<void> write_spool_row(SpoolFile& file, std::string_view payload) {
    if (payload.size() > UINT32_MAX) return err(spool_invariant("vector v5 spool row exceeds u32 bytes"));
    char len[4], crc[4];
    le::store_u32(len, static_cast<uint32_t>(payload.size()));
    // The CRC covers the payload but not the length, so read_spool_row has to bound the length by
    // itself before using it.
    le::store_u32(crc, crc32(payload));
    KORVEL_TRY(file.write(std::string_view(len, 4)));
    KORVEL_TRY(file.write(payload));
    return file.write(std::string_view(crc, 4));
}

StorageResult<void> read_spool_header(SpoolFile& file, uint64_t dim) {
    // Rewinding also flushes buffered writes, so a spool can be read right after its last row was
    // appended.
    KORVEL_TRY(file.rewind());
    char h[kSpoolHeaderBytes];
    auto full = file.read(h, sizeof h);
    // A read error and an early end give the same kind of error; only the detail text differs.
    if (!full) return err(spool_invariant(v5::fill("vector v5 spool header is truncated: {}", full.error().message())));
    if (*full != sizeof h) return err(spool_invariant(v5::fill("vector v5 spool header is truncated: {}", kShortRead)));
    if (std::string_view(h, 8) != kSpoolMagic) return err(spool_invariant("vector v5 spool magic mismatch"));
    const uint32_t found = le::load_u32(h + 8);
    if (found != dim) return err(spool_invariant(v5::fill("vector v5 spool dimension {} != expected {}", found, dim)));
    return {};
}

StorageResult<std::optional<SpoolRow>> read_spool_row(SpoolFile& file, uint64_t dim, uint64_t size_limit) {
    // Every pass of a build (partitioning, splitting, leaves) reads its rows through here, so
    // cancellation is tested once per 512 rows this thread reads: a row's work in a pass (its
    // sums, hashes or quantisation, its copy to a child spool) costs up to a few microseconds
    // on a busy machine with wide vectors.
    thread_local uint64_t rows_read = 0;
    // The counter belongs to the thread and not to a spool, so a run of many small spools still
    // reaches the check.
    if ((++rows_read & 511u) == 0) KORVEL_TRY(query_deadline::check());
    char len_bytes[4];
    const size_t got = KORVEL_TRY(file.read(len_bytes, 4));
    // Zero bytes at a record boundary is the normal end. One to three bytes mean a cut-off record.
    if (got == 0) return std::optional<SpoolRow>();
    if (got < 4) return err(spool_invariant(v5::fill("vector v5 spool row length is truncated ({}/4 bytes)", got)));
    const uint64_t l = le::load_u32(len_bytes);
    // The smallest payload is 16 id bytes, 4 per component and a 4-byte filter count, so 36 for
    // dim 4. Testing both bounds before the resize keeps a damaged length from causing a huge
    // allocation. l is 64 bits wide, so l + 8 cannot wrap.
    if (l < 4 * dim + 20 || l + 8 > size_limit) {
        return err(spool_invariant(v5::fill("vector v5 spool row length {} is invalid for dim {}", l, dim)));
    }
    SpoolRow row;
    row.payload.resize(l);
    auto full = read_exact(file, row.payload.data(), l);
    if (!full || !*full) {
        // If `full` holds a value here, that value is false and the file ended early; otherwise it
        // carries the read error.
        return err(spool_invariant(v5::fill("vector v5 spool row payload is truncated: {}",
                                               full ? std::string(kShortRead) : full.error().message())));
    }
    char crc_bytes[4];
    full = read_exact(file, crc_bytes, 4);
    if (!full || !*full) {
        return err(spool_invariant(
            v5::fill("vector v5 spool CRC is truncated: {}", full ? std::string(kShortRead) : full.error().message())));
    }
    // Checked before decoding, so damaged bytes show up as a checksum mismatch and not as some
    // misleading field error.
    if (crc32(row.payload) != le::load_u32(crc_bytes)) return err(spool_invariant("vector v5 spool row checksum mismatch"));

    // The cursor points into row.payload, which must stay untouched until decoding ends. Names and
    // values are copied into their own strings for the same reason.
    RowCursor c(row.payload);
    std::string_view id = KORVEL_TRY(c.take(16, "node id"));
    std::memcpy(row.node_id.bytes.data(), id.data(), 16);
    row.vector.resize(dim);
    for (uint64_t i = 0; i < dim; ++i) {
        std::string_view b = KORVEL_TRY(c.take(4, "vector component"));
        const float x = std::bit_cast<float>(le::load_u32(b.data()));
        if (!std::isfinite(x)) return err(spool_invariant("vector v5 spool contains a non-finite component"));
        row.vector[i] = x;
    }
    const uint32_t pairs = KORVEL_TRY(c.u32("filter count"));
    // This bounds the loop below before any filter is decoded.
    if (pairs > kMaxRowFilters) return err(spool_invariant("vector v5 spool filter count is invalid"));
    for (uint32_t i = 0; i < pairs; ++i) {
        const uint32_t name_len = KORVEL_TRY(c.u32("filter property length"));
        if (name_len > kMaxFilterTextBytes) return err(spool_invariant("vector v5 spool filter property is oversized"));
        std::string_view name = KORVEL_TRY(c.take(name_len, "filter property"));
        if (auto e = utf8::error_text(name)) {
            return err(spool_invariant(v5::fill("vector v5 spool filter property is not UTF-8: {}", *e)));
        }
        const uint32_t value_len = KORVEL_TRY(c.u32("filter value length"));
        if (value_len > kMaxFilterTextBytes) return err(spool_invariant("vector v5 spool filter value is oversized"));
        std::string_view value = KORVEL_TRY(c.take(value_len, "filter value"));
        if (auto e = utf8::error_text(value)) {
            return err(spool_invariant(v5::fill("vector v5 spool filter value is not UTF-8: {}", *e)));
        }
        row.filters.emplace_back(std::string(name), std::string(value));
    }
    // The fields must use up the payload exactly; leftover bytes mean the length and the contents
    // disagree.
    if (!c.at_end()) return err(spool_invariant("vector v5 spool row has trailing bytes"));
    return std::optional<SpoolRow>(std::move(row));
}

StorageResult<ChildSpool> create_partition_spool(const std::string& dir, uint64_t dim) {
    ChildSpool child;
    child.file = KORVEL_TRY(SpoolFile::create(dir));
    // bytes_written already starts at the header size, so it needs no update here.
    KORVEL_TRY(write_header(child.file, dim));
    return child;
}

StorageResult<SpoolWriter> SpoolWriter::create(const VectorV5ExternalSettings& config) {
    // This has to come first, because it creates the directory that the file is made in.
    KORVEL_TRY(vector_v5_external::prepare_spool(config));
    SpoolWriter w;
    w.config_ = config;
    w.file_ = KORVEL_TRY(SpoolFile::create(config.spool_dir));
    return w;
}

StorageResult<void> SpoolWriter::push_row(const NodeId& id, std::span<const float> vector, const RowFilters& filters) {
    // Strict order also refuses a repeated id. The first row passes because last_id_ is still
    // empty.
    if (last_id_ && !(last_id_->bytes < id.bytes)) {
        return err(spool_invariant("vector v5 external winner stream must be strictly NodeId ascending"));
    }
    const uint64_t m = vector.size();
    if (m == 0) return err(spool_invariant("vector v5 external rows cannot have dimension zero"));
    for (float x : vector) {
        if (!std::isfinite(x)) return err(spool_invariant("vector v5 external row contains a non-finite component"));
    }
    if (!dimension_) {
        dimension_ = m;
        if (m > UINT32_MAX) {
            KORVEL_TRY(file_.write(kSpoolMagic));
            return err(spool_invariant("vector v5 spool dimension exceeds u32"));
        }
        // From here on the dimension is fixed, even if a later check refuses this row, and the
        // next row must match it.
        KORVEL_TRY(write_header(file_, m));
        spool_bytes_ = spool_sat_add(spool_bytes_, kSpoolHeaderBytes);
    } else if (m != *dimension_) {
        return err(spool_invariant(v5::fill("vector v5 external row dimension {} != first row dimension {}", m,
                                               *dimension_)));
    }
    if (filters.size() > kMaxRowFilters) return err(spool_invariant("vector v5 row has too many filters"));
    std::vector<std::string_view> names;
    std::vector<std::pair<std::string_view, std::string>> pairs;
    for (const auto& [name, value] : filters) {
        if (name.size() > kMaxFilterTextBytes) return err(spool_invariant("vector v5 filter property is too large"));
        // The name is recorded before the null test, so a null value adds to the schema but stores
        // no pair.
        names.push_back(name);
        if (value.is_null()) continue;
        // The prefix keeps types apart: true becomes "b:1" while the string "1" becomes "s:1". The
        // size limit below includes the prefix, so a string value may have at most 16777214 bytes.
        std::string key;
        if (const bool* b = value.get_if<bool>()) {
            key = *b ? "b:1" : "b:0";
        } else if (const std::string* s = value.get_if<std::string>()) {
            key = "s:" + *s;
        } else {
            return err(spool_invariant(v5::fill("vector v5 native filter `{}` must be String, Bool, or Null", name)));
        }
        if (key.size() > kMaxFilterTextBytes) return err(spool_invariant("vector v5 filter value is too large"));
        pairs.emplace_back(name, std::move(key));
    }
    // 20 covers the id and the filter count, and each pair adds 8 for its two lengths. Three
    // components with lang = "en" give 20 + 12 + 8 + 4 + 4 = 48, the last 4 being "s:en".
    uint64_t l = 20 + 4 * m;
    for (const auto& [name, key] : pairs) l = spool_sat_add(l, spool_sat_add(8 + uint64_t{name.size()}, key.size()));
    std::string payload;
    payload.reserve(l);
    // The field order here must match the decoding order in read_spool_row.
    payload.append(id.as_bytes());
    for (float x : vector) le::append_u32(payload, std::bit_cast<uint32_t>(x));
    le::append_u32(payload, static_cast<uint32_t>(pairs.size()));
    for (const auto& [name, key] : pairs) {
        le::append_u32(payload, static_cast<uint32_t>(name.size()));
        payload.append(name);
        le::append_u32(payload, static_cast<uint32_t>(key.size()));
        payload.append(key);
    }
    // Summed in a local so that a refusal leaves schema_bytes_ alone. Map keys are unique, so no
    // new name is charged twice within a row.
    uint64_t new_schema = schema_bytes_;
    for (std::string_view name : names) {
        if (!schema_.contains(name)) new_schema = spool_sat_add(new_schema, uint64_t{name.size()} + 72);
    }
    // The need includes the whole record of l + 8 bytes, so a row accepted here also passes the
    // size test in read_spool_row under the same budget.
    const uint64_t need = spool_sat_add(spool_sat_add(l, 8), new_schema);
    if (need > config_.memory_budget) {
        return err(spool_invariant(v5::fill(
            "vector v5 spool row + filter schema requires {} bytes, above the configured memory budget {}", need,
            config_.memory_budget)));
    }
    KORVEL_TRY(write_spool_row(file_, payload));
    for (std::string_view name : names) schema_.emplace(name);
    schema_bytes_ = new_schema;
    // largest_row_ includes the 8 framing bytes and peak_bytes_ does not. If the 48-byte payload
    // above comes first, the schema is 4 + 72 = 76, the need 132, largest_row_ 56 and peak_bytes_
    // 124.
    largest_row_ = std::max(largest_row_, l + 8);
    peak_bytes_ = std::max(peak_bytes_, spool_sat_add(new_schema, l));
    spool_bytes_ = spool_sat_add(spool_bytes_, l + 8);
    if (rows_ == UINT64_MAX) return err(spool_invariant("vector v5 external input count overflows"));
    ++rows_;
    // Set only after the write, so an id whose row failed a check can be pushed again.
    last_id_ = id;
    return {};
}

}  // namespace korvel::sst::vector::v5_external
