/*
 * Replaces a chain of Expands over a labelled scan with one MultiwayJoin when its hops form a
 * cycle. build reads the chain from the top, numbers the variables from the scan upwards, records
 * each hop as an edge between two numbers, and asks variable_ordering for a binding order that
 * starts at the scan's variable. It works on a const plan, so a refusal at any step leaves the
 * plan unchanged.
 */
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "query/optimize/passes.h"
#include "query/optimize/rewrite_util.h"

namespace korvel::multiway_join {

namespace {

using namespace plan;

// A JoinEdge is built from types, two ends and a direction, and a JoinVar gets one label, so a hop
// carrying anything more cannot be expressed. The edge types must be present because build
// dereferences them.
bool qualifies(const Expand& e) {
    return !e.length && e.edge_types && !e.rel_variable && !e.path_variable && !e.optional &&
           e.shortest == ShortestPathMode::Off && e.direction != cypher::Direction::Undirected &&
           e.target_labels.size() <= 1;
}

// Numbers variables in order of first appearance. A name's entry in `index` is its position in
// `names`, and edges refer to variables by that position, so the two must grow together.
struct Registry {
    std::vector<std::string> names;
    std::map<std::string, size_t, std::less<>> index;
    std::map<std::string, std::string, std::less<>> labels;

    // False when the name was registered with another label.
    bool register_variable(const std::string& name, const std::optional<std::string>& label) {
        if (!index.count(name)) {
            index[name] = names.size();
            names.push_back(name);
            if (label) labels[name] = *label;
            return true;
        }
        // A variable first seen without a label takes a later one; A followed by B for the same
        // name is a conflict.
        if (!label) return true;
        auto it = labels.find(name);
        if (it == labels.end()) {
            labels[name] = *label;
            return true;
        }
        return it->second == *label;
    }
};

// Union-find lookup that then points the nodes on the path straight at the root: with parents {1,
// 2, 2}, looking up 0 returns 2 and leaves {2, 2, 2}.
size_t find_root(std::vector<size_t>& parent, size_t x) {
    size_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
        size_t next = parent[x];
        parent[x] = root;
        x = next;
    }
    return root;
}

// Direction is ignored. Edges 0-1, 1-2 and 2-0 form a cycle because the ends of the third already
// share a root; 0-1 and 1-2 alone do not. Two edges between the same pair, or an edge from a
// variable to itself, also count.
bool has_cycle(size_t count, const std::vector<JoinEdge>& edges) {
    std::set<std::pair<size_t, size_t>> seen;
    std::vector<size_t> parent(count);
    for (size_t i = 0; i < count; ++i) parent[i] = i;
    for (const auto& e : edges) {
        auto pair = std::minmax(e.from_idx, e.to_idx);
        if (!seen.insert({pair.first, pair.second}).second) return true;
        size_t a = find_root(parent, e.from_idx), b = find_root(parent, e.to_idx);
        if (a == b) return true;
        parent[a] = b;
    }
    return false;
}

std::optional<MultiwayJoin> build(const LogicalPlan& top) {
    std::vector<const Expand*> chain;  // top first
    const LogicalPlan* cur = &top;
    while (const auto* e = cur->get_if<Expand>()) {
        // One unsuitable hop rejects the attempt from this top; rewrite_in_place may still succeed
        // with a chain that starts lower down.
        if (!qualifies(*e)) return std::nullopt;
        chain.push_back(e);
        cur = e->input.get();
    }
    const auto* scan = cur->get_if<NodeScan>();
    if (!scan || !scan->label) return std::nullopt;
    Registry reg;
    reg.register_variable(scan->variable, scan->label);
    // Runs from the scan upwards so that each hop's source is registered before it is used. An
    // unlabelled target is accepted only if already known, as when the last hop returns to the
    // start.
    for (size_t i = chain.size(); i-- > 0;) {
        const Expand& e = *chain[i];
        if (!reg.index.count(e.source)) return std::nullopt;
        if (e.target_labels.size() == 1) {
            if (!reg.register_variable(e.target, e.target_labels.front())) return std::nullopt;
        } else if (!reg.index.count(e.target)) {
            return std::nullopt;
        }
    }
    MultiwayJoin m;
    for (const Expand* e : chain) {
        // The loop above proved that both names are registered, so these lookups cannot insert.
        // For a→b, b→c, c→a the numbers are 0, 1, 2 and the edges are listed top first: (2,0),
        // (1,2), (0,1).
        m.edges.push_back(JoinEdge{*e->edge_types, reg.index[e->source], reg.index[e->target], e->direction});
    }
    if (!has_cycle(reg.names.size(), m.edges)) return std::nullopt;
    for (size_t i = 0; i < reg.names.size(); ++i) {
        JoinVar v;
        v.variable = reg.names[i];
        if (auto it = reg.labels.find(v.variable); it != reg.labels.end()) v.label = it->second;
        // Index 0 is the scan's variable, which was registered first, so the scan's predicates go
        // there.
        if (i == 0) v.predicates = scan->predicates;
        m.vars.push_back(std::move(v));
    }
    m.ordering = variable_ordering(m.vars, m.edges, scan->variable);
    m.factorize_required = true;
    return m;
}

}  // namespace

std::vector<size_t> variable_ordering(const std::vector<JoinVar>& vars, const std::vector<JoinEdge>& edges,
                                      const std::string& head) {
    std::vector<size_t> degree(vars.size(), 0);
    for (const auto& e : edges) {
        if (e.from_idx < vars.size()) ++degree[e.from_idx];
        if (e.to_idx < vars.size()) ++degree[e.to_idx];
    }
    // A head that is not among the variables falls back to the first one.
    size_t h = 0;
    for (size_t i = 0; i < vars.size(); ++i) {
        if (vars[i].variable == head) {
            h = i;
            break;
        }
    }
    std::vector<size_t> ordering;
    if (vars.empty()) return ordering;
    std::vector<bool> placed(vars.size(), false);
    ordering.push_back(h);
    placed[h] = true;
    // Prefers the variable with more edges; ties go to the smaller name, so the choice does not
    // depend on edge order.
    auto better = [&](size_t a, size_t b) {
        if (degree[a] != degree[b]) return degree[a] > degree[b];
        return vars[a].variable < vars[b].variable;
    };
    // The executor binds in this order and needs an edge to an earlier variable at each step,
    // so only variables adjacent to the placed ones are candidates.
    while (ordering.size() < vars.size()) {
        std::optional<size_t> best;
        for (const auto& e : edges) {
            if (e.from_idx >= vars.size() || e.to_idx >= vars.size()) continue;
            // Tries each edge from both ends. With head a and edges a-b, b-c, c-a, c-d, the
            // degrees are a 2, b 2, c 3, d 1, and the order is a, c, b, d.
            for (auto [from, to] : {std::pair{e.from_idx, e.to_idx}, std::pair{e.to_idx, e.from_idx}}) {
                if (placed[from] && !placed[to] && (!best || better(to, *best))) best = to;
            }
        }
        if (!best) {
            // Disconnected rest: the plain order, which the executor refuses with its message.
            for (size_t i = 0; i < vars.size(); ++i) {
                if (!placed[i] && (!best || better(i, *best))) best = i;
            }
        }
        // `best` is set here: the loop runs only while some variable is unplaced, and the fallback
        // takes one.
        placed[*best] = true;
        ordering.push_back(*best);
    }
    return ordering;
}

void rewrite_in_place(LogicalPlan& p) {
    // The top of a chain is tried before its children. Rewriting a lower cycle first would put a
    // MultiwayJoin where build expects the scan, and the longer chain could no longer be
    // converted.
    if (p.is<Expand>()) {
        if (auto m = build(p)) {
            p = LogicalPlan{std::move(*m)};
            return;
        }
    }
    optimize::rewrite_children_in_place(p, optimize::Descend::SkipSubplans, rewrite_in_place);
}

LogicalPlan rewrite(LogicalPlan p) {
    rewrite_in_place(p);
    return p;
}

}  // namespace korvel::multiway_join
