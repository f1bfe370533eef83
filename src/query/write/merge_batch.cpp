// Before a MERGE that returns rows runs row by row, its lookups are made once for all input rows:
// the nodes a single-node pattern can match (by unique key), or the relationships between the
// bound endpoints of a one-relationship pattern. Each row's MERGE then takes them as hints.
#include <algorithm>
#include <set>

#include "core/profile.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

namespace {

// The first covered key of exactly one string property: (label, property, value).
std::optional<std::tuple<std::string, std::string, std::string>> first_single_string_key(
    const Schema& schema, const Labels& labels, const PropertyMap& stored) {
    for (const auto& k : covered_unique_keys(schema, labels, stored)) {
        // Composite keys and keys whose value is not a string are passed over. With a two-property
        // key first and a string key code = "K7" on Item second, the result is (Item, code, K7).
        if (k.pairs.size() != 1) continue;
        if (const auto* s = k.pairs[0].second.get_if<std::string>()) {
            return std::make_tuple(k.label, k.pairs[0].first, *s);
        }
    }
    return std::nullopt;
}

// A unique key can be declared in two places, as a schema constraint on the label or as a flag on
// one of its properties, so both are searched. One hit on one label is enough.
bool unique_keyed(const Schema& schema, const Labels& labels) {
    for (const auto& l : labels) {
        for (const auto& c : schema.constraints) {
            if (c.label == l) return true;
        }
    }
    for (const auto& l : labels) {
        auto def = schema.labels.find(l);
        if (def == schema.labels.end()) continue;
        for (const auto& p : def->second.properties) {
            if (p.unique) return true;
        }
    }
    return false;
}

}  // namespace

// An empty optional means the batch does not apply, which is not an error. Otherwise `row_props`
// has one entry per input row in the same order, and `nodes` holds the loaded nodes by id.
ExecResult<std::optional<SingleNodeMergeBatch>> prepare_single_node_merge_batch(
    const Pattern& pattern, const Rows& rows, WriterSession& session, const Params& params) {
    ProfileGuard profile("prepare_single_node_merge_batch");
    using Out = std::optional<SingleNodeMergeBatch>;
    if (pattern.size() != 1 || rows.empty()) return Out();
    const auto* el = std::get_if<plan::CreateNode>(&pattern.front());
    if (el == nullptr || el->labels.empty()) return Out();
    const Schema& schema = session.manifest_state().manifest.schema;
    if (!unique_keyed(schema, el->labels)) return Out();

    SingleNodeMergeBatch batch;
    batch.row_props.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // The deadline is tested at rows 0, 1024, 2048 and so on, which keeps a long input
        // interruptible without a test per row.
        if ((i & 1023u) == 0) KORVEL_TRY(check_deadline());
        batch.row_props.push_back(KORVEL_TRY(walker::evaluate_pattern_properties(
            el->properties, el->properties_param, rows[i], params)));
    }
    // Values are grouped by (label, property), so that there is one session call per group instead
    // of one per row. Rows without a single-property string key add nothing here and are left to
    // the candidate search below.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
    for (const auto& p : batch.row_props) {
        if (auto key = first_single_string_key(schema, el->labels, p.stored)) {
            auto& [label, property, value] = *key;
            groups[{label, property}].push_back(std::move(value));
        }
    }
    for (const auto& [lp, values] : groups) {
        auto owners = session.reserve_unique_keys_batch(lp.first, lp.second, values);
        if (!owners) return err(storage(std::move(owners).error()));
        for (auto& o : *owners) {
            // A value that has no owner yet gives an empty result. It gets no entry in `nodes`.
            if (!o) continue;
            std::set<std::string> labels(o->labels.begin(), o->labels.end());
            batch.nodes.insert_or_assign(o->id, RuntimeValue::from_node_record(o->id, labels, o->properties));
        }
    }
    // Sets remove repeats, so a node wanted by many rows is requested once per label.
    std::map<std::string, std::set<NodeId>> candidates;
    const UniqueOwnerFn owners = unique_owners(session);
    // This pass goes over the rows again with their full properties, and so can reach nodes that
    // the single string key did not. A row without a candidate result adds nothing.
    for (const auto& p : batch.row_props) {
        auto found = KORVEL_TRY(prepare_merge_candidates(schema, owners, el->labels, p));
        if (found) candidates[found->label].insert(found->ids.begin(), found->ids.end());
    }
    if (!candidates.empty()) {
        const Snapshot view = session.snapshot_with_pending();
        for (const auto& [label, ids] : candidates) {
            std::vector<NodeId> missing;
            for (const auto& id : ids) {
                // Nodes already loaded through their unique key are not read again: with ids 3, 5
                // and 8 and node 5 present, the read asks for 3 and 8.
                if (batch.nodes.count(id) == 0) missing.push_back(id);
            }
            if (missing.empty()) continue;
            auto read = view.batch_lookup_nodes(label, missing);
            if (!read) return err(storage(std::move(read).error()));
            // Results are paired with ids by position below, so a different count would attach
            // records to the wrong nodes or index past the end.
            if (read->size() != missing.size()) {
                return err(runtime("batch MERGE hydration returned " + std::to_string(read->size()) +
                                   " results for " + std::to_string(missing.size()) + " ids"));
            }
            for (size_t i = 0; i < missing.size(); ++i) {
                const auto& r = (*read)[i];
                if (r) batch.nodes.insert_or_assign(missing[i], RuntimeValue::from_node_record(r->id, r->labels, r->properties));
            }
        }
    }
    return Out(std::move(batch));
}

// Resolves the pattern's variables and passes them on, for callers that do not hold them already.
ExecResult<std::optional<RelationshipMergeBatch>> prepare_bound_relationship_merge_batch(
    const Pattern& pattern, const Rows& rows, WriterSession& session) {
    return prepare_bound_relationship_merge_batch(pattern, pattern_vars(pattern), rows, session);
}

// Applies to a pattern with exactly one relationship whose ends both come from the input rows.
// Other shapes return an empty optional, and the caller has no relationship batch to use.
ExecResult<std::optional<RelationshipMergeBatch>> prepare_bound_relationship_merge_batch(
    const Pattern& pattern, const PatternVars& vars, const Rows& rows, WriterSession& session) {
    ProfileGuard profile("prepare_bound_relationship_merge_batch");
    using Out = std::optional<RelationshipMergeBatch>;
    if (rows.empty()) return Out();
    std::set<std::string> node_vars;
    const plan::CreateRelationship* rel = nullptr;
    const ElementVars* ends = nullptr;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (const auto* n = std::get_if<plan::CreateNode>(&pattern[i])) {
            node_vars.insert(n->variable);
        } else if (rel == nullptr) {
            rel = &std::get<plan::CreateRelationship>(pattern[i]);
            ends = &vars[i];
        } else {
            return Out();
        }
    }
    // An end declared as a node of the pattern has no known id before matching, so no endpoint
    // pair could be formed for it.
    if (rel == nullptr || node_vars.count(rel->left) != 0 || node_vars.count(rel->right) != 0 ||
        rel->direction == cypher::Direction::Undirected) {
        return Out();
    }
    const bool forward = rel->direction == cypher::Direction::Right;
    RelationshipMergeBatch batch;
    std::vector<EdgePointKey> pairs;
    for (size_t i = 0; i < rows.size(); ++i) {
        if ((i & 1023u) == 0) KORVEL_TRY(check_deadline());
        const RuntimeValue* s = ends->left.find(rows[i]);
        const RuntimeValue* t = ends->right.find(rows[i]);
        // One row with an unbound end, or below with an end that is not a node, gives up the batch
        // for all rows, because `row_keys` must line up with the rows.
        if (s == nullptr || t == nullptr) return Out();
        const auto* sn = s->get_if<NodeValue>();
        const auto* tn = t->get_if<NodeValue>();
        if (sn == nullptr || tn == nullptr) return Out();
        // The pair is turned to stored direction just as extend_by_relationship does it; otherwise
        // its key would not equal the hint's. For Left with left end 5 and right end 9, the key
        // runs from 9 to 5.
        const NodeId start = forward ? sn->id : tn->id;
        const NodeId end = forward ? tn->id : sn->id;
        batch.row_keys.emplace_back(rel->rel_type, start, end);
        pairs.push_back(EdgePointKey{start, end});
    }
    const Snapshot view = session.snapshot_with_pending();
    auto found = view.batch_edge_point_lookup_via_sst(rel->rel_type, pairs, true);
    if (!found) return err(storage(std::move(found).error()));
    // The results are read by position, so there must be exactly one per pair, duplicates
    // included.
    if (found->size() != pairs.size()) {
        return err(runtime("batch relationship MERGE returned " + std::to_string(found->size()) +
                           " results for " + std::to_string(pairs.size()) + " endpoint pairs"));
    }
    for (size_t i = 0; i < pairs.size(); ++i) {
        const auto& r = (*found)[i];
        // Absent edges are stored as nullopt on purpose: the row's MERGE then knows there is no
        // match without another read. Rows with the same endpoints share one entry, written from
        // the same view.
        batch.rels[batch.row_keys[i]] =
            r ? std::optional<RuntimeValue>(RuntimeValue::from_rel_record(r->edge_type, r->src, r->dst, r->properties))
              : std::nullopt;
    }
    return Out(std::move(batch));
}

}  // namespace korvel::writer
