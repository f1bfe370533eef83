/*
 * Carries out the schema commands against a writer session's manifest. SHOW only reads it; a
 * CREATE or DROP checks the session's epoch, tests the statement against the current manifest,
 * edits a copy obtained from successor and publishes that copy through commit_and_install. The
 * session's own manifest is never edited in place, so a refusal on the way discards at most a
 * copy. The statement functions return the committed version, or 0 when IF EXISTS or IF NOT EXISTS
 * leaves nothing to do, and run turns either into an empty result.
 */
#include "query/session/schema_statements.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_set>

#include "core/constraint.h"
#include "query/exec/walker/text_of.h"
#include "core/timestamp.h"
#include "query/exec/show/show.h"
#include "storage/ingest/schema_edits.h"
#include "storage/unique_index/unique_key.h"

namespace korvel::schema_statement {
namespace {

using SchemaChange = WriterSession::SchemaChange;
using walker::text_of;

// Stored when the statement leaves the option out.
constexpr uint64_t kDefaultR = 64;
constexpr uint64_t kDefaultLBuild = 128;
constexpr float kDefaultAlpha = 1.2f;

StorageError refused(std::string message) { return StorageError::precondition(std::move(message)); }

std::string_view metric_name(cypher::Metric m) {
    switch (m) {
        case cypher::Metric::Cosine: return "cosine_similarity";
        case cypher::Metric::Dot: return "dot_product";
        case cypher::Metric::Euclidean: return "euclidean_distance";
    }
    // Reached only by a value outside the three enumerators.
    return "?";
}

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += sep;
        out += names[i];
    }
    return out;
}

// Keeps the statement's order and its repeats; create_unique_constraint needs the repeats to
// refuse a property listed twice.
std::vector<std::string> names_of(const std::vector<cypher::Identifier>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (const auto& id : ids) out.push_back(id.name);
    return out;
}

// The sort must come first, since std::unique drops only neighbouring repeats: (b, a, b) becomes
// (a, b, b), then (a, b).
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A session whose manifest carries a newer epoch than its own has been replaced by another
// writer: it must not publish anything.
StorageResult<void> check_fence(const WriterSession& session) {
    const uint64_t mine = session.identity().epoch;
    const uint64_t current = session.manifest_state().manifest.epoch;
    // Equal epochs pass. A session of epoch 4 may publish over a manifest of epoch 4, but is
    // refused once the manifest says 5.
    if (current > mine) return err(StorageError(storage_error::Fenced{mine, current}));
    return {};
}

// The current manifest one version on, under this writer, stamped now.
StorageResult<Manifest> successor(const WriterSession& session) {
    Manifest next = session.manifest_state().manifest;
    // One more than the largest value would wrap to 0, which the statement functions return for
    // "nothing done" and which would also put the new manifest behind the current one.
    if (next.version == std::numeric_limits<uint64_t>::max()) {
        return err(StorageError::invariant("manifest version exceeds u64"));
    }
    next.version += 1;
    next.writer_id = session.identity().writer_id;
    next.created_at = Timestamp::now();
    return next;
}

// The last step of a CREATE or DROP that changes something. The version returned is read from the
// manifest the session reports as committed, not from `next`.
StorageResult<uint64_t> commit_and_install(WriterSession& session, const Manifest& next,
                                           SchemaChange change) {
    auto committed = KORVEL_TRY(session.commit_schema_change(next, change));
    return committed.manifest.version;
}

// Search-store states whose catalog signature no longer matches the new catalog are dropped.
// Signatures are the search store's to compute; until it supplies them, every state is taken
// as still matching, which keeps the indexes rather than silently discarding them.
void revalidate_search_states(Manifest& next) {
    // The lookup answers from the states in the manifest it is handed, so a listed state gets its
    // own stored signature back. Only a kind and name without a state gives nullopt.
    schema_edit::revalidate_search_lsm(next, [](const Manifest& m, SearchIndexKind kind,
                                                const std::string& name) -> std::optional<std::string> {
        for (const auto& s : m.search_lsm) {
            if (s.kind == kind && s.index_name == name) return s.catalog_signature;
        }
        return std::nullopt;
    });
}

// The declared type a stored value suggests; none for vectors, lists and maps.
std::optional<DataType> type_of(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
        case K::Bool: return DataType::of(DataTypeKind::Bool);
        case K::I64: return DataType::of(DataTypeKind::Int64);
        case K::F64: return DataType::of(DataTypeKind::Float64);
        case K::Str: return DataType::of(DataTypeKind::Utf8);
        case K::Bytes: return DataType::of(DataTypeKind::Binary);
        case K::Date: return DataType::of(DataTypeKind::Date32);
        case K::DateTime: return DataType::of(DataTypeKind::TimestampMicrosUtc);
        default: return std::nullopt;
    }
}

// The result points into `schema`, so it must not be used after that schema is changed or
// replaced. An unknown label and an undeclared property both give null.
const PropertyDef* find_property(const Schema& schema, const std::string& label, const std::string& name) {
    auto it = schema.labels.find(label);
    if (it == schema.labels.end()) return nullptr;
    for (const auto& p : it->second.properties) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

template <class T, class Pred>
void remove_where(std::vector<T>& v, Pred&& pred) {
    // The elements that stay keep their relative order, and a list without a match is left as it
    // is.
    v.erase(std::remove_if(v.begin(), v.end(), std::forward<Pred>(pred)), v.end());
}

// Everything a dropped search index leaves in the manifest: its descriptor (removed by the
// caller), build records, search-store states and the tables scoped to it.
void remove_search_index(Manifest& next, const std::string& name, SstKind table_kind,
                         SearchIndexKind state_kind) {
    // The kind is tested along with the name because a vector index and a text index may share a
    // name: each CREATE looks for conflicts in its own list only. The caller must pass a matching
    // pair, VectorGraph with Vector or TextIndex with Text, or the states of the wrong index would
    // go.
    remove_where(next.search_index_builds,
                 [&](const SearchIndexBuildState& b) { return b.kind == table_kind && b.name == name; });
    remove_where(next.search_lsm,
                 [&](const SearchLsmState& s) { return s.kind == state_kind && s.index_name == name; });
    remove_where(next.ssts, [&](const SstDescriptor& d) { return d.kind == table_kind && d.scope == name; });
}

// DROP VECTOR INDEX and DROP INDEX: the descriptor in `list` named `name` and everything of
// its index; `what` names the kind in the refusal.
template <class Descriptor>
StorageResult<uint64_t> drop_search_index(WriterSession& session, const std::string& name, bool if_exists,
                                          std::vector<Descriptor> Manifest::*list, std::string_view what,
                                          SstKind table_kind, SearchIndexKind state_kind) {
    // The epoch is checked before IF EXISTS is considered, so a replaced session gets the fencing
    // error even when there is nothing to drop.
    KORVEL_TRY(check_fence(session));
    // `list` is a pointer to member: it picks the list in the session's manifest here and the same
    // list in the edited copy further down.
    const auto& indexes = session.manifest_state().manifest.*list;
    if (std::none_of(indexes.begin(), indexes.end(), [&](const Descriptor& d) { return d.name == name; })) {
        if (if_exists) return uint64_t{0};
        return err(refused(text_of("no ", what, " index named `", name, "` exists")));
    }
    Manifest next = KORVEL_TRY(successor(session));
    remove_where(next.*list, [&](const Descriptor& d) { return d.name == name; });
    remove_search_index(next, name, table_kind, state_kind);
    return commit_and_install(session, next, SchemaChange::Drop);
}

}  // namespace

// Two things conflict with a new vector index: its name, or an existing index on the same label,
// property and metric. One property may therefore carry a cosine index and a dot product index
// side by side, under different names.
StorageResult<uint64_t> create_vector_index(WriterSession& session, const cypher::CreateVectorIndex& c) {
    KORVEL_TRY(check_fence(session));
    const std::string& name = c.name.name;
    // Tested before the search for conflicts, so IF NOT EXISTS does not hide an invalid
    // combination.
    if (c.options.quantization == cypher::Quantization::Int8 && c.metric != cypher::Metric::Cosine) {
        return err(refused(text_of("vector index `", name, "`: int8 quantization requires metric cosine")));
    }
    // The cast carries the enumerator's number across, so the parser's and the storage's Metric
    // must give each metric the same number. The Quantization cast below rests on the same rule.
    const Metric metric = static_cast<Metric>(c.metric);
    for (const auto& v : session.manifest_state().manifest.vector_indexes) {
        std::optional<std::string> conflict;
        if (v.name == name) {
            conflict = text_of("a vector index named `", name, "` already exists");
        } else if (v.label == c.label.name && v.property == c.property.name && v.metric == metric) {
            conflict = text_of("a vector index on (", c.label.name, ":", c.property.name, ") with metric `",
                               metric_name(c.metric), "` already exists: `", v.name, "`");
        }
        if (!conflict) continue;
        // Holds for either conflict, so an index of this name with another definition also counts
        // as existing.
        if (c.if_not_exists) return uint64_t{0};
        return err(refused(std::move(*conflict)));
    }
    auto descriptor = VectorIndexDescriptor::make(
        name, c.label.name, c.property.name, c.dimension, metric, c.options.r.value_or(kDefaultR),
        c.options.l_build.value_or(kDefaultLBuild), c.options.alpha.value_or(kDefaultAlpha),
        static_cast<Quantization>(c.options.quantization));
    // A descriptor that cannot be made ends the statement before the manifest is copied.
    if (!descriptor) return err(StorageError(std::move(descriptor).error()));
    Manifest next = KORVEL_TRY(successor(session));
    // No vector index has this name at this point, so a build record still under it belongs to no
    // current index. It is removed so that the new index does not start with that record.
    remove_where(next.search_index_builds, [&](const SearchIndexBuildState& b) {
        return b.kind == SstKind::VectorGraph && b.name == name;
    });
    next.vector_indexes.push_back(std::move(*descriptor));
    return commit_and_install(session, next, SchemaChange::Create);
}

// Properties are compared as a set: an index on (title, body) conflicts with one on (body, title,
// body), as both reduce to (body, title). The reduced list is also what the new descriptor stores.
StorageResult<uint64_t> create_text_index(WriterSession& session, const cypher::CreateFulltextIndex& c) {
    KORVEL_TRY(check_fence(session));
    const std::string& name = c.name.name;
    std::vector<std::string> properties = sorted_unique(names_of(c.properties));
    for (const auto& t : session.manifest_state().manifest.text_indexes) {
        std::optional<std::string> conflict;
        if (t.name == name) {
            conflict = text_of("a text index named `", name, "` already exists");
        } else if (t.label == c.label.name && sorted_unique(t.properties) == properties) {
            conflict = text_of("a text index on (", c.label.name, ":", joined(properties, ","),
                               ") already exists: `", t.name, "`");
        }
        if (!conflict) continue;
        if (c.if_not_exists) return uint64_t{0};
        return err(refused(std::move(*conflict)));
    }
    Manifest next = KORVEL_TRY(successor(session));
    remove_where(next.search_index_builds, [&](const SearchIndexBuildState& b) {
        return b.kind == SstKind::TextIndex && b.name == name;
    });
    next.text_indexes.push_back(TextIndexDescriptor{name, c.label.name, std::move(properties)});
    return commit_and_install(session, next, SchemaChange::Create);
}

StorageResult<uint64_t> drop_vector_index(WriterSession& session, const cypher::DropVectorIndex& c) {
    return drop_search_index(session, c.name.name, c.if_exists, &Manifest::vector_indexes, "vector",
                             SstKind::VectorGraph, SearchIndexKind::Vector);
}

// Only the text index list is searched, so the name of a vector index is reported as missing here.
StorageResult<uint64_t> drop_text_index(WriterSession& session, const cypher::DropIndex& c) {
    return drop_search_index(session, c.name.name, c.if_exists, &Manifest::text_indexes, "text",
                             SstKind::TextIndex, SearchIndexKind::Text);
}

// Checks the definition first, then scans the label for duplicates, and copies the manifest only
// once the data is known to fit. The scan loads every node of the label, so the cost grows with
// the label's size.
StorageResult<uint64_t> create_unique_constraint(WriterSession& session, const cypher::CreateConstraint& c) {
    KORVEL_TRY(check_fence(session));
    const std::string& label = c.label.name;
    const std::vector<std::string> properties = names_of(c.properties);
    if (properties.empty()) return err(refused("a uniqueness constraint requires at least one property"));
    for (size_t i = 0; i < properties.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (properties[j] == properties[i]) {
                return err(refused(text_of("property '", properties[i], "' is listed twice in the same constraint")));
            }
        }
    }
    const Schema& schema = session.manifest_state().manifest.schema;
    if (c.name) {
        const Constraint* named = schema::find_by_name(schema.constraints, c.name->name);
        // A name already taken by the same definition is let through, as the check for an existing
        // constraint below handles it. A different definition is refused even with IF NOT EXISTS.
        if (named != nullptr && !named->matches(label, properties)) {
            return err(refused(text_of("a constraint named '", c.name->name, "' already exists with a different definition")));
        }
    }
    const std::string listed = joined(properties, ", ");
    const bool single = properties.size() == 1;
    const PropertyDef* declared = single ? find_property(schema, label, properties[0]) : nullptr;
    // A single property can be unique through its declaration alone, without an entry in the
    // constraint list, so both places are looked at.
    const bool exists =
        std::any_of(schema.constraints.begin(), schema.constraints.end(),
                    [&](const Constraint& k) { return k.matches(label, properties); }) ||
        (declared != nullptr && declared->unique);
    if (exists) {
        if (c.if_not_exists) return uint64_t{0};
        return err(refused(text_of("a uniqueness constraint on ", label, "(", listed, ") already exists")));
    }
    // Stays empty for several properties, where `declared` is null and no property is declared
    // below.
    std::optional<DataType> data_type;
    if (declared != nullptr) data_type = declared->data_type;

    // Staged nodes count as well as committed ones: a staged duplicate committed after the
    // constraint exists would break it.
    Snapshot snap = session.snapshot_with_pending();
    const std::vector<NodeRecord> nodes = KORVEL_TRY(snap.scan_label(label));
    // Duplicates are what the unique index will refuse: its own key equality (0.0 and -0.0 are
    // one key, 1 and 1.0 two; values without a key, such as NaN or a list, never collide).
    std::unordered_set<UniqueKey, UniqueKeyHash> keys;
    for (const NodeRecord& node : nodes) {
        std::vector<const Value*> values;
        for (const std::string& p : properties) {
            auto it = node.properties.find(p);
            // Stops at the first missing or null property, leaving `values` shorter than
            // `properties`. With properties (a, b), a node holding only `a` ends with one value
            // against two and is skipped below, so incomplete nodes never count as duplicates.
            if (it == node.properties.end() || it->second.is_null()) break;
            values.push_back(&it->second);
        }
        if (values.size() != properties.size()) continue;
        // Retried on each node until a value gives a type: a list followed by the integer 5 yields
        // Int64. It runs before the key is built, so a NaN, which has no key, still yields
        // Float64.
        if (single && !data_type) data_type = type_of(*values[0]);
        std::optional<UniqueKey> key = UniqueKey::collect_parts(node.properties, properties);
        if (!key) continue;
        if (!keys.insert(std::move(*key)).second) {
            std::string pairs;
            // `values` was filled in the order of `properties`, so one index serves both. The
            // values shown are those of the later node of the colliding pair.
            for (size_t i = 0; i < values.size(); ++i) {
                if (i > 0) pairs += ", ";
                pairs += properties[i] + "=" + values[i]->debug();
            }
            return err(refused(text_of("cannot create unique constraint on ", label, "(", listed,
                                       "): duplicate (", pairs, ") already exists")));
        }
    }

    Manifest next = KORVEL_TRY(successor(session));
    if (single) {
        // Utf8 is used when neither a declaration nor a scanned value gave a type, for instance
        // when the label has no nodes.
        KORVEL_TRY(schema_edit::declare_property(next.schema, label, properties[0],
                                                 data_type.value_or(DataType::of(DataTypeKind::Utf8)),
                                                 /*indexed=*/false, /*unique=*/true));
    }
    next.schema.constraints.push_back(Constraint{
        c.name ? c.name->name : Constraint::default_name(label, properties), label, properties,
        ConstraintKind::Unique});
    // Comes after the edits to the schema, because states are to be judged against the new
    // catalog, not the old one.
    revalidate_search_states(next);
    return commit_and_install(session, next, SchemaChange::Create);
}

// Indexing needs a declared type for the property. An existing declaration supplies it and spares
// the scan; otherwise the type is taken from committed nodes, and staged ones are not consulted.
StorageResult<uint64_t> create_property_index(WriterSession& session, const cypher::CreateIndex& c) {
    KORVEL_TRY(check_fence(session));
    const std::string& label = c.label.name;
    const std::string& property = c.property.name;
    const PropertyDef* declared = find_property(session.manifest_state().manifest.schema, label, property);
    if (declared != nullptr && declared->indexed) {
        if (c.if_not_exists) return uint64_t{0};
        return err(refused(text_of("an index on ", label, "(", property, ") already exists")));
    }
    DataType data_type = DataType::of(DataTypeKind::Utf8);
    if (declared != nullptr) {
        data_type = declared->data_type;
    } else {
        Snapshot snap = session.snapshot();
        const std::vector<NodeRecord> nodes = KORVEL_TRY(snap.scan_label(label));
        for (const NodeRecord& node : nodes) {
            auto it = node.properties.find(property);
            // Nodes without a value are passed over, so the deciding value may lie on a later
            // node. If none has one, Utf8 stays.
            if (it == node.properties.end() || it->second.is_null()) continue;
            // The first value decides, even one without a type of its own.
            data_type = type_of(it->second).value_or(DataType::of(DataTypeKind::Utf8));
            break;
        }
    }
    Manifest next = KORVEL_TRY(successor(session));
    KORVEL_TRY(schema_edit::declare_property(next.schema, label, property, data_type,
                                             /*indexed=*/true, /*unique=*/false));
    revalidate_search_states(next);
    return commit_and_install(session, next, SchemaChange::Create);
}

// The visitor needs an overload for each command the variant can hold; std::visit does not compile
// otherwise, so a new command must be added here too.
StorageResult<SchemaResult> run(WriterSession& session, const cypher::SchemaCommand& command) {
    struct Visit {
        WriterSession& session;
        // SHOW publishes nothing and so skips the epoch check: a replaced session can still list
        // what its own manifest holds.
        StorageResult<SchemaResult> operator()(const cypher::Show& s) const {
            const Manifest& m = session.manifest_state().manifest;
            return SchemaResult{show::result_columns(),
                                s.indexes ? show::show_indexes(m) : show::show_constraints(m)};
        }
        StorageResult<SchemaResult> operator()(const cypher::DropIndex& c) const { return done(drop_text_index(session, c)); }
        StorageResult<SchemaResult> operator()(const cypher::DropVectorIndex& c) const {
            return done(drop_vector_index(session, c));
        }
        StorageResult<SchemaResult> operator()(const cypher::CreateVectorIndex& c) const {
            return done(create_vector_index(session, c));
        }
        StorageResult<SchemaResult> operator()(const cypher::CreateFulltextIndex& c) const {
            return done(create_text_index(session, c));
        }
        StorageResult<SchemaResult> operator()(const cypher::CreateConstraint& c) const {
            return done(create_unique_constraint(session, c));
        }
        StorageResult<SchemaResult> operator()(const cypher::CreateIndex& c) const {
            return done(create_property_index(session, c));
        }
        // Drops the version, so a change that was made and one that IF EXISTS or IF NOT EXISTS
        // skipped look the same to the caller. Errors pass through unchanged.
        static StorageResult<SchemaResult> done(StorageResult<uint64_t> r) {
            if (!r) return err(std::move(r).error());
            return SchemaResult{};
        }
    };
    return std::visit(Visit{session}, command);
}

}  // namespace korvel::schema_statement
