// Expansion tests: hand-built Expand operators run directly over the walker fixture's session,
// and a compact text of the rows they give (nodes by their `n`, relationships as type:src>dst).
#pragma once

#include "core/query_row_cap.h"
#include "query/exec/walker/edge_routing.h"
#include "query/exec/walker/handoffs.h"
#include "query/exec/walker/walker_fixture.h"
#include "storage/read/snapshot.h"
#include "storage/sst/edges/adjacency.h"

namespace korvel::walker::testing {

// The node's `n`, or "?" for a node without one (a lazy target).
inline std::string node_n_text(const RuntimeValue& v) {
    const NodeValue* node = v.get_if<NodeValue>();
    if (!node) return v.debug();
    auto it = node->properties.find("n");
    const int64_t* n = it == node->properties.end() ? nullptr : it->second.get_if<int64_t>();
    return n ? std::to_string(*n) : "?";
}

// The trailing number of a node id made by node_n.
inline uint64_t id_n(const NodeId& id) {
    uint64_t n = 0;
    for (size_t i = 8; i < 16; ++i) n = (n << 8) | id.bytes[i];
    return n;
}

inline std::string rel_text(const RuntimeValue& v) {
    const RelValue* r = v.get_if<RelValue>();
    if (!r) return v.debug();
    return r->edge_type + ":" + std::to_string(id_n(r->src)) + ">" + std::to_string(id_n(r->dst));
}

// One binding: nodes as their n, relationships as type:src>dst, lists and paths element-wise.
inline std::string binding_text(const RuntimeValue& v) {
    if (v.get_if<NodeValue>()) return node_n_text(v);
    if (v.get_if<RelValue>()) return rel_text(v);
    const RuntimeList* items = v.get_if<RuntimeList>();
    if (const PathValue* p = v.get_if<PathValue>()) items = &p->items;
    if (!items) return v.is_null() ? "null" : v.debug();
    std::string out = v.get_if<PathValue>() ? "<" : "[";
    for (size_t i = 0; i < items->size(); ++i) out += (i ? " " : "") + binding_text((*items)[i]);
    return out + (v.get_if<PathValue>() ? ">" : "]");
}

// "a=1 b=2 r=[T:1>2]; ..." with the bindings in name order.
inline std::string rows_text(const Rows& rows) {
    std::string out;
    for (const Row& row : rows) {
        if (!out.empty()) out += "; ";
        bool first = true;
        for (const auto& [name, value] : row) {
            out += (first ? "" : " ") + name + "=" + binding_text(value);
            first = false;
        }
    }
    return out;
}
inline std::string rows_text(const RowsResult& r) { return r.ok() ? rows_text(*r) : "error: " + r.error().message(); }

inline plan::Expand hop(std::string source, std::string target, std::optional<std::vector<std::string>> types,
                        cypher::Direction direction = cypher::Direction::Right) {
    plan::Expand e;
    e.source = std::move(source);
    e.target = std::move(target);
    e.edge_types = std::move(types);
    e.direction = direction;
    return e;
}
inline std::optional<cypher::VariableLength> range(uint32_t min, uint32_t max) {
    return cypher::VariableLength{cypher::RangeBound::literal(min), cypher::RangeBound::literal(max)};
}

class ExpandTest : public WalkerTest {
protected:
    // The rows of the node with property n as the only input row, bound to `variable`.
    Rows source_rows(std::initializer_list<uint64_t> ns, const std::string& variable = "a") {
        Rows rows;
        const Snapshot snap = snapshot();
        for (uint64_t n : ns) {
            auto found = snap.lookup_node_by_id(node_n(n));
            Row row;
            row.emplace(variable, found.ok() && *found
                                      ? RuntimeValue::from_node_record((*found)->id, (*found)->labels,
                                                                       (*found)->properties)
                                      : RuntimeValue::null());
            rows.push_back(std::move(row));
        }
        return rows;
    }

    Snapshot snapshot() {
        Snapshot snap = session->snapshot();
        snap.set_adjacency_cache(adjacency_on ? adjacency : nullptr, adjacency_on);
        return snap;
    }

    // The operator over `input` with the given context answers and flags.
    RowsResult expand(const plan::Expand& op, Rows input, RelNeed need = RelNeed::Full, bool lazy = false,
                      std::optional<uint64_t> hint = std::nullopt, bool distinct = false) {
        const Snapshot snap = snapshot();
        const Params params;
        const ExecContext ctx;
        const Frame f{snap, params, nullptr, ctx};
        auto resolved = resolve_var_length_range(op.length, params);
        if (!resolved) return err(std::move(resolved).error());
        return execute_expand(std::move(input), op, *resolved, f, static_cast<uint8_t>(need), lazy, hint, distinct);
    }
    std::string expand_text(const plan::Expand& op, Rows input, RelNeed need = RelNeed::Full) {
        return rows_text(expand(op, std::move(input), need));
    }

    void edge_with(const std::string& type, uint64_t src, uint64_t dst, PropertyMap props) {
        auto r = session->upsert_edge(type, node_n(src), node_n(dst), std::move(props));
        ASSERT_TRUE(r.ok()) << r.error().message();
    }

    bool adjacency_on = false;
    std::shared_ptr<AdjacencyCache> adjacency = std::make_shared<AdjacencyCache>(1ull << 28);
};

}  // namespace korvel::walker::testing
