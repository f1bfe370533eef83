#include "storage/sst/edges/edge_writer.h"

#include <sys/stat.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/env.h"
#include "core/record_json.h"
#include "core/uuid.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_point_record.h"

namespace korvel {

namespace {

std::string u(uint64_t v) { return std::to_string(v); }
StorageError inv(std::string m) { return StorageError::invariant(m); }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t top64(const NodeId& id) { return edges::load_le(reinterpret_cast<const char*>(id.bytes.data()), 8); }

std::string_view key_view(const NodeId& id) { return id.as_bytes(); }

edges::Key16 key16(const NodeId& id) { return id.bytes; }

struct PendingSection {
    uint16_t kind = 0;
    std::string name;
    uint8_t compression = 0;
    EdgeSpool spool;
};

using XxhState = std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)>;
XxhState new_state() {
    XxhState s(XXH3_createState(), &XXH3_freeState);
    if (s) XXH3_64bits_reset(s.get());
    return s;
}

// Hashes one finished section in a single pass, its XXH3-64 and one XXH3-64 per page, while
// appending its bytes to the object's body.
StorageResult<uint64_t> hash_section(EdgeSpool& spool, std::vector<uint64_t>& pages, EdgeSpool& body) {
    KORVEL_TRY(spool.finish());
    XxhState whole = new_state(), page = new_state();
    if (!whole || !page) return err(inv("xxh3 state allocation failed"));
    uint64_t in_page = 0;
    KORVEL_TRY(spool.for_each_chunk([&](std::string_view chunk) -> StorageResult<void> {
        KORVEL_TRY(body.append(chunk));
        while (!chunk.empty()) {
            size_t take = static_cast<size_t>(std::min<uint64_t>(chunk.size(), edges::kWriterPageSize - in_page));
            XXH3_64bits_update(page.get(), chunk.data(), take);
            XXH3_64bits_update(whole.get(), chunk.data(), take);
            in_page += take;
            chunk.remove_prefix(take);
            if (in_page == edges::kWriterPageSize) {
                pages.push_back(XXH3_64bits_digest(page.get()));
                XXH3_64bits_reset(page.get());
                in_page = 0;
            }
        }
        return {};
    }));
    if (in_page > 0) pages.push_back(XXH3_64bits_digest(page.get()));
    if (pages.size() > UINT32_MAX) return err(inv("edge section page count exceeds u32"));
    const uint64_t want = spool.length() / edges::kWriterPageSize + (spool.length() % edges::kWriterPageSize ? 1 : 0);
    if (pages.size() != want) return err(inv("edge section page-checksum spool length mismatch"));
    return XXH3_64bits_digest(whole.get());
}

// Calls `each` with every `width`-byte record of the spool, in order, in runs of whole records.
template <class F>
StorageResult<void> for_each_records(EdgeSpool& spool, size_t width, F&& each) {
    std::string carry;
    KORVEL_TRY(spool.for_each_chunk([&](std::string_view chunk) -> StorageResult<void> {
        if (!carry.empty()) {
            size_t take = std::min(chunk.size(), width - carry.size());
            carry.append(chunk.substr(0, take));
            chunk.remove_prefix(take);
            if (carry.size() < width) return {};
            KORVEL_TRY(each(std::string_view(carry)));
            carry.clear();
        }
        size_t whole = chunk.size() - chunk.size() % width;
        if (whole > 0) KORVEL_TRY(each(chunk.substr(0, whole)));
        carry.assign(chunk.substr(whole));
        return {};
    }));
    if (!carry.empty()) return err(inv("edge spool holds a partial record"));
    return {};
}

}  // namespace

namespace edges {
uint64_t edge_point_limit(const char* var) {
    const auto raw = env::get(var);
    if (!raw || utf8_error(*raw)) return 0;
    auto v = env::parse_exact_u64(*raw);
    return v ? *v : 0;
}
}  // namespace edges

EdgeSstWriter::EdgeSstWriter(EdgeSstWriterConfig config)
    : cfg_(std::move(config)), bloom_(BloomFilter::with_capacity(cfg_.expected_keys, cfg_.bloom_bits_per_key)) {
    split_max_degree_ = cfg_.split_max_degree.value_or(1024);
    columns_.emplace_back(std::string(edge_props::kOverflowColumn), cfg_.compress_properties);
    for (const std::string& name : cfg_.property_names) columns_.emplace_back(name, cfg_.compress_properties);
    max_entry_bytes_ = edges::edge_point_limit("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES");
    max_sidecar_bytes_ = edges::edge_point_limit("KORVEL_EDGE_POINT_MAX_SST_BYTES");
    uuid_ = uuid::new_v7();
    if (!cfg_.inverse) {
        sidecar_.emplace(PagedIndexBuilder::spooled(PagedIndexKind::EdgePoint));
        sidecar_estimate_ = edge_point::kSidecarBaseEstimate;
    }
}

StorageResult<void> EdgeSstWriter::push_edge_point(const EdgeWriteRow& row) {
    if (max_entry_bytes_ != 0 && !row.tombstone) {
        uint64_t early = sat_add(edge_point::kEntryOverhead, row.overflow ? row.overflow->size() : 0);
        for (size_t i = 0; i < cfg_.property_names.size(); ++i)
            early = sat_add(early, sat_add(cfg_.property_names[i].size(), row.values[i] ? row.values[i]->size() : 0));
        if (early > max_entry_bytes_)
            return err(inv("edge point record exceeds KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=" + u(max_entry_bytes_) +
                           " for " + cfg_.edge_type));
    }
    std::string payload;
    if (!row.tombstone) {
        PropertyMap props;
        if (row.overflow) {
            auto parsed = record_json::properties_from_slice(*row.overflow);
            if (!parsed) return err(inv("edge overflow decode: " + parsed.error().display()));
            props = std::move(*parsed);
        }
        for (size_t i = 0; i < cfg_.property_names.size(); ++i) {
            if (!row.values[i]) continue;
            auto v = record_json::value_from_slice(*row.values[i]);
            if (!v)
                return err(inv("edge declared property '" + cfg_.property_names[i] + "' decode: " + v.error().display()));
            props.insert_or_assign(cfg_.property_names[i], std::move(*v));
        }
        record_json::serialize_property_map(props, payload);
        if (payload.size() > UINT32_MAX) return err(inv("edge-point property payload exceeds 4 GiB"));
    }
    const std::string record = edge_point::encode_record(row.lsn, row.tombstone, payload);
    const uint64_t counted = sat_add(record.size(), edge_point::kEntryOverhead);
    if (max_entry_bytes_ != 0 && max_entry_bytes_ < counted)
        return err(inv("encoded edge point record exceeds KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=" + u(max_entry_bytes_) +
                       " for " + cfg_.edge_type));
    const uint64_t e = sat_add(sidecar_estimate_, counted);
    if (max_sidecar_bytes_ != 0 && max_sidecar_bytes_ < e)
        return err(inv("edge point sidecar exceeds KORVEL_EDGE_POINT_MAX_SST_BYTES=" + u(max_sidecar_bytes_) + " for " +
                       cfg_.edge_type));
    std::string key(key_view(row.key));
    key.append(key_view(row.partner));
    const bool stored = KORVEL_TRY(sidecar_->push_external(key, record));
    if (!stored) return err(inv("edge point record does not fit an index page for " + cfg_.edge_type));
    sidecar_estimate_ = e;
    return {};
}

StorageResult<void> EdgeSstWriter::push_key(EdgeWriteRow row) {
    if (row.values.size() != cfg_.property_names.size())
        return err(inv("edge SST record carries " + u(row.values.size()) + " declared properties; writer expects " +
                       u(cfg_.property_names.size()) + " (edge_type " + cfg_.edge_type + ")"));
    if (sidecar_) KORVEL_TRY(push_edge_point(row));
    if (!has_current_) {
        has_current_ = true;
        current_ = row.key;
        bloom_.insert(key_view(row.key));
    } else if (row.key < current_) {
        return err(inv("edge SST records must be sorted by key_id ascending"));
    } else if (row.key == current_) {
        if (!(row.partner > prev_partner_))
            return err(inv("edge SST partners within a key must be sorted ascending and unique"));
    } else {
        KORVEL_TRY(close_key());
        current_ = row.key;
        bloom_.insert(key_view(row.key));
    }
    KORVEL_TRY(bucket_.append(key_view(row.partner)));
    const uint64_t t = top64(row.partner);
    const uint64_t step = edges::varint_len(t - (degree_ == 0 ? 0 : prev_top_)) + 8;
    if (split_cost_ > UINT64_MAX - step) return err(inv("edge partner split cost exceeds u64"));
    split_cost_ += step;
    prev_top_ = t;
    if (degree_ == UINT64_MAX) return err(inv("edge degree exceeds u64"));
    ++degree_;
    prev_partner_ = row.partner;
    char lsn[8];
    for (int i = 0; i < 8; ++i) lsn[i] = static_cast<char>(row.lsn >> (8 * i));
    KORVEL_TRY(lsns_.append(std::string_view(lsn, 8)));
    if (row.tombstone) {
        pending_tomb_ |= static_cast<uint8_t>(1u << pending_bits_);
        ++tombstone_count_;
    }
    if (++pending_bits_ == 8) {
        char byte = static_cast<char>(pending_tomb_);
        KORVEL_TRY(tombstones_.append(std::string_view(&byte, 1)));
        pending_tomb_ = 0;
        pending_bits_ = 0;
    }
    min_lsn_ = std::min(min_lsn_, row.lsn);
    max_lsn_ = std::max(max_lsn_, row.lsn);
    ++edge_count_;
    KORVEL_TRY(columns_[0].push_property_row(std::move(row.overflow)));
    for (size_t i = 0; i < row.values.size(); ++i) KORVEL_TRY(columns_[i + 1].push_property_row(std::move(row.values[i])));
    return {};
}

StorageResult<void> EdgeSstWriter::close_key() {
    if (!has_current_ || degree_ == 0) return {};
    if (degree_ >= (1ull << 60)) return err(inv("dense edge bucket length exceeds u64"));
    std::string buf;
    edges::append_le(buf, partners_.length(), 8);
    KORVEL_TRY(raw_offsets_.append(buf));
    const bool split = degree_ <= split_max_degree_ && split_cost_ < degree_ * 16;
    buf.clear();
    edges::append_varint(buf, degree_);
    buf.push_back(static_cast<char>(split ? edges::kTagSplit : edges::kTagDense));
    KORVEL_TRY(partners_.append(buf));
    if (split) {
        uint64_t prev = 0;
        std::string out;
        KORVEL_TRY(for_each_records(bucket_, 16, [&](std::string_view chunk) -> StorageResult<void> {
            out.clear();
            for (size_t p = 0; p < chunk.size(); p += 16) {
                uint64_t t = edges::load_le(chunk.data() + p, 8);
                edges::append_varint(out, t - prev);
                out.append(chunk.data() + p + 8, 8);
                prev = t;
            }
            return partners_.append(out);
        }));
    } else {
        KORVEL_TRY(bucket_.for_each_chunk([&](std::string_view chunk) { return partners_.append(chunk); }));
    }
    if (degree_ > split_max_degree_) high_degree_ = true;
    stats_.max_degree = std::max(stats_.max_degree, degree_);
    stats_.total_degree = sat_add(stats_.total_degree, degree_);
    const int bucket = 63 - __builtin_clzll(degree_);
    if (stats_.degree_histogram[bucket] != UINT32_MAX) ++stats_.degree_histogram[bucket];
    KORVEL_TRY(key_ids_.append(key_view(current_)));
    const uint64_t stride = std::max<uint32_t>(cfg_.fence_stride, 1);
    if (key_ordinal_ % stride == 0) {
        if (fence_count_ == UINT32_MAX) return err(inv("edge fence entry count exceeds u32"));
        buf.assign(key_view(current_));
        edges::append_le(buf, key_ordinal_ > UINT64_MAX / 16 ? UINT64_MAX : key_ordinal_ * 16, 8);
        KORVEL_TRY(fence_.append(buf));
        ++fence_count_;
    }
    ++key_ordinal_;
    buf.clear();
    if (key_ordinal_ == 1) edges::append_le(buf, 0, 8);
    edges::append_le(buf, edge_count_, 8);
    KORVEL_TRY(ordinals_.append(buf));
    if (key_ordinal_ == 1) min_key_ = key16(current_);
    max_key_ = key16(current_);
    KORVEL_TRY(bucket_.truncate());
    degree_ = 0;
    split_cost_ = 0;
    prev_partner_ = NodeId();
    prev_top_ = 0;
    return {};
}

StorageResult<EdgeSstOutput> EdgeSstWriter::finish() && {
    KORVEL_TRY(close_key());
    std::string buf;
    edges::append_le(buf, partners_.length(), 8);
    KORVEL_TRY(raw_offsets_.append(buf));
    if (key_ordinal_ == 0) {
        buf.clear();
        edges::append_le(buf, 0, 8);
        KORVEL_TRY(ordinals_.append(buf));
    }
    if (pending_bits_ > 0) {
        char byte = static_cast<char>(pending_tomb_);
        KORVEL_TRY(tombstones_.append(std::string_view(&byte, 1)));
    }
    const uint64_t plen = partners_.length();
    if (plen >= (1ull << 48))
        return err(inv("edge partner section requires " + u(plen) + " bytes; format v1 supports <2^48"));
    const unsigned w = plen <= 16777215 ? 3 : plen < (1ull << 32) ? 4 : plen < (1ull << 40) ? 5 : 6;

    EdgeSpool offsets;
    if (key_ordinal_ == UINT64_MAX) return err(inv("edge offset row count exceeds u64"));
    KORVEL_TRY(raw_offsets_.finish());
    std::string narrow;
    KORVEL_TRY(for_each_records(raw_offsets_, 8, [&](std::string_view chunk) -> StorageResult<void> {
        narrow.clear();
        for (size_t p = 0; p < chunk.size(); p += 8) narrow.append(chunk.data() + p, w);
        return offsets.append(narrow);
    }));
    if (offsets.length() != (key_ordinal_ + 1) * w) return err(inv("raw edge offsets spool disappeared"));

    std::vector<PendingSection> sections;
    auto add = [&](uint16_t kind, EdgeSpool spool, std::string name = {}, uint8_t compression = 0) {
        sections.push_back(PendingSection{kind, std::move(name), compression, std::move(spool)});
    };
    add(edges::kKeyIds, std::move(key_ids_));
    add(edges::kOffsets, std::move(offsets));
    add(edges::kEdgeOrdinals, std::move(ordinals_));
    add(edges::kPartners, std::move(partners_));
    add(edges::kPerEdgeLsn, std::move(lsns_));
    if (tombstone_count_ != 0) add(edges::kTombstones, std::move(tombstones_));
    if (key_ordinal_ > cfg_.fence_min_keys) {
        EdgeSpool fence;
        buf.clear();
        edges::append_le(buf, std::max<uint32_t>(cfg_.fence_stride, 1), 4);
        edges::append_le(buf, fence_count_, 4);
        KORVEL_TRY(fence.append(buf));
        KORVEL_TRY(fence_.finish());
        KORVEL_TRY(fence_.for_each_chunk([&](std::string_view c) { return fence.append(c); }));
        add(edges::kFenceIndex, std::move(fence));
    }
    bool has_properties = false;
    for (EdgePropertyColumnWriter& col : columns_) {
        std::string name = col.name();
        auto section = KORVEL_TRY(std::move(col).write_property_directory());
        if (!section) continue;
        has_properties = true;
        add(edges::kProperty, std::move(section->spool), std::move(name), section->compression);
    }

    EdgeSstHeader header;
    header.flags = (has_properties ? edges::kHasProperties : 0) | (tombstone_count_ ? edges::kHasTombstones : 0) |
                   (high_degree_ ? edges::kHasHighDegree : 0) | (cfg_.inverse ? edges::kInverse : 0);
    header.edge_type_fingerprint = edges::fingerprint(cfg_.edge_type);
    header.src_label_fingerprint = edges::fingerprint(cfg_.src_label);
    header.dst_label_fingerprint = edges::fingerprint(cfg_.dst_label);
    EdgeSstOutput out;
    header.encode(out.header);

    // The object is written once, into one spool file, as its sections are hashed.
    EdgeSpool body;
    KORVEL_TRY(body.append(out.header));
    EdgeSstFooter footer;
    std::vector<std::vector<uint64_t>> page_sums;
    uint64_t offset = edges::kHeaderSize;
    auto place = [&](PendingSection& s) -> StorageResult<void> {
        std::vector<uint64_t> pages;
        const uint64_t digest = KORVEL_TRY(hash_section(s.spool, pages, body));
        EdgeSectionEntry e{s.kind, offset, s.spool.length(), s.compression, digest, s.name};
        s.spool = EdgeSpool();  // copied into the body: its file can go
        if (offset > UINT64_MAX - e.length) return err(inv("edge SST section offsets exceed u64"));
        offset += e.length;
        footer.entries.push_back(std::move(e));
        page_sums.push_back(std::move(pages));
        return {};
    };
    for (PendingSection& s : sections) KORVEL_TRY(place(s));

    EdgeSstBinding binding = KORVEL_TRY(EdgeSstBinding::section_root_of(uuid_, out.header, footer.entries));
    EdgeSpool binding_spool;
    buf.clear();
    binding.encode(buf);
    KORVEL_TRY(binding_spool.append(buf));
    sections.push_back(PendingSection{edges::kIdentityBinding, {}, 0, std::move(binding_spool)});
    KORVEL_TRY(place(sections.back()));

    if (footer.entries.size() > UINT32_MAX) return err(inv("edge checksum section count exceeds u32"));
    uint64_t dir_len = 16;
    for (const auto& p : page_sums) dir_len = sat_add(dir_len, 20 + 8 * static_cast<uint64_t>(p.size()));
    if (dir_len > edges::kMaxPageDirectoryLen)
        return err(inv("page checksum directory requires " + u(dir_len) + " bytes, above limit 67108864"));
    std::string dir;
    dir.reserve(dir_len);
    dir.append(edges::kPageDirMagic);
    edges::append_le(dir, edges::kWriterPageSize, 4);
    edges::append_le(dir, footer.entries.size(), 4);
    for (size_t i = 0; i < footer.entries.size(); ++i) {
        edges::append_le(dir, footer.entries[i].offset, 8);
        edges::append_le(dir, footer.entries[i].length, 8);
        edges::append_le(dir, page_sums[i].size(), 4);
        for (uint64_t h : page_sums[i]) edges::append_le(dir, h, 8);
    }
    if (dir.size() != dir_len)
        return err(inv("edge checksum directory wrote " + u(dir.size()) + " bytes, expected " + u(dir_len)));
    EdgeSpool dir_spool;
    KORVEL_TRY(dir_spool.append(dir));
    sections.push_back(PendingSection{edges::kPageChecksums, {}, 0, std::move(dir_spool)});
    KORVEL_TRY(place(sections.back()));

    footer.key_count = key_ordinal_;
    footer.edge_count = edge_count_;
    footer.offsets_bits = static_cast<uint8_t>(8 * w);
    footer.min_key = min_key_;
    footer.max_key = max_key_;
    footer.min_lsn = edge_count_ == 0 ? 0 : min_lsn_;
    footer.max_lsn = max_lsn_;
    footer.schema_version_min = cfg_.schema_version;
    footer.schema_version_max = cfg_.schema_version;
    std::string footer_bytes;
    const uint32_t footer_len = KORVEL_TRY(footer.encode(footer_bytes));
    if (offset > UINT64_MAX - footer_len) return err(inv("edge SST body length exceeds u64"));
    out.size_bytes = offset + footer_len;
    KORVEL_TRY(body.append(footer_bytes));
    KORVEL_TRY(body.finish());
    if (body.length() != out.size_bytes)
        return err(inv("edge SST body holds " + u(body.length()) + " bytes, expected " + u(out.size_bytes)));
    KORVEL_TRY(body.rewind());
    out.body = body.take_file();
    out.object_uuid = uuid_;
    EdgeSstStatistics& st = out.statistics;
    st = stats_;
    st.key_count = key_ordinal_;
    st.edge_count = edge_count_;
    st.tombstone_count = tombstone_count_;
    st.min_key = footer.min_key;
    st.max_key = footer.max_key;
    st.min_lsn = footer.min_lsn;
    st.max_lsn = footer.max_lsn;
    st.schema_version_min = st.schema_version_max = cfg_.schema_version;
    st.inverse = cfg_.inverse;
    if (out.size_bytes >= edges::kBloomMinObjectBytes) out.bloom = std::move(bloom_);
    if (sidecar_) {
        PagedIndexParts parts = KORVEL_TRY(std::move(*sidecar_).finish_spooled_parts());
        sidecar_.reset();
        if (max_sidecar_bytes_ != 0 && max_sidecar_bytes_ < parts.total_len)
            return err(inv("final edge point sidecar exceeds KORVEL_EDGE_POINT_MAX_SST_BYTES=" + u(max_sidecar_bytes_)));
        if (parts.entry_count != edge_count_) return err(inv("edge point sidecar entry count disagrees with edge SST"));
        out.edge_point = std::move(parts);
    }
    return out;
}

SpooledObject EdgeSstOutput::into_object() && {
    SpooledObject o;
    o.files.push_back(std::move(body));
    o.len = size_bytes;
    return o;
}

StorageResult<std::string> EdgeSstOutput::read_all() && {
    SpooledObject o = std::move(*this).into_object();
    auto reader = KORVEL_TRY(SpooledReader::open(o));
    std::string out;
    out.reserve(o.len);
    while (true) {
        auto part = KORVEL_TRY(reader.next_part(1 << 20));
        if (!part) break;
        out.append(*part);
    }
    KORVEL_TRY(reader.finish());
    return out;
}

}  // namespace korvel
