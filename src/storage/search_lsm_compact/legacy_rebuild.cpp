/*
 * Turns the rows of a merge into whole-index objects, with one sink per declared index.
 * legacy_build_sinks creates the sinks, push filters each row and hands it to a spool or text
 * builder, and finish builds the object and passes it to publish. publish uploads it and adds the
 * descriptor, the replaced ids and a build state to the prepared compaction. finish moves the
 * spool or builder away, so it must run once, after the last push.
 */
#include "storage/search_lsm_compact/legacy_rebuild.h"

#include <algorithm>

#include "core/timestamp.h"
#include "storage/compact/compaction_settings.h"
#include "storage/compact/cpu_task.h"
#include "storage/compact/object_names.h"
#include "storage/compact/prepared_compaction.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/spool/index_build_settings.h"
#include "storage/spool/spooled_object.h"
#include "storage/sst/text/v3/builder.h"
#include "storage/sst/text/v4/document.h"
#include "storage/sst/vector/v5/external/build.h"
#include "storage/sst/vector/v6/v6_payload.h"

namespace korvel::search_lsm_compact {

namespace {

namespace v5x = sst::vector::v5_external;

// Whether a live row belongs to an index: by label id when the dictionary knows the label, else
// only a row without label ids in the scope named after the label.
bool belongs(const std::optional<uint32_t>& label_id, const std::string& label, const std::string& scope,
             const NodeWriteRecord& record) {
    // For a row without label ids the scope name alone decides, even when the dictionary knows the
    // label. A row that has label ids never falls back to the scope.
    if (record.labels.empty()) return scope == label;
    return label_id && std::find(record.labels.begin(), record.labels.end(), *label_id) != record.labels.end();
}

// The older objects of one index (every object of its kind under its name) leave with a rebuild.
void replace_older(const compact::IndexBuildTarget& t, SstKind kind, const std::string& name,
                   compact::PreparedCompaction& prepared) {
    // Searches the basis manifest and not `prepared.added_ssts`, so the object that publish has
    // just added is not listed for removal.
    for (const auto& d : t.basis->ssts)
        if (d.kind == kind && d.scope == name) prepared.removed_sst_ids.push_back(d.id);
}

// Records the rebuild of one index, with or without a new object.
void record_rebuild(const compact::IndexBuildTarget& t, SearchIndexKind kind, const std::string& name,
                    std::string signature, compact::PreparedCompaction& prepared) {
    const SstKind sst_kind = search_lsm::index_sst_kind(kind);
    replace_older(t, sst_kind, name, prepared);
    SearchIndexBuildState b;
    b.name = name;
    b.catalog_signature = std::move(signature);
    b.kind = sst_kind;
    // needs_index_build compares this value with the newest Nodes LSN. A record below that LSN
    // would make it ask for the same build again.
    b.max_node_lsn = t.output_lsn;
    prepared.legacy_build_states.push_back(std::move(b));
    prepared.rebuilt_legacy_indexes.emplace_back(kind, name);
}

// A finished object as its build reports it.
struct BuiltObject {
    spool::SpoolFile file;  // positioned at its start
    uint64_t length = 0;
    uint64_t rows = 0;
    // The lowest and highest node ids in the object, which become the descriptor's key range.
    NodeId first, last;
    KindSpecificStats stats;
};

// Uploads the object (when the build made one) under a fresh name at the merge's level and
// records the rebuild: the descriptor, the older objects it replaces and the build state.
StorageResult<void> publish(const compact::IndexBuildTarget& t, SearchIndexKind kind, const std::string& index,
                            std::string signature, std::optional<BuiltObject> built,
                            compact::PreparedCompaction& prepared) {
    // Without an object there is no upload and no descriptor, but the rebuild is still recorded
    // below. The index's older objects then leave with nothing in their place.
    if (built) {
        const bool text = kind == SearchIndexKind::Text;
        // One id serves both the object name and the descriptor. A text index called bio gets the
        // id in hex followed by "-text-index-bio.ft".
        const uuid::Bytes id = uuid::new_v7();
        const std::string name =
            compact::simple_hex(id) + (text ? "-text-index-" : "-vector-graph-") + index + (text ? ".ft" : ".vg");
        SpooledObject object;
        object.files.push_back(std::move(built->file));
        object.len = built->length;
        // The upload comes before any change to `prepared`, so a failed upload returns without a
        // descriptor, a removal or a build state.
        KORVEL_TRY(SpooledObject::upload(std::move(object), *t.store.store, t.store.paths.sst_path(t.level, name)));
        SstDescriptor d;
        d.id = id;
        d.kind = search_lsm::index_sst_kind(kind);
        d.scope = index;
        d.level = t.level;
        // Built from the same level and name as the upload path above. If the two differed, the
        // descriptor would point to an object that was not written.
        d.path = compact::relative_sst_path(t.level, name);
        d.size_bytes = built->length;
        d.row_count = built->rows;
        d.created_at = Timestamp::now();
        d.min_key = built->first;
        d.max_key = built->last;
        // The LSN range runs from 0 to the merge's output LSN, whatever LSNs the single rows
        // carried.
        d.min_lsn = 0;
        d.max_lsn = t.output_lsn;
        d.kind_specific = std::move(built->stats);
        prepared.added_ssts.push_back(std::move(d));
    }
    // Reached only when the upload succeeded or there was nothing to upload, so no build state is
    // recorded for an object that failed to arrive.
    record_rebuild(t, kind, index, std::move(signature), prepared);
    return {};
}

// Collects one vector index's rows in a spool and leaves the graph build to finish. The signature
// and filter names are fixed at construction, so each row is spooled with the same set of filters.
class VectorSink final : public compact::MergeRowSink {
public:
    VectorSink(VectorIndexDescriptor d, std::vector<std::string> filters, std::optional<uint32_t> label_id,
               std::string scope, std::string signature, v5x::SpoolWriter spool, env::Lookup env)
        : d_(std::move(d)), filters_(std::move(filters)), label_id_(label_id), scope_(std::move(scope)),
          signature_(std::move(signature)), spool_(std::move(spool)), env_(std::move(env)) {}

    StorageResult<void> push(const NodeId& id, const NodeWriteRecord& record) override {
        if (!belongs(label_id_, d_.label, scope_, record)) return {};
        // Only what the index can hold: exactly `dim` finite components, not all zero under
        // cosine. Any other vector is left out like a missing one, so one odd node cannot stop
        // every later rebuild.
        auto payload = vector::v6_external::extract_vector_payload(d_, {}, true, record.properties);
        if (!payload) return {};
        v5x::RowFilters filters;
        // A property the row lacks is stored as null and not skipped, so each spooled row has an
        // entry for every filter name.
        for (const auto& name : filters_) {
            auto it = record.properties.find(name);
            filters.emplace(name, it == record.properties.end() ? Value::null() : it->second);
        }
        return spool_.push_row(id, payload->vector, filters);
    }

    StorageResult<void> finish(const compact::IndexBuildTarget& t, compact::PreparedCompaction& prepared) override {
        // Read before the spool is moved into the build, because afterwards it can no longer tell
        // how many rows it held.
        const uint64_t spooled = spool_.rows();
        const auto settings = compact::vector_build_settings(env_);
        auto built = KORVEL_TRY(compact::run_cpu_task(
            [&] { return v5x::build(std::move(spool_), d_, settings); }));
        if (!built) {
            // Rows went in but no object came out. Failing here keeps publish from recording an
            // empty index and removing the older objects. With zero rows the missing object is
            // expected, and the rebuild is recorded without one.
            if (spooled > 0) return err(StorageError::invariant(kLostVectorInput));
            return publish(t, SearchIndexKind::Vector, d_.name, signature_, std::nullopt, prepared);
        }
        // Made before publish is called because it can fail, and a failure must come before the
        // upload and the changes to `prepared`.
        auto stats = KindSpecificStats::vector_graph(KindSpecificStats::VectorGraph{
            built->dimension, built->metric_name, built->point_count, built->r, built->l_build, built->alpha,
            built->root});
        if (!stats) return err(StorageError(std::move(stats).error()));
        return publish(t, SearchIndexKind::Vector, d_.name, signature_,
                       BuiltObject{std::move(built->file), built->object_len, built->point_count,
                                   built->first_node_id, built->last_node_id, std::move(*stats)},
                       prepared);
    }

private:
    VectorIndexDescriptor d_;
    std::vector<std::string> filters_;
    // Unset when the dictionary does not know the label. belongs then rejects every row that has
    // label ids.
    std::optional<uint32_t> label_id_;
    std::string scope_;
    std::string signature_;
    v5x::SpoolWriter spool_;
    env::Lookup env_;
};

// Feeds one text index's documents straight into its builder. The descriptor and the label id are
// read from the builder, so the scope is the only other thing it has to keep.
class TextSink final : public compact::MergeRowSink {
public:
    TextSink(std::string scope, text_v3::TextV3ExternalBuilder builder)
        : scope_(std::move(scope)), builder_(std::move(builder)) {}

    StorageResult<void> push(const NodeId& id, const NodeWriteRecord& record) override {
        const TextIndexDescriptor& d = builder_.descriptor();
        if (!belongs(builder_.label_id(), d.label, scope_, record)) return {};
        // A row that yields no document is skipped without an error, as VectorSink does with a row
        // that has no usable vector.
        auto doc = text_v4::document_from_row(d.properties, {}, true, record.properties);
        if (!doc) return {};
        return builder_.push_text(id, doc->text);
    }

    StorageResult<void> finish(const compact::IndexBuildTarget& t, compact::PreparedCompaction& prepared) override {
        // A copy, not a reference: the builder that holds the descriptor is moved into the task
        // below, while the name and signature are still needed after it.
        const TextIndexDescriptor d = builder_.descriptor();
        auto built = KORVEL_TRY(
            compact::run_cpu_task([&] { return text_v3_external::finish_blocking(std::move(builder_)); }));
        const std::string signature = search_lsm::text_catalog_signature(d);
        if (!built)  // no document: the index has nothing to serve
            return publish(t, SearchIndexKind::Text, d.name, signature, std::nullopt, prepared);
        // The document count is used twice, as the descriptor's row count and inside the text
        // statistics, so the two agree.
        return publish(t, SearchIndexKind::Text, d.name, signature,
                       BuiltObject{std::move(built->file).release(), built->length, built->doc_count,
                                   built->min_node_id, built->max_node_id,
                                   KindSpecificStats{TextIndexStats{built->doc_count, built->term_count,
                                                                    built->total_len}}},
                       prepared);
    }

private:
    std::string scope_;
    text_v3::TextV3ExternalBuilder builder_;
};

}  // namespace

std::vector<std::string> vector_filter_properties(const Schema& schema, const std::string& label) {
    std::vector<std::string> names;
    // The schema is searched by label name, so an index on an undeclared label still gets its
    // sink, only without filters.
    const auto it = schema.labels.find(label);
    if (it == schema.labels.end()) return names;
    for (const auto& p : it->second.properties) {
        const auto k = p.data_type.kind;
        const bool filterable = k == DataTypeKind::Bool || k == DataTypeKind::Utf8 || k == DataTypeKind::LargeUtf8;
        // Both conditions must hold: an indexed Utf8 property is taken, while a plain Utf8
        // property or an indexed one of a kind not listed above is left out.
        if ((p.indexed || p.unique) && filterable) names.push_back(p.name);
    }
    // Sorting has to come first, because unique drops only neighbouring repeats: b, a, b becomes
    // a, b, b and then a, b.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

StorageResult<compact::MergeRowSinks> legacy_build_sinks(const Manifest& basis, const std::string& scope,
                                                         const env::Lookup& env) {
    compact::MergeRowSinks sinks;
    // Vector and text indexes count alike: two vector indexes and one text index make three
    // builders, each with the same share.
    const uint64_t builders = basis.vector_indexes.size() + basis.text_indexes.size();
    const auto share = KORVEL_TRY(index_build::memory_share_from_env(builders, env));
    // No share means no sinks. The caller gets an empty list and not an error, so nothing is
    // rebuilt or recorded by this pass.
    if (!share) return sinks;
    const auto& names = basis.label_dict.names();
    for (const auto& d : basis.vector_indexes) {
        auto config = KORVEL_TRY(vector_v5_external::settings_from_env());
        // Replaces whatever budget the settings carry. Otherwise each vector spool could claim its
        // own full budget and the sinks together would exceed the shared memory.
        config.memory_budget = *share;
        // Created before the sink because it can fail. An error here ends the call, and the sinks
        // made so far are destroyed with the list.
        auto spool = KORVEL_TRY(v5x::SpoolWriter::create(config));
        sinks.push_back(std::make_unique<VectorSink>(d, vector_filter_properties(basis.schema, d.label),
                                                     basis.label_dict.id_of(d.label), scope,
                                                     search_lsm::vector_catalog_signature(basis.schema.labels, d),
                                                     std::move(spool), env));
    }
    for (const auto& d : basis.text_indexes)
        sinks.push_back(std::make_unique<TextSink>(
            scope, KORVEL_TRY(compaction_input::new_text_v3_builder(d, names, *share))));
    return sinks;
}

}  // namespace korvel::search_lsm_compact
