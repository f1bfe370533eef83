#include "storage/manifest/table_stats.h"

#include "storage/manifest/vector_index_descriptor.h"

namespace korvel {

using json::JsonResult;
using manifest_json::Field;

namespace {

void write_ndv(json::Writer& w, const std::optional<std::string>& ndv) {
    w.key("ndv_estimate");
    manifest_json::write_optional(w, ndv, [](json::Writer& ww, const std::string& b) {
        manifest_json::write_byte_list(ww, b);
    });
}

JsonResult<std::optional<std::string>> read_ndv(json::Reader& r) {
    return manifest_json::read_optional(r, [](json::Reader& rr) { return manifest_json::read_byte_list(rr); });
}

}  // namespace

void PropertyColumnStats::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("null_count");
    w.u64(null_count);
    write_stat_field(w, "min", min);
    write_stat_field(w, "max", max);
    write_ndv(w, ndv_estimate);
    w.end_object();
}

JsonResult<PropertyColumnStats> PropertyColumnStats::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"name", true},
                                        {"null_count", true},
                                        {"min", false, true},
                                        {"max", false, true},
                                        {"ndv_estimate", false, true}};
    PropertyColumnStats s;
    KORVEL_TRY(manifest_json::read_record(r, "struct PropertyColumnStats", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: s.name = KORVEL_TRY(r.read_string()); break;
            case 1: s.null_count = KORVEL_TRY(r.read_u64()); break;
            case 2: s.min = KORVEL_TRY(read_optional_stat(r)); break;
            case 3: s.max = KORVEL_TRY(read_optional_stat(r)); break;
            default: s.ndv_estimate = KORVEL_TRY(read_ndv(r)); break;
        }
        return {};
    }));
    return s;
}

JsonResult<std::vector<PropertyColumnStats>> PropertyColumnStats::deserialize_list(json::Reader& r) {
    return manifest_json::read_list(r, [](json::Reader& rr) { return deserialize(rr); });
}

void PerLabelPropertyStat::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("label_id");
    w.u64(label_id);
    w.key("property");
    w.string(property);
    w.key("null_count");
    w.u64(null_count);
    write_stat_field(w, "min", min);
    write_stat_field(w, "max", max);
    write_ndv(w, ndv_estimate);
    w.end_object();
}

JsonResult<PerLabelPropertyStat> PerLabelPropertyStat::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"label_id", true}, {"property", true},
                                        {"null_count", true}, {"min", false},
                                        {"max", false}, {"ndv_estimate", false}};
    PerLabelPropertyStat s;
    KORVEL_TRY(manifest_json::read_record(r, "struct PerLabelPropertyStat", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: s.label_id = KORVEL_TRY(r.read_u32()); break;
            case 1: s.property = KORVEL_TRY(r.read_string()); break;
            case 2: s.null_count = KORVEL_TRY(r.read_u64()); break;
            case 3: s.min = KORVEL_TRY(read_optional_stat(r)); break;
            case 4: s.max = KORVEL_TRY(read_optional_stat(r)); break;
            default: s.ndv_estimate = KORVEL_TRY(read_ndv(r)); break;
        }
        return {};
    }));
    return s;
}

void DegreeHistogram::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("counts");
    w.begin_array();
    for (uint32_t c : counts) w.u64(c);
    w.end_array();
    w.key("max_degree");
    w.u64(max_degree);
    w.key("sum_degree");
    w.u64(sum_degree);
    w.end_object();
}

JsonResult<std::array<uint32_t, 64>> DegreeHistogram::check_counts(json::Reader& r) {
    std::vector<uint32_t> read = KORVEL_TRY(manifest_json::read_list(r, [](json::Reader& rr) { return rr.read_u32(); }));
    if (read.size() != 64) {
        return err(r.error("DegreeHistogram counts must have 64 entries, got " +
                           std::to_string(read.size())));
    }
    std::array<uint32_t, 64> out{};
    std::copy(read.begin(), read.end(), out.begin());
    return out;
}

JsonResult<DegreeHistogram> DegreeHistogram::deserialize(json::Reader& r) {
    static constexpr Field kFields[] = {{"counts", true}, {"max_degree", true}, {"sum_degree", true}};
    DegreeHistogram h;
    KORVEL_TRY(manifest_json::read_record(r, "struct DegreeHistogram", kFields,
                                          [&](size_t i) -> JsonResult<void> {
        switch (i) {
            case 0: h.counts = KORVEL_TRY(check_counts(r)); break;
            case 1: h.max_degree = KORVEL_TRY(r.read_u64()); break;
            default: h.sum_degree = KORVEL_TRY(r.read_u64()); break;
        }
        return {};
    }));
    return h;
}

CoreResult<KindSpecificStats> KindSpecificStats::vector_graph(VectorGraph stats) {
    KORVEL_TRY(check_finite_alpha(stats.alpha));
    return KindSpecificStats{std::move(stats)};
}

void KindSpecificStats::serialize(json::Writer& w) const {
    w.begin_object();
    w.key("kind");
    w.string(kKindSpecificStatsNames[value.index()]);
    if (const auto* n = std::get_if<Nodes>(&value)) {
        w.key("tombstone_count");
        w.u64(n->tombstone_count);
    } else if (const auto* e = std::get_if<Edges>(&value)) {
        w.key("key_count");
        w.u64(e->key_count);
        w.key("tombstone_count");
        w.u64(e->tombstone_count);
        w.key("degree_histogram");
        e->degree_histogram.serialize(w);
    } else if (const auto* v = std::get_if<VectorGraph>(&value)) {
        w.key("dim");
        w.u64(v->dim);
        w.key("metric");
        w.string(v->metric);
        w.key("point_count");
        w.u64(v->point_count);
        w.key("r");
        w.u64(v->r);
        w.key("l_build");
        w.u64(v->l_build);
        w.key("alpha");
        w.f32(v->alpha);
        w.key("entry_medoid");
        w.u64(v->entry_medoid);
    } else if (const auto* t = std::get_if<TextIndex>(&value)) {
        w.key("doc_count");
        w.u64(t->doc_count);
        w.key("term_count");
        w.u64(t->term_count);
        w.key("total_len");
        w.u64(t->total_len);
    }
    w.end_object();
}

JsonResult<KindSpecificStats> KindSpecificStats::deserialize(json::Reader& r) {
    auto tag = KORVEL_TRY(manifest_json::read_tag(r, "kind", kKindSpecificStatsNames,
                                                  "internally tagged enum KindSpecificStats"));
    switch (tag.variant) {
        case 0: {
            static constexpr Field kFields[] = {{"tombstone_count", true}};
            Nodes n;
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, kFields, "struct variant KindSpecificStats::Nodes",
                [&](size_t) -> JsonResult<void> {
                    n.tombstone_count = KORVEL_TRY(r.read_u64());
                    return {};
                }));
            return KindSpecificStats{n};
        }
        case 1: {
            static constexpr Field kFields[] = {
                {"key_count", true}, {"tombstone_count", true}, {"degree_histogram", true}};
            Edges e;
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, kFields, "struct variant KindSpecificStats::Edges",
                [&](size_t i) -> JsonResult<void> {
                    switch (i) {
                        case 0: e.key_count = KORVEL_TRY(r.read_u64()); break;
                        case 1: e.tombstone_count = KORVEL_TRY(r.read_u64()); break;
                        default: e.degree_histogram = KORVEL_TRY(DegreeHistogram::deserialize(r)); break;
                    }
                    return {};
                }));
            return KindSpecificStats{std::move(e)};
        }
        case 2: {
            static constexpr Field kFields[] = {{"dim", true}, {"metric", true}, {"point_count", true},
                                                {"r", true},   {"l_build", true}, {"alpha", true},
                                                {"entry_medoid", true}};
            VectorGraph v;
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, kFields, "struct variant KindSpecificStats::VectorGraph",
                [&](size_t i) -> JsonResult<void> {
                    switch (i) {
                        case 0: v.dim = KORVEL_TRY(r.read_u32()); break;
                        case 1: v.metric = KORVEL_TRY(r.read_string()); break;
                        case 2: v.point_count = KORVEL_TRY(r.read_u64()); break;
                        case 3: v.r = KORVEL_TRY(r.read_u64()); break;
                        case 4: v.l_build = KORVEL_TRY(r.read_u64()); break;
                        case 5: v.alpha = KORVEL_TRY(r.read_f32()); break;
                        default: v.entry_medoid = KORVEL_TRY(r.read_u32()); break;
                    }
                    return {};
                }));
            return KindSpecificStats{std::move(v)};
        }
        default: {
            static constexpr Field kFields[] = {
                {"doc_count", true}, {"term_count", true}, {"total_len", true}};
            TextIndex t;
            KORVEL_TRY(manifest_json::read_tagged_fields(
                r, tag, kFields, "struct variant KindSpecificStats::TextIndex",
                [&](size_t i) -> JsonResult<void> {
                    switch (i) {
                        case 0: t.doc_count = KORVEL_TRY(r.read_u64()); break;
                        case 1: t.term_count = KORVEL_TRY(r.read_u64()); break;
                        default: t.total_len = KORVEL_TRY(r.read_u64()); break;
                    }
                    return {};
                }));
            return KindSpecificStats{t};
        }
    }
}

}  // namespace korvel
