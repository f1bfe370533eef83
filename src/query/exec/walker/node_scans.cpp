// NodeScan, NodeById and NodeByPropertyValue.
#include "query/exec/walker/text_of.h"

#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/fast_paths.h"
#include "query/exec/walker/node_lookup_batch.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/slot_binding.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

// Scanned nodes turned into rows between two looks at the query's limits.
constexpr size_t kRowsPerCheck = 4096;

// `projected` marks a value whose record was read under a projection; whole_node relies on that
// mark to decide whether to read the node again.
RuntimeValue node_value(const NodeRecord& r, bool projected = false) {
    return RuntimeValue::from_node_record(r.id, r.labels, r.properties, projected);
}

// `row` and the node bound as the operator's variable (its one output).
Row with_node(const Row& row, const OutputBinder& slots, const std::string& variable, const NodeRecord& r) {
    // The input row is copied, not moved, because one input row can give several output rows.
    Row out = row.copy_with_room(1);
    slots.bind(out, 0, variable, node_value(r));
    return out;
}

// Every input row paired with its evaluated value, all evaluated before any lookup.
ExecResult<std::vector<RuntimeValue>> lookup_values(const Rows& rows, const cypher::Expr& e, const Params& params) {
    // The result is aligned with `rows`: value i belongs to row i, nulls included. The batched
    // strategies index both with the same i.
    std::vector<RuntimeValue> values;
    values.reserve(rows.size());
    for (const Row& row : rows) values.push_back(KORVEL_TRY(expr::evaluate(e, row, params)));
    return values;
}

// Order and duplicates are kept, so there is one key for each String value. Removing duplicates
// here would break the pairing with the answers, which are handed out one per String row.
std::vector<std::string> string_keys(const std::vector<RuntimeValue>& values) {
    std::vector<std::string> keys;
    for (const RuntimeValue& v : values) {
        if (const std::string* s = v.get_if<std::string>()) keys.push_back(*s);
    }
    return keys;
}

// Strategy 1: every match of a label, one lookup per row.
RowsResult all_matches_with_label(const plan::NodeByPropertyValue& op, const Rows& rows, const Frame& f) {
    // Each row is evaluated and looked up before the next one, so an evaluation error in a later
    // row comes after the earlier lookups have run.
    const OutputBinder slots(op.slots);
    Rows out;
    for (const Row& row : rows) {
        const RuntimeValue v = KORVEL_TRY(expr::evaluate(op.value, row, f.params));
        for (const NodeRecord& r : KORVEL_TRY(f.snapshot.lookup_nodes_by_property(op.label, op.property, v)))
            out.push_back(with_node(row, slots, op.variable, r));
    }
    return out;
}

// Strategy 2: every match over all labels, String values in one batch.
RowsResult all_matches_any_label(const plan::NodeByPropertyValue& op, const Rows& rows, const Frame& f) {
    const OutputBinder slots(op.slots);
    const std::vector<RuntimeValue> values = KORVEL_TRY(lookup_values(rows, op.value, f.params));
    const std::vector<std::string> keys = string_keys(values);
    std::vector<std::vector<NodeRecord>> answers;
    if (!keys.empty()) {
        answers = KORVEL_TRY(f.snapshot.batch_lookup_nodes_by_property_any_label(op.property, keys));
        // Must come before the cursor is used: the cursor notices a short answer only when it runs
        // out, and would not notice extra entries.
        KORVEL_TRY(check_batch_size(answers.size(), keys.size()));
    }
    BatchCursor cursor(answers);
    Rows out;
    // This walk must meet the String values in the same order as string_keys did. For the values
    // "a", 1, null, "b" the keys are "a", "b": row 0 takes answer 0, row 1 does its own lookup,
    // row 2 gives nothing and row 3 takes answer 1.
    for (size_t i = 0; i < rows.size(); ++i) {
        const RuntimeValue& v = values[i];
        if (v.is_null()) continue;
        if (v.get_if<std::string>()) {
            // An answer is taken even when it holds no nodes; skipping it would give the next
            // String row the wrong matches.
            for (const NodeRecord& r : *KORVEL_TRY(cursor.next())) out.push_back(with_node(rows[i], slots, op.variable, r));
            continue;
        }
        for (const NodeRecord& r : KORVEL_TRY(f.snapshot.lookup_nodes_by_property("", op.property, v)))
            out.push_back(with_node(rows[i], slots, op.variable, r));
    }
    return out;
}

// Strategy 3: the first live match of a string (a unique key), String values in one batch;
// every match of any other value.
RowsResult first_match(const plan::NodeByPropertyValue& op, const Rows& rows, const Frame& f) {
    // Works like all_matches_any_label, but each String answer is at most one node, so a String
    // row gives one output row or none.
    const OutputBinder slots(op.slots);
    const std::vector<RuntimeValue> values = KORVEL_TRY(lookup_values(rows, op.value, f.params));
    const std::vector<std::string> keys = string_keys(values);
    std::vector<std::optional<NodeRecord>> answers;
    if (!keys.empty()) {
        answers = KORVEL_TRY(f.snapshot.batch_lookup_nodes_by_property(op.label, op.property, keys));
        KORVEL_TRY(check_batch_size(answers.size(), keys.size()));
    }
    BatchCursor cursor(answers);
    Rows out;
    for (size_t i = 0; i < rows.size(); ++i) {
        const RuntimeValue& v = values[i];
        if (v.get_if<std::string>()) {
            const std::optional<NodeRecord>* found = KORVEL_TRY(cursor.next());
            // The outer pointer is the cursor's slot and the inner optional the match. An empty
            // one drops the input row, but its answer has been used up.
            if (*found) out.push_back(with_node(rows[i], slots, op.variable, **found));
            continue;
        }
        // A unique property still holds 1 and 1.0 as two keys, which = equates: every match.
        for (const NodeRecord& r : KORVEL_TRY(f.snapshot.lookup_nodes_by_property(op.label, op.property, v)))
            out.push_back(with_node(rows[i], slots, op.variable, r));
    }
    return out;
}

// `property IN value`: per input row, the nodes holding one of the list's elements.
RowsResult list_matches(const plan::NodeByPropertyValue& op, const Rows& rows, const Frame& f) {
    // The whole list value goes to nodes_with_property_in once per input row, and each node it
    // returns becomes one output row.
    const OutputBinder slots(op.slots);
    Rows out;
    for (const Row& row : rows) {
        const RuntimeValue v = KORVEL_TRY(expr::evaluate(op.value, row, f.params));
        for (const NodeRecord& r : KORVEL_TRY(nodes_with_property_in(op.label, op.property, v, f)))
            out.push_back(with_node(row, slots, op.variable, r));
    }
    return out;
}

}  // namespace

// Fails on too many results as well as too few, since either means that position no longer ties an
// answer to its key.
ExecResult<void> check_batch_size(size_t results, size_t keys) {
    if (results == keys) return {};
    return err(ExecError(exec_error::Runtime{
        text_of("batch property lookup returned ", results, " results for ", keys, " values")}));
}

// A source operator: it takes no input rows, so each output row starts fresh with room for its one
// variable. The records come back in one piece, and the deadline is looked at only while they are
// turned into rows.
RowsResult run_node_scan(const plan::NodeScan& op, const Frame& f) {
    auto scanned = op.label ? f.snapshot.scan_label_with(op.projection, *op.label, op.predicates)
                            : f.snapshot.scan_all_nodes(op.projection, op.predicates);
    if (!scanned) return err(from_storage(std::move(scanned).error()));
    Rows out;
    out.reserve(scanned->size());
    const OutputBinder slots(op.slots);
    for (NodeRecord& r : *scanned) {
        // Looks at the deadline once 4096, 8192 and so on rows are out. The test for empty skips
        // the check at size 0, which the remainder alone would let through.
        if (!out.empty() && out.size() % kRowsPerCheck == 0) KORVEL_TRY(check_deadline(f));
        Row row = slots.fresh(1);
        slots.bind(row, 0, op.variable, node_value(r, op.projection.has_value()));
        out.push_back(std::move(row));
        // Freed here, between the checks, rather than all at once when the scan's records go.
        r = NodeRecord();
    }
    return out;
}

// A node that is not projected is returned as it is, without a read. A projected one is read again
// by id, and none means the snapshot has no such node, so callers must handle that apart from an
// error.
ExecResult<std::optional<NodeValue>> whole_node(const NodeValue& node, const Snapshot& snapshot) {
    if (!node.projected) return std::optional<NodeValue>(node);
    const std::optional<NodeRecord> r = KORVEL_TRY(storage_read(snapshot.lookup_node_by_id(node.id)));
    if (!r) return std::optional<NodeValue>();
    return std::optional<NodeValue>(std::get<NodeValue>(node_value(*r).variant()));
}

// An id that matches no node drops its input row, while a value that cannot be turned into an id
// fails the query. The span of the id expression goes along with the conversion.
RowsResult run_node_by_id(const plan::NodeById& op, const Frame& f) {
    const OutputBinder slots(op.slots);
    const Rows rows = KORVEL_TRY(run_input(op.input, f));
    Rows out;
    DeadlineTicker ticker(f);
    for (const Row& row : rows) {
        KORVEL_TRY(ticker.tick());
        const RuntimeValue v = KORVEL_TRY(expr::evaluate(op.id, row, f.params));
        const NodeId id = KORVEL_TRY(node_id_from_value(v, op.id.span));
        auto found = op.label ? f.snapshot.lookup_node(*op.label, id) : f.snapshot.lookup_node_by_id(id);
        // The two levels differ: a failed read ends the query here, while a read that found
        // nothing is an empty optional, tested on the next line.
        if (!found) return err(from_storage(std::move(found).error()));
        if (*found) out.push_back(with_node(row, slots, op.variable, **found));
    }
    return out;
}

// The order of the tests matters: a list goes to list_matches whatever the other flags say, and
// only then do uniqueness and label choose. `direct` is written only on the batched paths, so the
// caller must set it to false beforehand.
RowsResult run_node_by_property_value(const plan::NodeByPropertyValue& op, const Frame& f, bool& direct) {
    const Rows rows = KORVEL_TRY(run_input(op.input, f));
    if (op.any_of_list) return list_matches(op, rows, f);
    if (op.non_unique && !op.label.empty()) return all_matches_with_label(op, rows, f);
    // The batched forms hand back their rows without the row-cap step.
    direct = true;
    if (op.non_unique) return all_matches_any_label(op, rows, f);
    return first_match(op, rows, f);
}

}  // namespace korvel::walker
