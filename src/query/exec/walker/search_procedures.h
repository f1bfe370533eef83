// The search procedures: search.bm25 (BM25 over a label's text properties), search.vector
// (nearest neighbours over a vector property) and search.hybrid (both, fused). Each takes one
// map of options and yields rows of `node` and `score`. Options are checked in a fixed order
// before any read (the hybrid sparse leg's text options and its fusion name excepted, which
// are checked when they are used); the first refusal names the procedure and the option.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime_value.h"
#include "query/exec/row.h"
#include "query/exec/walker/procedure_call.h"
#include "query/parser/ast.h"
#include "storage/sst/text/top_k.h"

namespace korvel::walker::search_procs {

// The call's rows under its YIELD items, or the first refusal, leg error or time-out.
ExecResult<std::vector<Row>> execute_search_procedure(const ProcedureCall& call);

// The one argument of `procedure`, evaluated against an empty row, as a map whose keys are all
// among `allowed`.
ExecResult<RuntimeValue> single_map_argument(std::span<const cypher::Expr> args, const Params& params,
                                             std::string_view procedure, std::span<const std::string_view> allowed);

// Absent: cosine (0). A string, ASCII lower-cased: cosine, dot / dot_product (1), euclidean / l2 (2).
ExecResult<uint8_t> parse_metric_option(const RuntimeValue* metric);

// The text properties of a hybrid call's sparse leg, list order and repeats kept.
ExecResult<std::vector<std::string>> hybrid_text_properties(const RuntimeMap& options);

// A hybrid option read as a number (Integer or Float) or as a count (non-negative Integer).
ExecResult<std::optional<double>> option_number(const RuntimeMap& options, std::string_view key);
ExecResult<std::optional<uint64_t>> option_count(const RuntimeMap& options, std::string_view key);
bool option_present(const RuntimeMap& options, std::string_view key);
std::string fusion_or_default(const std::string* fusion);

// Rows of the vector step as hits: a node under "node" and a Float (or Integer) under "score";
// other rows are dropped.
std::vector<text::SearchHit> rows_to_hits(const std::vector<Row>& rows);

}  // namespace korvel::walker::search_procs
