// WITH and RETURN: `*`, pattern comprehensions, aggregation, DISTINCT, ORDER BY, SKIP, LIMIT
// and the WHERE of WITH; the scope becomes the column names.
#include <algorithm>

#include "query/parser/printer.h"
#include "query/plan/lower.h"

namespace korvel::lower {

namespace {

using namespace cypher;
using plan::LowerErrorKind;

// The items, `*` replaced by the named bindings in scope; takes the items.
LowerResult<std::vector<ProjectionItem>> expand_star(std::vector<ProjectionItem>& items,
                                                     const Scope& scope) {
    bool star = false;
    for (const auto& item : items) star = star || item.expr.is<Star>();
    if (!star) return std::move(items);
    std::vector<ProjectionItem> out;
    for (auto& item : items) {
        if (!item.expr.is<Star>()) {
            out.push_back(std::move(item));
            continue;
        }
        Span s = item.expr.span;
        if (item.alias) return err(plan::invalid_pattern("`*` projection cannot carry an alias", s));
        // The count is taken for this `*` alone, because items written before it may already be in
        // `out`. `RETURN 1 AS x, *` with no named binding has size 1 before and after, and is
        // refused.
        size_t before = out.size();
        for (const auto& name : scope.names()) {
            // Names with this prefix never become columns through `*`. The `__pc` names need no
            // such test: they enter the scope only after the expansion, and the final
            // `scope.replace` drops them.
            if (name.size() >= 6 && name.compare(0, 6, "__anon") == 0) continue;
            out.push_back(ProjectionItem{variable_expr(name, s), Identifier{name, s, false}, s});
        }
        if (out.size() == before) {
            return err(plan::invalid_pattern("`*` projection requires at least one named binding in scope", s));
        }
    }
    return out;
}

// The smallest "__pc{}" name neither bound nor taken by this projection: counting the bound
// ones would reuse a name after a gap.
std::string fresh_pc_name(const Scope& scope, uint64_t& next) {
    while (scope.contains("__pc" + std::to_string(next))) ++next;
    // `next` is left one past the returned name. With `__pc0` already bound the first call returns
    // `__pc1` and leaves 2.
    return "__pc" + std::to_string(next++);
}

}  // namespace

// Builds the plan from the input upwards: pattern comprehensions, then Aggregate, then TopN and
// Project in an order chosen at the end. `proj` is const, but its items, sort keys and WHERE are
// reached through pointers and moved from, so a projection can be lowered only once. On success
// `scope` holds just the columns.
LowerResult<LogicalPlan> lower_projection(const Projection& proj, LogicalPlan input, Scope& scope) {
    auto expanded = expand_star(*proj.items, scope);
    if (!expanded) return err(std::move(expanded).error());
    std::vector<ProjectionItem> items = std::move(expanded).value();
    LogicalPlan current = std::move(input);

    uint64_t pc_next = 0;
    for (auto& item : items) {
        auto* pc = item.expr.get_if<PatternComprehension>();
        if (!pc) {
            // Only a comprehension that is the whole item becomes a subplan. One buried in a
            // larger expression is refused, and so is a pattern predicate, since nothing later in
            // the projection would lower them.
            auto nested = reject_nested_pattern_comprehensions(item.expr);
            if (!nested) return err(std::move(nested).error());
            auto predicate = reject_pattern_predicates(item.expr);
            if (!predicate) return err(std::move(predicate).error());
            continue;
        }
        std::string hidden = fresh_pc_name(scope, pc_next);
        Scope inner = scope;
        // The argument must be collected while `item.expr` is whole, because the WHERE and the
        // projection are moved out of it just below. `inner` takes the names the pattern binds, so
        // they do not leak into the columns' scope.
        auto sub = lower_pattern(*pc->pattern, correlated_argument(item.expr, scope),
                                 PatternOptions{}, inner);
        if (!sub) return sub;
        LogicalPlan subplan = std::move(sub).value();
        if (pc->where) {
            subplan = LogicalPlan{plan::Filter{std::move(*pc->where), plan::box(std::move(subplan))}};
        }
        // Each comprehension wraps the plan so far, so two of them give PatternList(`__pc1`) over
        // PatternList(`__pc0`) over the input. The depth is checked after every wrap for that
        // reason.
        current = LogicalPlan{plan::PatternList{hidden, std::move(*pc->projection),
                                                plan::box(std::move(current)),
                                                plan::box(std::move(subplan))}};
        auto depth = check_depth(current, item.expr.span);
        if (!depth) return err(std::move(depth).error());
        // Binding the hidden name lets the variable that replaces the item pass the bound check
        // below, and makes later items pick another name.
        scope.insert(hidden);
        item.expr = variable_expr(hidden, item.expr.span);
    }

    for (const auto& item : items) {
        auto bound = scope.require_bound(item.expr);
        if (!bound) return err(std::move(bound).error());
    }

    // An alias or a plain name is the column's text as written; only other items are printed.
    std::vector<std::string> columns;
    columns.reserve(items.size());
    for (auto& item : items) {
        const auto* v = item.expr.get_if<Variable>();
        if (item.alias) {
            columns.push_back(std::move(item.alias->name));
        } else if (v && !v->name.quoted) {
            columns.push_back(v->name.name);
        } else {
            columns.push_back(to_string(item.expr));
        }
    }

    // A sort key written as an item's expression is matched by text, before the items move;
    // keys that name a column never are.
    bool match_texts = false;
    // `RETURN n.age AS a ORDER BY a` prints no item texts, while `ORDER BY n.age` prints them all.
    // The same column test is repeated when the keys are built, so a key that needs `item_texts`
    // finds it filled.
    for (const auto& s : *proj.order_by) {
        const auto* named = s.expr.get_if<Variable>();
        bool is_column = named && std::find(columns.begin(), columns.end(), named->name.name) !=
                                      columns.end();
        match_texts = match_texts || !is_column;
    }
    std::vector<std::string> item_texts;
    if (match_texts) {
        item_texts.reserve(items.size());
        for (const auto& item : items) item_texts.push_back(to_string(item.expr));
    }

    std::vector<plan::AggregateItem> aggregates;
    std::vector<Expr> rewritten;
    rewritten.reserve(items.size());
    // All items share one aggregate list, and `item.expr` is moved from here on: later steps read
    // `rewritten`. A single aggregate in one item makes the whole projection grouped.
    for (auto& item : items) {
        auto r = extract_aggregates(std::move(item.expr), aggregates);
        if (!r) return err(std::move(r).error());
        rewritten.push_back(std::move(r).value());
    }
    bool grouped = !aggregates.empty();
    std::vector<bool> is_key(items.size(), false);
    NameSet kept;
    // The names sort keys may read where the TopN runs.
    bool sorted = !proj.order_by->empty();
    Scope sort_scope;
    if (sorted && !grouped) sort_scope = scope;
    if (grouped) {
        // The aggregate names must be copied before the list moves into the Aggregate. Above that
        // operator a sort key can read only these names and the key columns, not the input's
        // variables.
        for (const auto& a : aggregates) sort_scope.insert(a.name);
        std::vector<plan::GroupKey> keys;
        for (size_t i = 0; i < items.size(); ++i) {
            // Every item free of aggregates is a grouping key: `RETURN n.city, count(*)` groups by
            // `n.city` and gives `is_key` {true, false}. With no such item the key list is empty.
            if (references_aggregate(rewritten[i])) continue;
            is_key[i] = true;
            // A key item is projected by its column below, so its expression moves into the key.
            keys.push_back(plan::GroupKey{std::move(rewritten[i]), columns[i]});
            kept.insert(columns[i]);
            sort_scope.insert(columns[i]);
        }
        current = LogicalPlan{plan::Aggregate{std::move(keys), std::move(aggregates),
                                              plan::box(std::move(current))}};
    }

    AliasMap aliases;
    if (sorted) {
        // These are pointers into `rewritten`, so it must not grow or be moved from until the sort
        // keys are built. Key items have already given up their expression, which is why `kept`
        // names their columns for the substitution.
        for (size_t i = 0; i < items.size(); ++i) aliases[columns[i]] = &rewritten[i];
    }

    auto skip = lower_skip_limit(*proj.skip);
    if (!skip) return err(std::move(skip).error());
    auto limit = lower_skip_limit(*proj.limit);
    if (!limit) return err(std::move(limit).error());
    plan::CountValue skip_count = skip->value_or(plan::CountValue::literal(0));
    plan::CountValue limit_count = limit->value_or(plan::CountValue::literal(plan::kNoLimit));
    // Values are compared, not presence, so a SKIP that lowers to literal 0 counts as no SKIP.
    bool paged = !(skip_count == plan::CountValue::literal(0) &&
                   limit_count == plan::CountValue::literal(plan::kNoLimit));
    // Duplicates must go before rows are counted: for a, a, b with LIMIT 2, counting first would
    // leave only a. Grouped rows do not need this, since every key is itself a projected column
    // and no two rows are equal.
    bool after_projection = proj.distinct && paged && !grouped;

    // Keys sorted above an Aggregate or a ProjectDistinct see only the columns: a key written
    // as an item's expression reads that item's column.
    NameSet all_columns;
    if (sorted) all_columns.insert(columns.begin(), columns.end());
    std::vector<plan::SortKey> sort_keys;
    for (auto& s : *proj.order_by) {
        const auto* named = s.expr.get_if<Variable>();
        bool is_column = named && all_columns.count(named->name.name);
        std::optional<Expr> column;
        if ((grouped || after_projection) && !is_column) {
            std::string text = to_string(s.expr);
            for (size_t i = 0; i < items.size(); ++i) {
                if ((after_projection || is_key[i]) && item_texts[i] == text) {
                    column = variable_expr(columns[i], s.expr.span);
                    break;
                }
            }
        }
        Expr key = column ? std::move(*column) : std::move(s.expr);
        // A TopN below the Project cannot see the new names, so in `RETURN n.age AS a ORDER BY a`
        // the key turns back into `n.age`. Columns that the sorted rows do carry are passed along
        // to stay as they are.
        sort_keys.push_back(plan::SortKey{
            substitute_aliases(std::move(key), aliases, after_projection ? all_columns : kept),
            s.descending});
    }
    // A key that reads a name the sorted rows do not carry would fail on every row.
    if (after_projection) sort_scope.replace(columns);
    for (const auto& k : sort_keys) {
        auto bound = sort_scope.require_bound(k.expr);
        if (!bound) return err(std::move(bound).error());
    }

    std::vector<plan::ProjectItem> project;
    project.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // The Aggregate has already evaluated a key item, so the Project only reads its column.
        Expr e = is_key[i] ? variable_expr(columns[i], rewritten[i].span) : std::move(rewritten[i]);
        project.push_back(plan::ProjectItem{columns[i], std::move(e)});
    }

    if (proj.order_by->empty() && !paged) {
        current = LogicalPlan{
            plan::Project{std::move(project), plan::box(std::move(current)), proj.distinct, true}};
    } else if (after_projection) {
        LogicalPlan distinct{
            plan::Project{std::move(project), plan::box(std::move(current)), true, true}};
        current = LogicalPlan{plan::TopN{std::move(sort_keys), skip_count, limit_count,
                                         plan::box(std::move(distinct))}};
    } else {
        // Sorting below the Project lets a key use what the projection drops, as in `RETURN n.name
        // ORDER BY n.age`.
        LogicalPlan top{plan::TopN{std::move(sort_keys), skip_count, limit_count,
                                   plan::box(std::move(current))}};
        current = LogicalPlan{
            plan::Project{std::move(project), plan::box(std::move(top)), proj.distinct, true}};
    }

    // From here the input's names are gone: after `WITH n.age AS a` the WHERE may read `a` but not
    // `n`. The replacement has to come before the bound check and `lower_where`.
    scope.replace(std::move(columns));
    if (proj.where && *proj.where) {
        Expr& w = **proj.where;
        auto bound = scope.require_bound(w);
        if (!bound) return err(std::move(bound).error());
        return lower_where(std::move(current), std::move(w), scope);
    }
    return current;
}

}  // namespace korvel::lower
