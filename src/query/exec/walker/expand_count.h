// count(*) over a chain of single hops without building its rows: each hop carries, per reached
// node, the number of partial paths ending there, so a node reached by many paths has its edges
// read and counted once. Both executors run the chain's input themselves and hand over the
// sources; the count equals the number of rows the chain's Expands would produce.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/node_id.h"
#include "query/exec/walker/frame.h"

namespace korvel::walker {

// An Aggregate without grouping keys whose items are all count(*): its answer depends only on
// how many rows its input has.
bool counts_rows_only(const plan::Aggregate& op);

// The hops, bottom first, under an aggregate that counts_rows_only: plain single-hop Expands
// (no range, path, shortest path, optional row or back-reference), each starting from the
// target of the one below, and none binding a node or relationship any expression reads. The
// top hop may instead lead back to the lowest hop's source (a back-reference closing a cycle,
// as in a triangle): `closes` is then set.
struct CountedHops {
    std::vector<const plan::Expand*> hops;
    const plan::PlanBox* input = nullptr;  // the input of the lowest hop
    bool closes = false;
};
std::optional<CountedHops> counted_hops(const plan::Aggregate& op, const ExecContext& ctx);

// The number of paths along `hops` from `sources` (one per input row; a source may repeat),
// saturating at the largest unsigned value. A chain that closes is counted over dense positions
// only: none when they cannot answer (the caller then expands the rows).
ExecResult<std::optional<uint64_t>> count_hop_paths(const CountedHops& hops, const std::vector<NodeId>& sources,
                                                    const Frame& f);

// The same count when the chain's input is a node scan without predicates binding its first
// source: over dense positions, every live node of the scanned label a source, no row built.
// None when that is not the input or the positions cannot answer.
ExecResult<std::optional<uint64_t>> count_scanned_hops(const CountedHops& hops, const Frame& f);

// The walker's answer through the count above, or nothing when the aggregate does not count
// such a chain.
ExecResult<std::optional<Rows>> walker_counted_hops(const plan::Aggregate& op, const Frame& f);

// The aggregate's one row: every item holds `count`; a count beyond the integer range fails.
RowsResult counted_row(const plan::Aggregate& op, uint64_t count);

}  // namespace korvel::walker
