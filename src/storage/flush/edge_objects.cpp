#include "storage/flush/edge_objects.h"

#include <algorithm>
#include <cstring>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/record_json.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/write_records.h"
#include "storage/flush/flush_tasks.h"
#include "storage/flush/node_objects.h"
#include "storage/sst/edges/edge_writer.h"
#include "storage/sst/paged_index/label_index.h"

namespace korvel::flush {

namespace {

// One property of a row, serialized as it is read: a declared one into its slot, the rest
// into the overflow object, and every one into the whole object when asked for.
struct StreamedProperties {
    std::string overflow = "{";
    std::string all = "{";
    bool any_overflow = false;
    bool any = false;
};

// The properties object of a record, read once without building a map. False (the row is then
// made from the parsed record) when keys do not ascend, as a map would reorder or merge them,
// or on any fault, which the parse reports.
bool stream_properties(json::Reader& r, const std::vector<std::string>& declared, bool with_all,
                       EdgeWriteRow& row, StreamedProperties& out) {
    if (!r.begin_object("a map").ok()) return false;
    std::string key, prev;
    bool first = true;
    while (true) {
        auto more = r.next_key(key);
        if (!more.ok()) return false;
        if (!*more) return true;
        if (!first && !(prev < key)) return false;
        first = false;
        auto value = Value::deserialize(r);
        if (!value.ok()) return false;
        auto it = std::find(declared.begin(), declared.end(), key);
        auto member = [&](std::string& to, bool& any) {
            if (any) to += ',';
            any = true;
            json::append_string(to, key);
            to += ':';
            value->serialize(to);
        };
        if (it != declared.end()) {
            value->serialize(row.values[static_cast<size_t>(it - declared.begin())].emplace());
        } else {
            member(out.overflow, out.any_overflow);
        }
        if (with_all) {
            bool any = out.any;
            member(out.all, any);
            out.any = any;
        }
        prev.swap(key);
    }
}

// edge_row's result in one pass over an object record (see stream_properties); none when it
// must parse the record.
std::optional<EdgeWriteRow> streamed_edge_row(const FlushedEdgeMutation& m, const std::vector<std::string>& declared,
                                              bool with_all) {
    json::Reader r(*m.record);
    auto kind = r.peek();
    if (!kind.ok() || *kind != json::Kind::Object || !r.begin_object("struct EdgeWriteRecord").ok()) return std::nullopt;
    EdgeWriteRow row{m.src, m.dst, m.lsn, false, {}, std::nullopt, std::nullopt};
    row.values.resize(declared.size());
    StreamedProperties props;
    bool seen_properties = false, seen_version = false;
    std::string key;
    while (true) {
        auto more = r.next_key(key);
        if (!more.ok()) return std::nullopt;
        if (!*more) break;
        if (key == "properties") {
            if (seen_properties || !stream_properties(r, declared, with_all, row, props)) return std::nullopt;
            seen_properties = true;
        } else if (key == "schema_version") {
            if (seen_version || !r.read_u64("u64").ok()) return std::nullopt;
            seen_version = true;
        } else if (!r.skip_value().ok()) {
            return std::nullopt;
        }
    }
    if (!r.finish().ok()) return std::nullopt;
    if (props.any_overflow) row.overflow = std::move(props.overflow) + "}";
    if (with_all) row.all_properties = std::move(props.all) + "}";
    return row;
}

// Declared values in declared order (tagged JSON), the rest as one JSON object; for a forward
// table also every property as one object, for its edge-point record.
StorageResult<EdgeWriteRow> edge_row(const FlushedEdgeMutation& m, const std::vector<std::string>& declared,
                                     bool with_all) {
    EdgeWriteRow row{m.src, m.dst, m.lsn, m.record == nullptr, {}, std::nullopt, std::nullopt};
    row.values.resize(declared.size());
    if (!m.record) return row;
    if (auto streamed = streamed_edge_row(m, declared, with_all)) return std::move(*streamed);
    EdgeWriteRecord rec = KORVEL_TRY(EdgeWriteRecord::from_json(*m.record));
    if (declared.empty()) {
        // Everything overflows: the record's own map is the overflow map.
        if (!rec.properties.empty()) {
            row.overflow.emplace();
            record_json::serialize_property_map(rec.properties, *row.overflow);
        }
        if (with_all) row.all_properties = row.overflow ? *row.overflow : std::string("{}");
        return row;
    }
    if (with_all) {
        row.all_properties.emplace();
        record_json::serialize_property_map(rec.properties, *row.all_properties);
    }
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

// One table of the type, its rows made one at a time from the memtable's entries in `order`
// (indexes into `edges`), so memory holds no row list: a row is parsed when it is pushed.
StorageResult<EdgeSstOutput> write_edge_sst(const std::string& edge_type, const EdgeTypeDef* declared,
                                            const std::vector<std::string>& names,
                                            const std::vector<FlushedEdgeMutation>& edges,
                                            const std::vector<uint32_t>* order, bool inverse) {
    auto at = [&](size_t i) -> const FlushedEdgeMutation& { return edges[order ? (*order)[i] : i]; };
    auto key_of = [&](const FlushedEdgeMutation& e) -> const NodeId& { return inverse ? e.dst : e.src; };
    // Counted first, the layout lets the writer put each section straight where it belongs.
    EdgeLayoutCounter counter;
    for (size_t i = 0; i < edges.size(); ++i) {
        const FlushedEdgeMutation& e = at(i);
        KORVEL_TRY(counter.add(key_of(e), inverse ? e.src : e.dst, e.record == nullptr));
    }
    EdgeSstWriterConfig cfg;
    cfg.edge_type = edge_type;
    if (declared) {
        cfg.src_label = declared->src_label;
        cfg.dst_label = declared->dst_label;
        cfg.property_names = names;
    }
    cfg.layout = counter.finish();
    cfg.expected_keys = std::max<uint64_t>(cfg.layout->key_count, 1);
    cfg.inverse = inverse;
    EdgeSstWriter writer(std::move(cfg));
    for (size_t i = 0; i < edges.size(); ++i) {
        EdgeWriteRow row = KORVEL_TRY(edge_row(at(i), names, !inverse));
        if (inverse) std::swap(row.key, row.partner);
        KORVEL_TRY(writer.push_key(std::move(row)));
    }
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
    if (edges.size() > UINT32_MAX) return err(StorageError::invariant("more than 2^32 edges of one type in a flush"));
    std::vector<std::string> names;
    if (declared)
        for (const auto& p : declared->properties) names.push_back(p.name);
    // The memtable lists the edges by (source, target): the forward table's order. The inverse
    // table's order is a permutation of them, four bytes an edge, sorted by (target, source,
    // position) on the targets' bytes read as two big-endian words kept beside the position,
    // which spares a walk through the edges for nearly every comparison.
    std::vector<uint32_t> by_target(edges.size());
    {
        struct TargetKey {
            uint64_t hi, lo;
            uint32_t at;
        };
        auto word = [](const NodeId& id, size_t from) {
            uint64_t v;
            std::memcpy(&v, id.bytes.data() + from, 8);
            return __builtin_bswap64(v);
        };
        std::vector<TargetKey> keys(edges.size());
        for (size_t i = 0; i < edges.size(); ++i)
            keys[i] = TargetKey{word(edges[i].dst, 0), word(edges[i].dst, 8), static_cast<uint32_t>(i)};
        std::sort(keys.begin(), keys.end(), [&](const TargetKey& x, const TargetKey& y) {
            if (x.hi != y.hi) return x.hi < y.hi;
            if (x.lo != y.lo) return x.lo < y.lo;
            const NodeId& a = edges[x.at].src;
            const NodeId& b = edges[y.at].src;
            return a != b ? a < b : x.at < y.at;
        });
        for (size_t i = 0; i < keys.size(); ++i) by_target[i] = keys[i].at;
    }
    std::optional<EdgeSstOutput> fwd, inv;
    std::vector<FlushTask> both;
    both.push_back([&]() -> StorageResult<void> {
        fwd = KORVEL_TRY(write_edge_sst(edge_type, declared, names, edges, nullptr, false));
        return {};
    });
    both.push_back([&]() -> StorageResult<void> {
        inv = KORVEL_TRY(write_edge_sst(edge_type, declared, names, edges, &by_target, true));
        return {};
    });
    KORVEL_TRY(run_tasks(both, both.size()));
    std::vector<BuiltFlushObject> out;
    out.push_back(KORVEL_TRY(edge_object_keys(paths, edge_type, false, std::move(*fwd))));
    out.push_back(KORVEL_TRY(edge_object_keys(paths, edge_type, true, std::move(*inv))));
    return out;
}

}  // namespace korvel::flush
