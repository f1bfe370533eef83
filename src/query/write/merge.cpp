// MERGE for one row: every match of the pattern gets the ON MATCH items; no match creates the
// whole pattern and applies ON CREATE. Matching reads the committed state and the open batch, so
// what earlier rows and clauses staged is found like committed data.
#include "query/write/write_ops.h"

namespace korvel::writer {

namespace {

const char* const kRelMergeId = "_id is not valid on a relationship MERGE";

// A node element of the pattern and its variable.
struct PatternNode {
    // Both pointers borrow from the pattern and its resolved variables, so a map of these must not
    // outlive either.
    const plan::CreateNode* element;
    const Var* variable;
};
using PatternNodes = std::map<std::string, PatternNode>;

// One copy of `row` per node, with `variable` bound to it.
Rows rows_binding(const Row& row, const Var& variable, std::vector<RuntimeValue> nodes) {
    // An empty `nodes` gives an empty result, which callers read as no match. `row` itself is left
    // as it was, because the binding goes into a copy of it.
    Rows out;
    out.reserve(nodes.size());
    for (auto& n : nodes) {
        Row r = row.copy_with_room(1);
        variable.bind(r, std::move(n));
        out.push_back(std::move(r));
    }
    return out;
}

// The properties are evaluated against the row, so they may use outer variables. The nodes are
// then looked up without a hint (the nullptr), and two matching nodes give two rows.
ExecResult<Rows> match_node_pattern(const plan::CreateNode& el, const Row& row,
                                    WriterSession& session, const Params& params,
                                    const Var& variable) {
    walker::PatternProperties props = KORVEL_TRY(
        walker::evaluate_pattern_properties(el.properties, el.properties_param, row, params));
    return rows_binding(row, variable, KORVEL_TRY(match_nodes(el.labels, props, nullptr, session)));
}

// The rows one relationship of the chain extends `candidates` into.
ExecResult<Rows> extend_by_relationship(const plan::CreateRelationship& rel, const ElementVars& vars,
                                        const PatternNodes& nodes,
                                        const Row& input, Rows candidates, const Snapshot& view,
                                        const std::optional<RelationshipHint>& hint,
                                        const Params& params) {
    // The tail is either a node of this pattern, still to be found through the edges, or a node
    // the input row already binds. The pattern is asked first, and exactly one of the two holders
    // is filled before the loop starts.
    const plan::CreateNode* fresh_tail = nullptr;
    std::optional<NodeValue> bound_tail;
    if (auto it = nodes.find(rel.right); it != nodes.end()) {
        fresh_tail = it->second.element;
    } else if (const RuntimeValue* b = vars.right.find(input); b != nullptr && b->get_if<NodeValue>()) {
        bound_tail = *b->get_if<NodeValue>();
    } else {
        return err(runtime("MERGE tail `" + rel.right + "` not found in pattern or outer scope"));
    }
    Rows out;
    for (const Row& row : candidates) {
        // Matching uses the query values; the stored form only refuses what cannot be stored.
        const RuntimeMap rel_props =
            KORVEL_TRY(relationship_properties(rel, row, params, kRelMergeId)).runtime;
        // Evaluated per candidate, because the tail's properties can refer to nodes that earlier
        // steps of the chain bound. A tail from the outer scope has no pattern element and so
        // nothing to evaluate.
        std::optional<walker::PatternProperties> tail_props;
        if (fresh_tail) {
            tail_props = KORVEL_TRY(walker::evaluate_pattern_properties(
                fresh_tail->properties, fresh_tail->properties_param, row, params));
        }
        const RuntimeValue* head_value = vars.left.find(row);
        if (head_value == nullptr || !head_value->get_if<NodeValue>()) continue;
        const NodeValue& head = *head_value->get_if<NodeValue>();
        if (rel.direction != cypher::Direction::Right && rel.direction != cypher::Direction::Left) {
            return err(runtime("MERGE relationship must be directed"));
        }
        const bool forward = rel.direction == cypher::Direction::Right;
        // Extends a copy, because one candidate can grow into several rows. The room for two
        // covers the tail and the relationship; an unnamed relationship is left unbound.
        auto emit = [&](RuntimeValue tail, std::optional<RuntimeValue> r) {
            Row next = row.copy_with_room(2);
            vars.right.bind(next, std::move(tail));
            if (vars.variable.named() && r) vars.variable.bind(next, std::move(*r));
            out.push_back(std::move(next));
        };
        // With both ends known, the question is whether the one edge src to dst exists, so a
        // candidate yields at most one row. For direction Left with head 5 and bound tail 9, src
        // is 9 and dst is 5.
        if (bound_tail) {
            const NodeId src = forward ? head.id : bound_tail->id;
            const NodeId dst = forward ? bound_tail->id : head.id;
            std::optional<RuntimeValue> found;
            bool decided = false;
            // The hint applies just to its own key. An entry holding nullopt decides too: the edge
            // is known to be absent, `found` stays empty and no lookup follows. A key without an
            // entry falls through to the lookups below.
            if (hint) {
                RelKey key{rel.rel_type, src, dst};
                if (*hint->key == key) {
                    if (auto h = hint->rels->find(key); h != hint->rels->end()) {
                        found = h->second;
                        decided = true;
                    }
                }
            }
            // Without properties to compare or a variable to bind, existence alone settles the
            // match, so the stored properties are not fetched and the value carries an empty map.
            if (!decided && rel_props.empty() && !rel.variable) {
                auto exists = view.edge_exists(rel.rel_type, src, dst);
                if (!exists) return err(storage(std::move(exists).error()));
                if (*exists) found = RuntimeValue::rel(RelValue{rel.rel_type, src, dst, {}});
                decided = true;
            }
            if (!decided) {
                auto record = view.lookup_edge(rel.rel_type, src, dst);
                if (!record) return err(storage(std::move(record).error()));
                if (*record) {
                    found = RuntimeValue::from_rel_record((*record)->edge_type, (*record)->src,
                                                          (*record)->dst, (*record)->properties);
                }
            }
            // An edge between the right ends is still no match when its properties differ: a
            // pattern asking for w: 2 does not accept an edge stored with w: 1, and the candidate
            // is dropped.
            if (found && walker::properties_match(rel_props, found->get_if<RelValue>()->properties)) {
                emit(RuntimeValue::node(*bound_tail), std::move(found));
            }
            continue;
        }
        // For a tail still to be found, the head's edges of this type are walked: outgoing ones
        // for Right, whose far end is dst, and incoming ones for Left, whose far end is src.
        auto edges = forward ? view.out_edges(rel.rel_type, head.id) : view.in_edges(rel.rel_type, head.id);
        if (!edges) return err(storage(std::move(edges).error()));
        const std::string tail_label = fresh_tail->labels.empty() ? "" : fresh_tail->labels.front();
        for (const auto& e : *edges) {
            const NodeId& other = forward ? e.dst : e.src;
            auto record = view.lookup_node(tail_label, other);
            if (!record) return err(storage(std::move(record).error()));
            if (!*record) continue;
            RuntimeValue tail = RuntimeValue::from_node_record((*record)->id, (*record)->labels,
                                                               (*record)->properties);
            const NodeValue& t = *tail.get_if<NodeValue>();
            // The lookup was given just the first label, so the full list is checked here: for a
            // tail :A:B, a node found under A is rejected unless it also has B. The binary search
            // needs `t.labels` to be sorted.
            bool labelled = std::all_of(fresh_tail->labels.begin(), fresh_tail->labels.end(),
                                        [&](const std::string& l) {
                                            return std::binary_search(t.labels.begin(), t.labels.end(), l);
                                        });
            // `tail_props` can be dereferenced here because it is filled whenever `fresh_tail` is
            // set, and the bound-tail case has already left the iteration.
            if (!labelled || (tail_props->id && t.id != *tail_props->id) ||
                !walker::properties_match(tail_props->runtime, t.properties)) {
                continue;
            }
            RuntimeValue r = RuntimeValue::from_rel_record(e.edge_type, e.src, e.dst, e.properties);
            if (!walker::properties_match(rel_props, r.get_if<RelValue>()->properties)) continue;
            // One row per accepted edge, so edges to three matching tails turn one candidate into
            // three.
            emit(std::move(tail), std::move(r));
        }
    }
    return out;
}

// The rows the pattern matches for `row` (none: no match). Stages nothing.
RowsResult merge_match(const std::optional<SingleNodeHint>& node_hint,
                       const std::optional<RelationshipHint>& rel_hint, const Pattern& pattern,
                       const PatternVars& vars, const Row& row, WriterSession& session,
                       const Params& params) {
    // Nodes are indexed by variable so that a relationship can find its ends by name.
    // Relationships keep their pattern order, since a later one may start at a tail that an
    // earlier one bound.
    PatternNodes nodes;
    std::vector<std::pair<const plan::CreateRelationship*, const ElementVars*>> rels;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (const auto* n = std::get_if<plan::CreateNode>(&pattern[i])) {
            nodes[n->variable] = PatternNode{n, &vars[i].variable};
        } else {
            rels.emplace_back(&std::get<plan::CreateRelationship>(pattern[i]), &vars[i]);
        }
    }
    if (rels.empty()) {
        if (nodes.size() != 1) return err(runtime("MERGE pattern must contain at least one node"));
        const PatternNode& node = nodes.begin()->second;
        // With a hint, the properties evaluated for this row during batch preparation are used
        // instead of evaluating them again, and the prepared nodes go along to the matcher.
        if (!node_hint) return match_node_pattern(*node.element, row, session, params, *node.variable);
        return rows_binding(row, *node.variable,
                            KORVEL_TRY(match_nodes(node.element->labels, *node_hint->props, node_hint->nodes, session)));
    }
    const std::string& head = rels.front().first->left;
    Rows candidates;
    // The chain starts from the nodes matching its head element. If the head is bound outside the
    // pattern, the input row itself is the single starting candidate.
    if (auto it = nodes.find(head); it != nodes.end()) {
        candidates = KORVEL_TRY(match_node_pattern(*it->second.element, row, session, params, *it->second.variable));
    } else if (const RuntimeValue* b = rels.front().second->left.find(row); b != nullptr && b->get_if<NodeValue>()) {
        candidates.push_back(row);
    } else {
        return err(runtime("MERGE head `" + head + "` not found in pattern or outer scope"));
    }
    // One view, open batch included, serves the whole chain. It cannot fall behind between steps
    // because matching stages nothing.
    const Snapshot view = session.snapshot_with_pending();
    // Each step replaces the candidates with their extensions. In (a)-[:R]->(b)-[:S]->(c), two
    // rows for a may become three with b; if none of these has a fitting S edge, the result is
    // empty and the whole pattern counts as unmatched.
    for (const auto& [rel, rel_vars] : rels) {
        candidates = KORVEL_TRY(
            extend_by_relationship(*rel, *rel_vars, nodes, row, std::move(candidates), view, rel_hint, params));
    }
    return candidates;
}

// Brings the batch hints up to date with what the row matched or created.
ExecResult<void> update_hints(const Row& row, const Pattern& pattern, const PatternVars& vars,
                              const std::optional<SingleNodeHint>& node_hint,
                              const std::optional<RelationshipHint>& rel_hint,
                              WriterSession& session) {
    // The row's node values replace the entries with the same id, so a later row that matches the
    // node through the hint sees the properties as ON MATCH or ON CREATE left them.
    if (node_hint) {
        for (size_t i = 0; i < pattern.size(); ++i) {
            if (!std::holds_alternative<plan::CreateNode>(pattern[i])) continue;
            const RuntimeValue* bound = vars[i].variable.find(row);
            if (bound == nullptr) continue;
            if (const auto* node = bound->get_if<NodeValue>()) node_hint->nodes->insert_or_assign(node->id, *bound);
        }
    }
    if (rel_hint) {
        const auto& [type, src, dst] = *rel_hint->key;
        // Read back from the session and not from the row, because an unnamed relationship has no
        // binding there.
        auto staged = session.staged_edge(type, src, dst);
        if (!staged) return err(ExecError(std::move(staged).error()));
        using K = StagedState<EdgeRecord>::Kind;
        // A staged delete is stored as nullopt and not erased, so the next lookup of this key is
        // decided as absent. For a kind other than the two handled here, the entry stays as it is.
        if (staged->kind == K::Tombstone) {
            (*rel_hint->rels)[*rel_hint->key] = std::nullopt;
        } else if (staged->kind == K::Staged) {
            const EdgeRecord& r = staged->record;
            (*rel_hint->rels)[*rel_hint->key] =
                RuntimeValue::from_rel_record(r.edge_type, r.src, r.dst, r.properties);
        }
    }
    return {};
}

}  // namespace

// Matching finishes before the first SET item runs, so ON MATCH changes made for one match cannot
// alter which others are found. The result has one row per match, or a single row for a created
// pattern.
RowsResult merge_with_actions(const Pattern& pattern, const SetItems& on_match,
                              const SetItems& on_create, const MergeVars& vars, Row row,
                              const std::optional<SingleNodeHint>& node_hint,
                              const std::optional<RelationshipHint>& rel_hint,
                              WriterSession& session, const Params& params) {
    Rows matched = KORVEL_TRY(merge_match(node_hint, rel_hint, pattern, vars.pattern, row, session, params));
    Rows out;
    if (!matched.empty()) {
        out.reserve(matched.size());
        for (Row& m : matched) {
            Row r = KORVEL_TRY(set(on_match, vars.on_match, session, params, std::move(m)));
            // Runs after the SET items, since the hints must carry the state those items staged.
            KORVEL_TRY(update_hints(r, pattern, vars.pattern, node_hint, rel_hint, session));
            out.push_back(std::move(r));
        }
        return out;
    }
    // `row` can be moved now because matching took it by const reference. Creation covers the
    // whole pattern: if a node for a exists but lacks the relationship, a new a is created as
    // well, unless a was bound outside the pattern.
    Row created = KORVEL_TRY(create(pattern, vars.pattern, std::move(row), session, params));
    created = KORVEL_TRY(set(on_create, vars.on_create, session, params, std::move(created)));
    // Lets later rows find this creation through the hints: when rows 1 and 2 carry the same key,
    // row 1 creates and row 2 can match what it made.
    KORVEL_TRY(update_hints(created, pattern, vars.pattern, node_hint, rel_hint, session));
    out.push_back(std::move(created));
    return out;
}

}  // namespace korvel::writer
