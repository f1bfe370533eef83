// The argument conversions of db.index.vector.queryNodes, each refusing with the message the
// caller reports unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/runtime_value.h"
#include "storage/manifest/vector_index_descriptor.h"

namespace korvel::walker::search_procs {

// What the search needs of a found index.
struct VectorIndexTarget {
    std::string label;
    std::string property;
    Metric metric = Metric::Cosine;
};

// `k`: a non-negative Integer.
ExecResult<uint64_t> query_nodes_k_arg(const RuntimeValue& k);
// `queryVector`: what to_f32_list makes of it.
ExecResult<std::vector<float>> query_nodes_vector_arg(const std::optional<std::vector<float>>& converted);
// The `ef` option: a non-negative Integer.
ExecResult<uint64_t> query_nodes_ef_arg(const RuntimeValue& ef);
// The first descriptor named exactly `name` from `*next` on; `*next` moves past it.
const VectorIndexDescriptor* find_vector_index_by_name(std::span<const VectorIndexDescriptor>& next,
                                                       std::string_view name);
std::optional<VectorIndexTarget> vector_index_target(const VectorIndexDescriptor* found);
ExecResult<VectorIndexTarget> require_vector_index(std::optional<VectorIndexTarget> target, std::string_view name);

}  // namespace korvel::walker::search_procs
