// CrossProduct, the hash joins, Argument and the correlated subquery operators.
#include <limits>
#include <unordered_map>

#include "core/query_memory.h"
#include "core/query_row_cap.h"
#include "core/saturating.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/held_bytes.h"
#include "query/exec/walker/join_key.h"
#include "query/exec/walker/join_table.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/row_sets.h"
#include "query/exec/walker/slot_binding.h"

namespace korvel::walker {

namespace {
// Growing outputs are held against the memory budget once per this many rows (a mask).
constexpr size_t kRowsPerHeldCheck = 1023;
}  // namespace

// Values keep the order of the key pairs, so a build row and a probe row can be compared position
// by position. Three outcomes stay distinct: an evaluation error ends the join, an empty optional
// marks a row without a match, and a filled one holds one value per pair. With no pairs the result
// is an empty vector, not none.
ExecResult<std::optional<std::vector<RuntimeValue>>> join_key_values(const std::vector<plan::KeyPair>& keys,
                                                                     bool first, const Row& row,
                                                                     const Params& params) {
    std::vector<RuntimeValue> values;
    values.reserve(keys.size());
    for (const plan::KeyPair& pair : keys) {
        RuntimeValue v = KORVEL_TRY(expr::evaluate(first ? pair.first : pair.second, row, params));
        if (v.is_null()) return std::optional<std::vector<RuntimeValue>>();
        values.push_back(std::move(v));
    }
    return std::optional<std::vector<RuntimeValue>>(std::move(values));
}

// Rows with a null key or no bucket key are left out, so no probe can find them. The index still
// counts them: if the second of three rows has a null key, the table holds 0 and 2. Entries carry
// indices, not rows, so the caller must keep `rows` unchanged while it uses the table.
ExecResult<JoinTable> build_join_table(const std::vector<plan::KeyPair>& keys, bool first, const Rows& rows,
                                       const Frame& f) {
    JoinTable table;
    DeadlineTicker ticker(f);
    for (size_t i = 0; i < rows.size(); ++i) {
        KORVEL_TRY(ticker.tick());
        auto values = KORVEL_TRY(join_key_values(keys, first, rows[i], f.params));
        if (!values) continue;
        auto bucket = join_bucket_key(*values);
        if (!bucket) continue;
        table[std::move(*bucket)].push_back(JoinTableEntry{std::move(*values), i});
    }
    return table;
}

// The side chosen by `first` must be the opposite of the one the table was built with. A null key,
// a key without a bucket and an absent bucket all give an empty list rather than an error.
ExecResult<std::vector<size_t>> join_matches(const JoinTable& table, const std::vector<plan::KeyPair>& keys,
                                             bool first, const Row& row, const Params& params) {
    std::vector<size_t> out;
    auto values = KORVEL_TRY(join_key_values(keys, first, row, params));
    if (!values) return out;
    auto bucket = join_bucket_key(*values);
    if (!bucket) return out;
    auto it = table.find(*bucket);
    if (it == table.end()) return out;
    for (const JoinTableEntry& e : it->second) {
        // Sharing a bucket key is not taken as proof of equality; the values themselves decide.
        if (join_keys_equal(e.values, *values)) out.push_back(e.row);
    }
    return out;
}

// Anything but a boolean true rejects the row, so a predicate that gives null or a number counts
// as not holding. Only a failed evaluation is an error.
ExecResult<bool> residual_holds(const std::optional<cypher::Expr>& residual, const Row& row, const Params& params) {
    if (!residual) return true;
    const RuntimeValue v = KORVEL_TRY(expr::evaluate(*residual, row, params));
    const bool* b = v.get_if<bool>();
    return b && *b;
}

// The returned pointer is the caller's own row, borrowed and not copied.
ExecResult<const Row*> argument_row(const Row* outer) {
    if (!outer) return err(runtime_error("Argument operator requires an outer row from a containing SemiApply / PatternList"));
    return outer;
}

// Both inputs run in full first, since the output size is known only from their row counts. The
// row cap and the memory budget are then tested on that size, before any joined row exists.
RowsResult run_cross_product(const plan::CrossProduct& op, const Frame& f) {
    Rows left = KORVEL_TRY(run_input(op.left, f));
    Rows right = KORVEL_TRY(run_input(op.right, f));
    if (const auto cap = query_row_cap::current()) {
        uint64_t product = 0;
        // A wrapped product could pass the cap: 2^32 rows on each side would multiply to 0. On
        // overflow the largest value stands in for it.
        if (__builtin_mul_overflow(uint64_t{left.size()}, uint64_t{right.size()}, &product))
            product = std::numeric_limits<uint64_t>::max();
        if (product > *cap) return err(ExecError(exec_error::RowCapExceeded{*cap}));
    }
    // The tests for empty sides also keep the divisions below from dividing by zero.
    if (query_memory::current() && !left.empty() && !right.empty()) {
        // Every pair is a row of both sides' bindings: refused before any is made.
        const uint64_t pair = held_rows_bytes(left) / left.size() + held_rows_bytes(right) / right.size();
        query_memory::Hold held("CrossProduct");
        KORVEL_TRY(held.set(saturating_mul(saturating_mul(left.size(), right.size()), pair)));
    }
    return cross_product_rows(std::move(left), std::move(right));
}

// The left input is the build side and uses the first expression of each key pair; the right input
// probes with the second. Output follows probe order, and build order among the matches of one
// probe row.
RowsResult run_hash_join(const plan::HashJoin& op, const Frame& f) {
    const Rows build = KORVEL_TRY(run_input(op.left, f));
    const JoinTable table = KORVEL_TRY(build_join_table(op.keys, true, build, f));
    const Rows probe = KORVEL_TRY(run_input(op.right, f));
    Rows out;
    DeadlineTicker ticker(f);
    query_memory::Hold held("HashJoin");
    for (const Row& row : probe) {
        KORVEL_TRY(ticker.tick());
        for (size_t b : KORVEL_TRY(join_matches(table, op.keys, false, row, f.params))) {
            Row joined = build[b];
            merge_row(joined, row);
            if (!KORVEL_TRY(residual_holds(op.residual, joined, f.params))) continue;
            out.push_back(std::move(joined));
            // True when the low ten bits of the size are zero, so at 1024, 2048 and so on. The
            // check follows the push, so it does not run on an empty output.
            if ((out.size() & kRowsPerHeldCheck) == 0) KORVEL_TRY(held.set(held_rows_bytes(out)));
        }
    }
    return out;
}

// Here the right input is the build side, yet it still uses the first expression of each pair.
// Outer rows are only kept or dropped: several matches do not repeat a row, and no inner binding
// reaches the output.
RowsResult run_hash_semi_join(const plan::HashSemiJoin& op, const Frame& f) {
    const Rows inner = KORVEL_TRY(run_input(op.right, f));
    const JoinTable table = KORVEL_TRY(build_join_table(op.keys, true, inner, f));
    Rows outer = KORVEL_TRY(run_input(op.left, f));
    DeadlineTicker ticker(f);
    KORVEL_TRY(keep_rows(outer, [&](const Row& row) -> ExecResult<bool> {
        KORVEL_TRY(ticker.tick());
        for (size_t m : KORVEL_TRY(join_matches(table, op.keys, false, row, f.params))) {
            // Without a residual one key match settles the answer, so no joined row is built.
            if (!op.residual) return !op.anti;
            Row joined = inner[m];
            merge_row(joined, row);
            if (KORVEL_TRY(residual_holds(op.residual, joined, f.params))) return !op.anti;
        }
        // Reached when nothing matched, which includes an outer row with a null key: the semi join
        // drops it and the anti join keeps it.
        return op.anti;
    }));
    return outer;
}

// Gives exactly one row, even with no variables to copy, so the subquery above it has a row to
// start from. A variable the outer row lacks is left unbound, not set to null.
RowsResult run_argument(const plan::Argument& op, const Frame& f) {
    const Row* outer = KORVEL_TRY(argument_row(f.outer));
    Row row;
    for (const std::string& name : op.variables) {
        auto it = outer->find(name);
        if (it != outer->end()) row.insert_or_assign(name, it->second);
    }
    Rows out;
    out.push_back(std::move(row));
    return out;
}

RowsResult semi_apply_rows(Rows rows, const plan::SemiApply& op, const Frame& f) {
    if (!op.subquery) return err(runtime_error("plan operator has no subquery"));
    KORVEL_TRY(keep_rows(rows, [&](const Row& row) -> ExecResult<bool> {
        const bool any = !KORVEL_TRY(execute_boxed(*op.subquery, f, &row)).empty();
        // With two subquery rows `any` is true: kept when `anti` is false, dropped when it is
        // true. With none, the reverse.
        return any != op.anti;
    }));
    return rows;
}

RowsResult run_semi_apply(const plan::SemiApply& op, const Frame& f) {
    return semi_apply_rows(KORVEL_TRY(run_input(op.input, f)), op, f);
}

RowsResult apply_rows(const Rows& rows, const plan::Apply& op, const Frame& f) {
    if (!op.subquery) return err(runtime_error("plan operator has no subquery"));
    Rows out;
    query_memory::Hold held(op.optional ? "OptionalApply" : "Apply");
    const OutputBinder slots(op.slots);
    for (const Row& row : rows) {
        // The row's index comes from its address, which relies on `rows` being contiguous. The
        // check runs at input rows 0, 1024, 2048 and so on, however many output rows each one
        // gave.
        if ((static_cast<size_t>(&row - rows.data()) & kRowsPerHeldCheck) == 0) KORVEL_TRY(held.set(held_rows_bytes(out)));
        Rows sub = KORVEL_TRY(execute_boxed(*op.subquery, f, &row));
        if (sub.empty() && op.optional) {
            // OPTIONAL MATCH: the row survives with what the subquery would have bound as null.
            Row kept = row;
            // The position in `introduced` is also the slot index, so both lists must keep the
            // same order.
            for (size_t i = 0; i < op.introduced.size(); ++i) slots.bind(kept, i, op.introduced[i], RuntimeValue::null());
            out.push_back(std::move(kept));
            continue;
        }
        for (const Row& s : sub) {
            Row joined = row;
            merge_row(joined, s);
            out.push_back(std::move(joined));
        }
    }
    return out;
}

RowsResult run_apply(const plan::Apply& op, const Frame& f) { return apply_rows(KORVEL_TRY(run_input(op.input, f)), op, f); }

// Each input row stays one row and gains a list under the alias. A subquery without rows gives an
// empty list, not null. The projection is evaluated over the subquery's row, so it sees an outer
// variable only if the subquery passes it on.
RowsResult pattern_list_rows(Rows rows, const plan::PatternList& op, const Frame& f) {
    if (!op.subquery) return err(runtime_error("plan operator has no subquery"));
    const OutputBinder slots(op.slots);
    for (Row& row : rows) {
        const Rows sub = KORVEL_TRY(execute_boxed(*op.subquery, f, &row));
        RuntimeList values;
        values.reserve(sub.size());
        for (const Row& s : sub) values.push_back(KORVEL_TRY(expr::evaluate(op.projection, s, f.params)));
        slots.bind(row, 0, op.alias, RuntimeValue::list(std::move(values)));
    }
    return rows;
}

RowsResult run_pattern_list(const plan::PatternList& op, const Frame& f) {
    return pattern_list_rows(KORVEL_TRY(run_input(op.input, f)), op, f);
}

}  // namespace korvel::walker
