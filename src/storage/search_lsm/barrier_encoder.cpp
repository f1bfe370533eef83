/*
 * Builds the barrier object for a search index state, the descriptor that represents it in the
 * manifest, and its file name, and recognises such descriptors later. Encoding goes through one
 * string: magic, footer, then a trailer whose length and checksum describe the footer. The
 * descriptor builder and the recogniser are a pair: a field given a non-default value in one has
 * to be allowed for in the other.
 */
#include "storage/search_lsm/barrier_encoder.h"

#include <bit>

#include "core/hash.h"
#include "core/hex.h"
#include "core/little_endian.h"
#include "storage/search_lsm/barrier_format.h"

namespace korvel::search_lsm {

namespace {

constexpr std::string_view kBarrierMetric = "compat-barrier";

bool all_zero(const NodeId& id) {
    for (uint8_t b : id.bytes) {
        if (b != 0) return false;
    }
    return true;
}

}  // namespace

Result<std::string, SearchLsmBarrierError> encode_barrier_object(const SearchLsmState& state) {
    std::string json;
    json.reserve(128);
    {
        json::Writer w(json);
        state.serialize(w);
    }
    // The limit applies to the whole footer, so the 10 header bytes count too: JSON of 1048566
    // bytes gives 1048576 and passes, one byte more fails.
    const uint64_t len = barrier::kEnvelopeHeaderBytes + json.size();
    if (len > barrier::kMaxFooterBytes) {
        return err(SearchLsmBarrierError{"footer length " + std::to_string(len) + " is outside 1..=" +
                                         std::to_string(barrier::kMaxFooterBytes)});
    }
    std::string out;
    out.reserve(len + barrier::kFramingBytes);
    out.append(barrier::kMagic);
    const size_t footer_at = out.size();
    le::append_u16(out, barrier::kFooterVersion);
    le::append_u64(out, json.size());
    out.append(json);
    // Taken before the trailer is appended, because the substring runs to the end of the buffer.
    // It covers version, JSON length and JSON, but not the 8 magic bytes in front.
    const uint32_t crc = crc32(std::string_view(out).substr(footer_at));
    out.append(barrier::kTrailerMagic);
    le::append_u64(out, len);
    le::append_u32(out, crc);
    return out;
}

SstDescriptor barrier_descriptor(const SearchLsmState& state, const uuid::Bytes& id, uint32_t level, std::string path,
                                 uint64_t size_bytes) {
    SstDescriptor d;
    d.id = id;
    d.scope = state.index_name;
    d.kind = index_sst_kind(state.kind);
    d.level = level;
    d.path = std::move(path);
    d.size_bytes = size_bytes;
    if (state.kind == SearchIndexKind::Text) {
        d.kind_specific.value = TextIndexStats{};
    } else {
        VectorGraphStats v;
        v.metric = std::string(kBarrierMetric);
        // The recogniser compares the bit pattern of this value with zero, so it has to be
        // positive zero; -0.0f would not match.
        v.alpha = 0.0f;
        d.kind_specific.value = v;
    }
    d.created_at = Timestamp::now();
    return d;
}

bool is_search_lsm_barrier(const SstDescriptor& d) {
    if (d.id == uuid::Bytes{}) return false;
    if (!d.path.ends_with(".slb")) return false;
    if (d.row_count != 0 || d.min_lsn != 0 || d.max_lsn != 0 || d.schema_version_min != 0 ||
        d.schema_version_max != 0 || !all_zero(d.min_key) || !all_zero(d.max_key)) {
        return false;
    }
    if (!d.property_stats.empty() || !d.unique_property_indices.empty() || !d.equality_property_indices.empty() ||
        !d.per_label_property_stats.empty() || d.bloom || d.label_index || d.node_locator) {
        return false;
    }
    if (d.kind == SstKind::TextIndex) {
        const auto* t = std::get_if<TextIndexStats>(&d.kind_specific.value);
        if (!t || t->doc_count != 0 || t->term_count != 0 || t->total_len != 0) return false;
    } else if (d.kind == SstKind::VectorGraph) {
        const auto* v = std::get_if<VectorGraphStats>(&d.kind_specific.value);
        if (!v || v->dim != 0 || v->metric != kBarrierMetric || v->point_count != 0 || v->r != 0 || v->l_build != 0 ||
            v->entry_medoid != 0 || std::bit_cast<uint32_t>(v->alpha) != 0) {
            return false;
        }
    } else {
        return false;
    }
    // With 28 framing bytes the accepted sizes run from 29 to 1048604, both ends included.
    return d.size_bytes >= barrier::kMinObjectBytes && d.size_bytes <= barrier::kMaxObjectBytes;
}

std::string barrier_file_name(const uuid::Bytes& id, SearchIndexKind kind, std::string_view index_name) {
    std::string name = hex::encode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    name += kind == SearchIndexKind::Text ? "-text-index-" : "-vector-graph-";
    name += index_name;
    name += ".slb";
    return name;
}

}  // namespace korvel::search_lsm
