#include "storage/flush/edge_objects.h"

#include <algorithm>

#include "core/record_json.h"
#include "core/stable_sort.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/write_records.h"
#include "storage/flush/node_objects.h"
#include "storage/sst/edges/edge_writer.h"
#include "storage/sst/paged_index/label_index.h"

namespace korvel::flush {

namespace {

// Declared values in declared order (tagged JSON), the rest as one JSON object.
StorageResult<EdgeWriteRow> edge_row(const FlushedEdgeMutation& m, const std::vector<std::string>& declared) {
    EdgeWriteRow row{m.src, m.dst, m.lsn, m.record == nullptr, {}, std::nullopt};
    row.values.resize(declared.size());
    if (!m.record) return row;
    EdgeWriteRecord rec = KORVEL_TRY(EdgeWriteRecord::from_json(*m.record));
    PropertyMap overflow;
    for (auto& [name, value] : rec.properties) {
        auto it = std::find(declared.begin(), declared.end(), name);
        if (it == declared.end()) {
            overflow.emplace(name, std::move(value));
            continue;
        }
        auto& slot = row.values[static_cast<size_t>(it - declared.begin())];
        slot.emplace();
        value.serialize(*slot);
    }
    if (!overflow.empty()) {
        row.overflow.emplace();
        record_json::serialize_property_map(overflow, *row.overflow);
    }
    return row;
}

StorageResult<EdgeSstOutput> write_edge_sst(const std::string& edge_type, const EdgeTypeDef* declared,
                                            std::vector<EdgeWriteRow> rows, bool inverse) {
    uint64_t keys = 1;
    for (size_t i = 1; i < rows.size(); ++i)
        if (rows[i].key != rows[i - 1].key) ++keys;
    EdgeSstWriterConfig cfg;
    cfg.edge_type = edge_type;
    if (declared) {
        cfg.src_label = declared->src_label;
        cfg.dst_label = declared->dst_label;
        for (const auto& p : declared->properties) cfg.property_names.push_back(p.name);
    }
    cfg.expected_keys = keys;
    cfg.inverse = inverse;
    EdgeSstWriter writer(std::move(cfg));
    for (auto& r : rows) KORVEL_TRY(writer.push_key(std::move(r)));
    return std::move(writer).finish();
}

StorageResult<BuiltFlushObject> edge_object_keys(const NamespacePaths& paths, const std::string& edge_type,
                                                 bool inverse, EdgeSstOutput out) {
    const uuid::Bytes id = out.object_uuid;
    const std::string direction = inverse ? "edges-inv" : "edges-fwd";
    const std::string stem = uuid::to_string(id) + "-" + direction + "-" + edge_type;
    BuiltFlushObject b;
    if (out.edge_point) {
        std::string name = stem + ".epidx";
        b.side_objects.push_back(FlushUpload{paths.sst_path(0, name), std::move(*out.edge_point).into_object()});
    }
    const std::string name = stem + (out.edge_point ? ".ep.csr" : ".csr");
    SstDescriptor& d = b.descriptor;
    d.id = id;
    d.kind = inverse ? SstKind::EdgesInv : SstKind::EdgesFwd;
    d.scope = edge_type;
    d.level = 0;
    d.path = sst_level_path(0, name);
    d.size_bytes = out.size_bytes;
    const EdgeSstStatistics& st = out.statistics;
    d.row_count = st.edge_count;
    d.created_at = Timestamp::now();
    d.min_key = NodeId{st.min_key};
    d.max_key = NodeId{st.max_key};
    d.min_lsn = st.min_lsn;
    d.max_lsn = st.max_lsn;
    d.schema_version_min = st.schema_version_min;
    d.schema_version_max = st.schema_version_max;
    EdgesStats es;
    es.key_count = st.key_count;
    es.tombstone_count = st.tombstone_count;
    std::copy(std::begin(st.degree_histogram), std::end(st.degree_histogram), es.degree_histogram.counts.begin());
    es.degree_histogram.max_degree = st.max_degree;
    es.degree_histogram.sum_degree = st.total_degree;
    d.kind_specific.value = es;
    auto bloom = KORVEL_TRY(write_bloom_sidecar(paths, id, direction, edge_type, out.bloom));
    if (bloom) {
        d.bloom = std::move(bloom->descriptor);
        b.inline_object = std::move(bloom->object);
    }
    b.object = FlushUpload{paths.sst_path(0, name), std::move(out).into_object()};
    return b;
}

}  // namespace

StorageResult<std::vector<BuiltFlushObject>> build_edge_ssts(const NamespacePaths& paths, const std::string& edge_type,
                                                             const EdgeTypeDef* declared,
                                                             const std::vector<FlushedEdgeMutation>& edges) {
    std::vector<std::string> names;
    if (declared)
        for (const auto& p : declared->properties) names.push_back(p.name);
    std::vector<EdgeWriteRow> forward;
    forward.reserve(edges.size());
    for (const auto& e : edges) forward.push_back(KORVEL_TRY(edge_row(e, names)));
    std::vector<EdgeWriteRow> inverse = forward;
    for (auto& r : inverse) std::swap(r.key, r.partner);
    korvel::stable_sort(inverse.begin(), inverse.end(), [](const EdgeWriteRow& a, const EdgeWriteRow& b) {
        return a.key != b.key ? a.key < b.key : a.partner < b.partner;
    });
    EdgeSstOutput fwd = KORVEL_TRY(write_edge_sst(edge_type, declared, std::move(forward), false));
    EdgeSstOutput inv = KORVEL_TRY(write_edge_sst(edge_type, declared, std::move(inverse), true));
    std::vector<BuiltFlushObject> out;
    out.push_back(KORVEL_TRY(edge_object_keys(paths, edge_type, false, std::move(fwd))));
    out.push_back(KORVEL_TRY(edge_object_keys(paths, edge_type, true, std::move(inv))));
    return out;
}

}  // namespace korvel::flush
