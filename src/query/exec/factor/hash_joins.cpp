// The hash joins over factorised tables: the build side is flattened and hashed, the probe side
// is read leaf by leaf and stays factorised.
#include "query/exec/factor/factor_operators.h"
#include "query/exec/walker/join_table.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/row_sets.h"

namespace korvel::walker {

namespace {

using factor::FactorizedTable;

struct BuildSide {
    Rows rows;
    JoinTable table;
};

// The build rows and their table. The row cap is tested on the build rows before the table is
// filled and before the probe side runs.
ExecResult<BuildSide> build_side(const plan::PlanBox& input, const std::vector<plan::KeyPair>& keys, const Frame& f) {
    BuildSide b;
    b.rows = FactorizedTable::to_rows(KORVEL_TRY(run_factor_input(input, f)));
    KORVEL_TRY(check_row_cap(b.rows.size()));
    b.table = KORVEL_TRY(build_join_table(keys, true, b.rows, f));
    return b;
}

}  // namespace

FactorResult run_factor_hash_join(const plan::HashJoin& op, const Frame& f) {
    const BuildSide build = KORVEL_TRY(build_side(op.left, op.keys, f));
    FactorizedTable t = KORVEL_TRY(run_factor_input(op.right, f));
    const std::vector<uint32_t> probe = std::move(t.leaves);
    t.leaves.clear();
    // The build rows' names, shared by every entry attached for them.
    std::vector<std::vector<factor::SharedName>> names(build.rows.size());
    DeadlineTicker ticker(f);
    for (uint32_t leaf : probe) {
        KORVEL_TRY(ticker.tick());
        const Row row = FactorizedTable::rows_from(t.entries, leaf);
        for (size_t b : KORVEL_TRY(join_matches(build.table, op.keys, false, row, f.params))) {
            const Row& build_row = build.rows[b];
            if (op.residual) {
                // The joined row as the new entry will show it: a probe value wins a shared name.
                Row joined = build_row;
                merge_row(joined, row);
                if (!KORVEL_TRY(residual_holds(op.residual, joined, f.params))) continue;
            }
            if (names[b].empty()) {
                for (const auto& entry : build_row) names[b].push_back(factor::shared_name(entry.first));
            }
            factor::FactorEntry e;
            e.parent = leaf;
            size_t i = 0;
            for (const auto& [name, value] : build_row) {
                const factor::SharedName& shared = names[b][i++];
                if (!row.contains(name)) e.bindings.push_back(factor::FactorBinding{value, shared});
            }
            t.leaves.push_back(KORVEL_TRY(t.append(std::move(e))));
        }
    }
    return t;
}

FactorResult run_factor_hash_semi_join(const plan::HashSemiJoin& op, const Frame& f) {
    const BuildSide build = KORVEL_TRY(build_side(op.right, op.keys, f));
    FactorizedTable t = KORVEL_TRY(run_factor_input(op.left, f));
    DeadlineTicker ticker(f);
    size_t kept = 0;
    for (size_t i = 0; i < t.leaves.size(); ++i) {
        KORVEL_TRY(ticker.tick());
        const Row row = FactorizedTable::rows_from(t.entries, t.leaves[i]);
        bool matched = false;
        for (size_t b : KORVEL_TRY(join_matches(build.table, op.keys, false, row, f.params))) {
            if (!op.residual) {
                matched = true;
                break;
            }
            Row joined = build.rows[b];
            merge_row(joined, row);
            if (KORVEL_TRY(residual_holds(op.residual, joined, f.params))) {
                matched = true;
                break;
            }
        }
        if (matched != op.anti) t.leaves[kept++] = t.leaves[i];
    }
    t.leaves.resize(kept);
    return t;
}

}  // namespace korvel::walker
