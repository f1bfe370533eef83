/*
 * Turns the arguments of a vector search call into plain values, or into a refusal that carries
 * text only. The index lookup runs in three steps: find the descriptor, copy what the search
 * needs, then require a result. A miss travels through the first two as null or nullopt and
 * becomes an error only in the last.
 */
#include "query/exec/walker/query_nodes_args.h"

namespace korvel::walker::search_procs {
namespace {

ExecError argument_refusal(std::string message) { return ExecError(EvalError::without_span(std::move(message))); }

// Only an Integer payload counts: 0 passes, while -1 and the Float 10.0 both give nullopt.
std::optional<uint64_t> count_of(const RuntimeValue& v) {
    const int64_t* i = v.get_if<int64_t>();
    if (!i || *i < 0) return std::nullopt;
    return static_cast<uint64_t>(*i);
}

}  // namespace

ExecResult<uint64_t> query_nodes_k_arg(const RuntimeValue& k) {
    if (auto n = count_of(k)) return *n;
    return err(argument_refusal("queryNodes `k` must be a non-negative integer"));
}

ExecResult<std::vector<float>> query_nodes_vector_arg(const std::optional<std::vector<float>>& converted) {
    if (converted) return *converted;
    return err(argument_refusal("queryNodes `queryVector` must be a list or vector()"));
}

ExecResult<uint64_t> query_nodes_ef_arg(const RuntimeValue& ef) {
    if (auto n = count_of(ef)) return *n;
    return err(argument_refusal("queryNodes option `ef` must be a non-negative integer"));
}

// `next` is the caller's cursor. With indexes a, b, b, a first search for b leaves one entry and a
// second search returns it; a miss leaves the span empty. The result points into the caller's
// descriptors, so they must outlive it.
const VectorIndexDescriptor* find_vector_index_by_name(std::span<const VectorIndexDescriptor>& next,
                                                       std::string_view name) {
    while (!next.empty()) {
        const VectorIndexDescriptor& d = next.front();
        next = next.subspan(1);
        if (d.name == name) return &d;
    }
    return nullptr;
}

std::optional<VectorIndexTarget> vector_index_target(const VectorIndexDescriptor* found) {
    if (!found) return std::nullopt;
    // The strings are copied, so the target stays valid after the descriptors are gone.
    return VectorIndexTarget{found->label, found->property, found->metric};
}

ExecResult<VectorIndexTarget> require_vector_index(std::optional<VectorIndexTarget> target, std::string_view name) {
    if (target) return std::move(*target);
    return err(argument_refusal("no vector index named `" + std::string(name) + "`"));
}

}  // namespace korvel::walker::search_procs
