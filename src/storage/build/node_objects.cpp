/*
 * Prepares the parts that accompany a level-0 or higher Nodes table: encoded rows, named side
 * objects and per-label property statistics. Each naming function pairs a descriptor with an
 * object to write, building both paths from the same level and name so that they refer to one
 * object. Nothing is uploaded here. Statistics are gathered record by record in a collector, which
 * is then consumed to produce the result.
 */
#include "storage/build/node_objects.h"

#include <cmath>
#include <cstring>
#include <map>
#include <utility>

#include "core/hash.h"
#include "core/write_records.h"
#include "storage/sst/hll/hll_sketch.h"
#include "storage/sst/paged_index/label_index.h"

namespace korvel::flush {

StorageResult<std::string> exact_node_record(const FlushedNodeMutation& row) {
    std::string out;
    KORVEL_TRY(exact_node_record_into(row, out));
    return out;
}

// A null record becomes a tombstone that carries just the row's lsn; a live record is encoded with
// its lsn and can fail.
StorageResult<void> exact_node_record_into(const FlushedNodeMutation& row, std::string& out) {
    if (!row.record) {
        ExactNodeRecord::encode_tombstone_into(row.lsn, out);
        return {};
    }
    return ExactNodeRecord::encode_live_into(row.lsn, *row.record, out);
}

NamedNodeLocator node_locator_key(const NamespacePaths& paths, uint32_t level, const uuid::Bytes& sst_uuid,
                                  NodeLocatorParts parts) {
    std::string name = uuid::to_string(sst_uuid) + "-nodes.nloc2";
    // The length and entry count are copied into the descriptor first, because the next line moves
    // parts into the upload.
    NodeLocatorDescriptor d{sst_level_path(level, name), parts.total_len, parts.entry_count, std::nullopt};
    return NamedNodeLocator{std::move(d), FlushUpload{paths.sst_path(level, name), std::move(parts).into_object()}};
}

namespace {
// Reads 8 little-endian bytes, starting from the highest: 01 02 followed by zeros gives 513. The
// cast to uint8_t keeps a byte of 0x80 or more from being sign-extended. The caller must make sure
// that at + 8 lies within b.
uint64_t le_u64(std::string_view b, size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}
// Four zero bytes are appended so that the 8-byte reader yields the same 32-bit value.
uint32_t le_u32(std::string_view b, size_t at) { return static_cast<uint32_t>(le_u64(std::string(b.substr(at, 4)) + std::string(4, '\0'), 0)); }
}  // namespace

StorageResult<std::optional<BloomSidecar>> write_bloom_sidecar(const NamespacePaths& paths, const uuid::Bytes& sst_uuid,
                                                               std::string_view kind, std::string_view scope,
                                                               const std::optional<BloomFilter>& filter) {
    // A table without a filter has no side-car, which is a success and not an error.
    if (!filter) return std::optional<BloomSidecar>();
    std::string name = uuid::to_string(sst_uuid) + "-" + std::string(kind) + "-" + std::string(scope) + ".bloom";
    std::string body = filter->encode();
    // The encoder's own output; a failure here is a broken assumption, not bad data.
    auto broken = [](const std::string& why) {
        return err(StorageError::invariant("bloom side-car body is well-formed: " + why));
    };
    // The size test comes before the reads at fixed offsets, which reach byte 27, and before the
    // read of the last 8 bytes.
    if (body.size() < 36) return broken("bloom body too small (" + std::to_string(body.size()) + " bytes)");
    if (std::string_view(body).substr(0, 8) != BloomFilter::kMagic) return broken("bloom magic mismatch");
    auto major = static_cast<uint8_t>(body[8]);
    if (major != 1) return broken("unsupported bloom format_major=" + std::to_string(major));
    uint32_t blocks = le_u32(body, 16);
    // A body is 36 fixed bytes plus 32 per block, so 3 blocks make 132. The count is widened first
    // so that the product cannot wrap at 32 bits.
    uint64_t expect = 36 + 32 * uint64_t{blocks};
    if (body.size() != expect)
        return broken("bloom size mismatch: header says " + std::to_string(expect) + " bytes, got " +
                      std::to_string(body.size()));
    // The descriptor takes its fields from the body before the body is moved into the inline
    // object below.
    BloomDescriptor d{sst_level_path(0, name), static_cast<uint32_t>(body.size()), le_u64(body, 20),
                      static_cast<uint8_t>(body[12]), blocks, le_u64(body, body.size() - 8)};
    return std::optional<BloomSidecar>(BloomSidecar{std::move(d), InlineObject{paths.sst_path(0, name), SharedBytes(std::move(body))}});
}

StorageResult<NamedPropertyPages> property_pages_key(const NamespacePaths& paths, uint32_t level,
                                                     const uuid::Bytes& bound_to, const uuid::Bytes& name_uuid,
                                                     NodePropertyPagesBuilt pages) {
    // Dropping `pages` on the error path closes its spool files.
    if (pages.object_uuid != bound_to)
        return err(StorageError::invariant("node property pages UUID differs from parent Nodes SST"));
    // The object is named after name_uuid while the descriptor's id and parent are bound_to, so
    // the two may differ without breaking the link to the parent table.
    std::string name = uuid::to_string(name_uuid) + "-nodes.npp";
    NodePropertyPagesDescriptor d;
    d.id = bound_to;
    d.parent_sst_id = bound_to;
    d.path = sst_level_path(level, name);
    d.size_bytes = pages.object_length;
    d.format_version = 1;
    d.node_count = pages.node_count;
    d.cell_count = pages.cell_count;
    d.property_count = pages.property_count;
    d.page_count = pages.page_count;
    d.content_xxh3 = pages.header_digest;
    return NamedPropertyPages{std::move(d), FlushUpload{paths.sst_path(level, name), std::move(pages).into_spooled_object()}};
}

namespace {

// A statistic value of a record, its text borrowed: the hash is taken from the value in place,
// and a bound is copied out only when it moves.
struct StatView {
    StatScalar::Kind kind = StatScalar::Kind::Bool;
    bool b = false;
    int64_t i = 0;
    double f = 0;
    // Points into the Value it was made from, so the view must not outlive that value.
    std::string_view bytes;
    bool bounded = true;  // false for a non-finite float: counted and sketched, no bound
    uint64_t hash = 0;
};

// Hashes the low n bytes of v, lowest first, so the result does not depend on the host's byte
// order. With n = 4, 258 is hashed as 02 01 00 00. n must be at most 8.
uint64_t hash_le(uint64_t v, size_t n) {
    char buf[8];
    for (size_t k = 0; k < n; ++k) buf[k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return xxh3_64(std::string_view(buf, n));
}

// None for kinds that are not counted. A non-finite float has no bound: it has no JSON form that
// reads back.
std::optional<StatView> stat_view(const Value& v) {
    using Kind = StatScalar::Kind;
    StatView s;
    switch (v.kind()) {
        case Value::Kind::Bool: {
            s.b = *v.get_if<bool>();
            s.hash = hash_le(s.b ? 1 : 0, 1);
            return s;
        }
        case Value::Kind::I64: {
            s.kind = Kind::Int64;
            s.i = *v.get_if<int64_t>();
            s.hash = hash_le(static_cast<uint64_t>(s.i), 8);
            return s;
        }
        case Value::Kind::F64: {
            s.kind = Kind::Float64;
            s.f = *v.get_if<double>();
            uint64_t bits;
            std::memcpy(&bits, &s.f, 8);
            // NaNs with different bits share one pattern, so the sketch sees them as one value. 0
            // and -0 keep their own bits and hash apart.
            if (s.f != s.f) bits = 0x7FF8000000000000ull;
            s.hash = hash_le(bits, 8);
            s.bounded = std::isfinite(s.f);
            return s;
        }
        case Value::Kind::Str: {
            s.kind = Kind::Utf8;
            s.bytes = *v.get_if<std::string>();
            s.hash = xxh3_64(s.bytes);
            return s;
        }
        case Value::Kind::Bytes: {
            s.kind = Kind::Binary;
            s.bytes = v.get_if<ByteString>()->bytes;
            s.hash = xxh3_64(s.bytes);
            return s;
        }
        case Value::Kind::Date: {
            s.kind = Kind::Date32;
            s.i = v.get_if<DateDays>()->days;
            // The cast keeps the low 32 bits, so day -1 is hashed as four FF bytes.
            s.hash = hash_le(static_cast<uint32_t>(s.i), 4);
            return s;
        }
        case Value::Kind::DateTime: {
            s.kind = Kind::TimestampMicrosUtc;
            s.i = v.get_if<DateTimeMicros>()->micros;
            s.hash = hash_le(static_cast<uint64_t>(s.i), 8);
            return s;
        }
        default:
            // The caller skips such a value before counting it, so it ends up in the property's
            // null count.
            return std::nullopt;
    }
}

// a < b, same kind assumed. Floats by IEEE less-than, so a NaN is never smaller.
bool stat_less(const StatScalar& a, const StatView& b) {
    // The stored bound is the left side and the new value the right, so the lower-bound test in
    // add has to negate this. Text and binary compare as unsigned bytes, with a prefix before the
    // longer string.
    switch (a.kind) {
        case StatScalar::Kind::Bool: return !a.b && b.b;
        case StatScalar::Kind::Float32:
        case StatScalar::Kind::Float64: return a.f < b.f;
        case StatScalar::Kind::Utf8:
        case StatScalar::Kind::LargeUtf8:
        case StatScalar::Kind::Binary: return std::string_view(a.bytes) < b.bytes;
        default: return a.i < b.i;
    }
}

// The bound becomes `s` (its text reuses the bound's buffer).
void set_bound(std::optional<StatScalar>& bound, const StatView& s) {
    if (!bound) bound.emplace();
    bound->kind = s.kind;
    bound->b = s.b;
    bound->i = s.i;
    bound->f = s.f;
    // The text is copied because s borrows it from a record that may be gone before the next one
    // is added.
    bound->bytes.assign(s.bytes);
}

}  // namespace

// A record with two labels counts as a row under both, and its properties feed separate
// accumulators for them. The row is counted before its properties are looked at, so a record
// without properties still adds to the nulls.
void PropertyStatsCollector::add(const NodeWriteRecord& rec) {
    for (uint32_t label : rec.labels) {
        ++row_counts_[label];
        for (const auto& [name, value] : rec.properties) {
            auto sv = stat_view(value);
            if (!sv) continue;
            // The lookup borrows the name; a string is built just when the pair of label and
            // property is new.
            auto at = acc_.find(std::pair<uint32_t, std::string_view>(label, name));
            if (at == acc_.end()) at = acc_.try_emplace(std::pair<uint32_t, std::string>(label, name)).first;
            Accumulator& a = at->second;
            ++a.non_null;
            a.sketch.add_hash(sv->hash);
            if (!sv->bounded) continue;
            // An equal value replaces the lower bound, as a float's -0 does 0.
            if (!a.min || (a.min->kind == sv->kind && !stat_less(*a.min, *sv))) set_bound(a.min, *sv);
            // The first bounded value fixes the kind of both bounds; a later value of another kind
            // is counted and sketched but moves neither. Values 5, 3, 9 give 3 and 9. An equal
            // value leaves the upper bound as it was.
            if (!a.max || (a.max->kind == sv->kind && stat_less(*a.max, *sv))) set_bound(a.max, *sv);
        }
    }
}

// Consumes the collector: bounds are moved out of the accumulators, so it must not be used
// afterwards.
std::vector<PerLabelPropertyStat> PropertyStatsCollector::finish(const std::vector<std::string>& label_dictionary,
                                                                 const Schema& schema) && {
    for (const auto& [label, count] : row_counts_) {
        if (label >= label_dictionary.size()) continue;
        auto def = schema.labels.find(label_dictionary[label]);
        if (def == schema.labels.end()) continue;
        // A declared property that no record carried gets an empty accumulator and so still
        // appears in the result, without bounds or estimate. Existing accumulators are left as
        // they are. Labels with no rows add nothing here.
        for (const auto& p : def->second.properties) acc_.try_emplace({label, p.name});
    }
    std::vector<PerLabelPropertyStat> out;
    for (auto& [key, a] : acc_) {
        auto rc = row_counts_.find(key.first);
        uint64_t rows_with_label = rc == row_counts_.end() ? 0 : rc->second;
        PerLabelPropertyStat s;
        s.label_id = key.first;
        s.property = key.second;
        // With 10 rows and 7 values the null count is 3; for a declared property without values it
        // is 10. The comparison keeps the unsigned subtraction from wrapping.
        s.null_count = rows_with_label > a.non_null ? rows_with_label - a.non_null : 0;
        s.min = std::move(a.min);
        s.max = std::move(a.max);
        if (!a.sketch.empty()) s.ndv_estimate = a.sketch.encode();
        out.push_back(std::move(s));
    }
    return out;
}

StorageResult<std::vector<PerLabelPropertyStat>> property_stats(const std::vector<FlushedNodeMutation>& rows,
                                                                const std::vector<std::string>& label_dictionary,
                                                                const Schema& schema) {
    PropertyStatsCollector stats;
    for (const auto& row : rows) {
        // Tombstones are skipped and count neither as rows nor as nulls. The first record that
        // fails to parse ends the whole call with its error.
        if (row.record) stats.add(KORVEL_TRY(NodeWriteRecord::from_json(*row.record)));
    }
    return std::move(stats).finish(label_dictionary, schema);
}

}  // namespace korvel::flush
