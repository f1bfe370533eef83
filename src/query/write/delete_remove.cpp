// DELETE / DETACH DELETE and REMOVE for one row. Deletions stage tombstones; REMOVE re-stages the
// entity without the labels or the property.
#include "query/exec/expr/evaluate.h"
#include "query/write/write_ops.h"

namespace korvel::writer {

namespace {

// Every (source, target) of the node's relationships of one type: outgoing, then incoming.
ExecResult<std::vector<std::pair<NodeId, NodeId>>> relationships_of(WriterSession& session,
                                                                    const std::string& type,
                                                                    const NodeId& node,
                                                                    bool first_only) {
    std::vector<std::pair<NodeId, NodeId>> pairs;
    // The view covers staged writes as well as committed ones, so a relationship created earlier
    // in the batch is found too.
    const Snapshot view = session.snapshot_with_pending();
    auto out = view.out_edges(type, node);
    if (!out) return err(storage(std::move(out).error()));
    for (const auto& e : *out) pairs.emplace_back(e.src, e.dst);
    // The shortcut works per direction, not per pair: one outgoing relationship spares the
    // incoming read, but a node with five outgoing ones still returns all five. Callers passing
    // first_only may rely only on whether the result is empty.
    if (first_only && !pairs.empty()) return pairs;
    auto in = view.in_edges(type, node);
    if (!in) return err(storage(std::move(in).error()));
    for (const auto& e : *in) pairs.emplace_back(e.src, e.dst);
    return pairs;
}

// Walks the session's edge types one by one. Without detach, the first type with a relationship
// refuses the delete before anything of this node is staged; with detach, the relationships of
// each type are tombstoned as they are found.
ExecResult<void> delete_node(const NodeValue& node, WriterSession& session, bool detach) {
    for (const auto& type : session.edge_type_names()) {
        KORVEL_TRY(check_deadline());
        auto pairs = KORVEL_TRY(relationships_of(session, type, node.id, !detach));
        if (!detach) {
            if (!pairs.empty()) {
                return err(runtime("cannot DELETE a node that still has relationships (found " +
                                   type +
                                   "); use DETACH DELETE to remove the node and its relationships"));
            }
            continue;
        }
        for (size_t i = 0; i < pairs.size(); ++i) {
            // True at i = 0, 1024, 2048 and so on, so 2500 pairs check the deadline three times in
            // this loop.
            if ((i & 1023u) == 0) KORVEL_TRY(check_deadline());
            // A self-loop is found in both directions and tombstoned twice, harmlessly.
            KORVEL_TRY(stage_edge_tombstone(session, type, pairs[i].first, pairs[i].second));
        }
    }
    // Staged last: without detach, this point is reached only when no type had a relationship.
    return stage_node_tombstone(session, node.id);
}

}  // namespace

// Each target is staged before the next expression is evaluated, so order matters. In `DELETE r,
// n` the tombstone of r is staged before n is checked for relationships; in `DELETE n, r` n is
// checked first. A failure returns at once and does not undo here what earlier targets staged.
ExecResult<void> delete_row(const std::vector<cypher::Expr>& exprs, const Row& row,
                            WriterSession& session, const Params& params, bool detach) {
    for (const auto& e : exprs) {
        RuntimeValue v = KORVEL_TRY(expr::evaluate(e, row, params));
        // A null target, such as an unmatched OPTIONAL MATCH variable, deletes nothing and is not
        // an error.
        if (v.is_null()) continue;
        if (const auto* rel = v.get_if<RelValue>()) {
            KORVEL_TRY(stage_edge_tombstone(session, rel->edge_type, rel->src, rel->dst));
        } else if (const auto* node = v.get_if<NodeValue>()) {
            KORVEL_TRY(delete_node(*node, session, detach));
        } else {
            return err(runtime("DELETE target must be a Node, Relationship or NULL, got " +
                               std::string(v.type_name())));
        }
    }
    return {};
}

ExecResult<Row> remove(const std::vector<plan::PlanRemoveItem>& items, Row row,
                       WriterSession& session) {
    return remove(items, remove_vars(items), std::move(row), session);
}

// vars runs parallel to items: vars[i] is the variable of items[i]. Items apply in order, each
// starting from the row as the previous one refreshed it.
ExecResult<Row> remove(const std::vector<plan::PlanRemoveItem>& items, const ItemVars& vars, Row row,
                       WriterSession& session) {
    for (size_t i = 0; i < items.size(); ++i) {
        const plan::PlanRemoveItem& item = items[i];
        const Var& variable = vars[i];
        KORVEL_TRY(check_not_deleted(row, variable, session));
        const RuntimeValue* bound = variable.find(row);
        if (const auto* rl = std::get_if<plan::RemoveLabels>(&item)) {
            if (bound == nullptr || bound->kind() != RuntimeValue::Kind::Node) {
                return err(runtime("REMOVE " + variable.name() + ":Label target must be a Node, got " +
                                   binding_debug(row, variable)));
            }
            // Works on a copy, so the row keeps its old value until the write is staged. Erasing a
            // label the node lacks changes nothing, yet the node is still staged.
            NodeValue node = *bound->get_if<NodeValue>();
            for (const auto& l : rl->labels) std::erase(node.labels, l);
            PropertyMap stored = KORVEL_TRY(check_round_trip(node.properties));
            KORVEL_TRY(stage_node_write(session, node.labels, node.id, std::move(stored)));
            refresh_node(row, node);
            continue;
        }
        const std::string& key = std::get<plan::RemoveProperty>(item).key;
        const RuntimeValue* target = bound;
        if (const auto* n = target ? target->get_if<NodeValue>() : nullptr) {
            NodeValue node = *n;
            const Schema& schema = session.manifest_state().manifest.schema;
            // Judged by the labels the row's node has now. If A.x is NOT NULL, `REMOVE n:A, n.x`
            // passes because A is already gone, while `REMOVE n.x, n:A` fails on its first item.
            // The check looks at the declaration alone, so it also refuses when the node has no
            // such property.
            for (const auto& label : node.labels) {
                auto def = schema.labels.find(label);
                if (def == schema.labels.end()) continue;
                for (const auto& p : def->second.properties) {
                    if (p.name == key && !p.nullable) {
                        return err(constraint(label + "." + key +
                                              " is declared NOT NULL and cannot be removed "
                                              "(not-null constraint)"));
                    }
                }
            }
            PropertyMap stored = KORVEL_TRY(check_round_trip(node.properties));
            stored.erase(key);
            KORVEL_TRY(stage_node_write(session, node.labels, node.id, std::move(stored)));
            // The key leaves both maps: stored was moved into the write, while node goes back to
            // the row. Otherwise a later item on the same variable would stage the removed
            // property again.
            node.properties.erase(key);
            refresh_node(row, node);
        } else if (const auto* r = target ? target->get_if<RelValue>() : nullptr) {
            RelValue rel = *r;
            PropertyMap stored = KORVEL_TRY(check_round_trip(rel.properties));
            stored.erase(key);
            KORVEL_TRY(stage_edge_write(session, rel.edge_type, rel.src, rel.dst, std::move(stored)));
            rel.properties.erase(key);
            refresh_relationship(row, rel);
        } else {
            return err(runtime("REMOVE target `" + variable.name() + "` must be a Node or Relationship, got " +
                               binding_debug(row, variable)));
        }
    }
    return row;
}

}  // namespace korvel::writer
