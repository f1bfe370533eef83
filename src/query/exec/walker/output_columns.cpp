/*
 * Maps a procedure's table to rows in two passes: the first turns each YIELD item into a column
 * index, the second builds the rows through those indexes. Names are therefore searched once per
 * item, not once per row. The table is taken by value and emptied along the way. An unknown column
 * or a passed limit ends the call with an error, and the rows built so far are dropped.
 */
#include "query/exec/walker/output_columns.h"

#include "core/query_deadline.h"
#include "query/exec/walker/frame.h"

namespace korvel::walker {

ExecError plain_message(std::string text) { return ExecError(EvalError::without_span(std::move(text))); }

namespace search_procs {

namespace {
// Rows between two checks of the query's limits while the rows are mapped (an algorithm's
// result has a row per node).
constexpr size_t kRowsPerCheck = 4096;
}  // namespace

ExecResult<std::vector<Row>> check_output_columns(std::string_view display_name,
                                                  const std::vector<std::string>& columns,
                                                  std::span<const ProcedureYield> yields,
                                                  std::vector<std::vector<RuntimeValue>> rows) {
    // `picked[i]` is the column index of `yields[i]`: columns `node, score` under `YIELD score,
    // node` give 1, 0. Without YIELD it stays empty and is not read.
    std::vector<size_t> picked;
    picked.reserve(yields.size());
    for (const ProcedureYield& y : yields) {
        size_t c = 0;
        while (c < columns.size() && columns[c] != y.column) ++c;
        if (c == columns.size()) {
            std::string available;
            for (const std::string& name : columns) {
                if (!available.empty()) available += ", ";
                available += name;
            }
            return err(plain_message("procedure `" + std::string(display_name) + "` has no output column `" +
                                           y.column + "` (available: " + available + ")"));
        }
        picked.push_back(c);
    }
    std::vector<Row> out;
    out.reserve(rows.size());
    for (size_t at = 0; at < rows.size(); ++at) {
        // The first check falls at row index 4095, so a table of fewer than 4096 rows is mapped
        // without one.
        if (at % kRowsPerCheck == kRowsPerCheck - 1)
            if (auto alive = query_deadline::check(); !alive) return err(from_storage(std::move(alive).error()));
        // Each source row is freed once mapped, so freeing the table is spread over the checks.
        std::vector<RuntimeValue> values = std::move(rows[at]);
        Row row;
        if (yields.empty()) {
            // Each value is used once here, so it can be moved. `values` must hold at least as
            // many entries as `columns`, since the index is not tested.
            for (size_t c = 0; c < columns.size(); ++c) row.emplace(columns[c], std::move(values[c]));
        } else {
            for (size_t i = 0; i < yields.size(); ++i) {
                const ProcedureYield& y = yields[i];
                if (y.slots && y.slot != SlotTable::kNone) {
                    // Copied, not moved: two items may name one column, as in `YIELD score AS a,
                    // score AS b`, and the second would find a moved-from value.
                    row.insert_or_assign(y.slots, y.slot, values[picked[i]]);
                } else {
                    row.insert_or_assign(y.output, values[picked[i]]);
                }
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace search_procs

}  // namespace korvel::walker
