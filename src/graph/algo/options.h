// The option records of the algo procedures and the parsers that build them from a CALL's
// argument list. Every procedure takes at most one argument, a map evaluated against an empty
// row and the query parameters; each refusal is a plain-message error naming the procedure and,
// in backticks, the option.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "query/exec/row.h"
#include "query/exec/walker/output_columns.h"
#include "query/parser/ast.h"

namespace korvel::algo {

enum class ProjectionDirection { Natural, Reverse, Undirected };

struct ProjectionOptions {
    std::optional<std::vector<std::string>> labels;      // unset: every label
    std::optional<std::vector<std::string>> edge_types;  // unset: every edge type
    ProjectionDirection direction = ProjectionDirection::Natural;
};

struct PageRankOptions {
    double damping = 0.85;
    uint64_t max_iterations = 100;
    double tolerance = 1e-6;
};

struct LouvainOptions {
    uint64_t max_levels = 10;
    uint64_t max_iterations = 10;
    double tolerance = 0.0001;
};

struct FastRpOptions {
    std::vector<float> iteration_weights{0.0f, 1.0f, 1.0f, 1.0f};
    uint64_t dimension = 256;
    uint64_t seed = 42;
    float normalization_strength = 0.0f;
};

struct ShortestPathOptions {
    NodeId source;
    bool weighted = false;
};

using Args = std::span<const cypher::Expr>;

using walker::plain_message;

// The options every algo call reads before its projection: with exactly one argument that
// evaluates to a map, its labels, edge_types and direction (checked in that order); the defaults
// otherwise. An evaluation error ends the call with its message.
ExecResult<ProjectionOptions> read_projection_options(Args args, const Params& params);

// The texts of a non-empty list of strings; none for any other value.
std::optional<std::vector<std::string>> string_list_option(const RuntimeValue& value);

// Procedures that take only projection options (`name` is the procedure's name after "algo."):
// refuses a second argument, a non-map argument and any key but labels, edge_types, direction.
ExecResult<void> parse_projection_args(std::string_view name, Args args, const Params& params);
ExecResult<PageRankOptions> parse_pagerank_args(Args args, const Params& params);
ExecResult<LouvainOptions> parse_louvain_args(Args args, const Params& params);
// The bare max_iterations of label propagation.
ExecResult<uint64_t> parse_label_propagation_args(Args args, const Params& params);
ExecResult<FastRpOptions> parse_fastrp_args(Args args, const Params& params);
ExecResult<ShortestPathOptions> parse_shortest_path_args(Args args, const Params& params);

}  // namespace korvel::algo
