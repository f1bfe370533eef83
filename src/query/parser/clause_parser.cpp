// The statement level: the EXPLAIN prefix, UNION branches, `;`, the clause dispatch and every
// clause except MATCH and the schema statements.
#include "query/parser/grammar.h"
#include "query/parser/lexer.h"

namespace korvel::cypher {

namespace parser {

namespace {

using K = TokenKind;

Diagnostic unexpected_at(const Parser& p, std::string message) {
    return Diagnostic(DiagnosticCode::UnexpectedToken, std::move(message), p.cursor_span());
}

// Yields `<eof>` when peek has no token, so callers can build a message without testing for the
// end of input first.
std::string found_name(const Parser& p) {
    auto k = p.peek();
    return k ? token_kind_name(*k) : "<eof>";
}

// Reads one item, then one more after each comma. The first item is mandatory, so a successful
// result is never empty, and callers such as set_clause and delete_clause call back() on it
// without a check. A trailing comma is an error, raised by `item` when it meets whatever follows.
template <class T, class F>
ParseResult<std::vector<T>> comma_list(Parser& p, F&& item) {
    std::vector<T> out;
    out.push_back(KORVEL_TRY(item(p)));
    while (p.eat(K::Comma)) out.push_back(KORVEL_TRY(item(p)));
    return out;
}

// Tests the optional parts from last to first in source order, so the first one present marks the
// end. `RETURN n SKIP 1 LIMIT 20` ends at the 20, and `RETURN n` falls through to its last item.
template <class C>
uint64_t end_of_projection(uint64_t start, const C& c) {
    if (c.limit) return c.limit->span.end;
    if (c.skip) return c.skip->span.end;
    if (!c.order_by.empty()) return c.order_by.back().span.end;
    return c.items.empty() ? start : c.items.back().span.end;
}

// Shared by RETURN and WITH. The keyword is consumed without a check, so the caller must already
// have seen it, as parse_clause does through its switch.
template <class C>
ParseStatus projection_clause(Parser& p, C& c) {
    uint64_t start = p.advance().start;  // RETURN or WITH
    c.distinct = p.eat(K::Distinct).has_value();
    KORVEL_TRY(parse_projection_items(p, c.items));
    KORVEL_TRY(parse_projection_tail(p, c.order_by, c.skip, c.limit));
    uint64_t end = end_of_projection(start, c);
    // Only WITH takes a trailing WHERE, and it moves the clause end past the projection tail.
    // After a RETURN the WHERE token stays unread, and parse_clause then rejects it because it
    // does not start a clause.
    if constexpr (std::is_same_v<C, WithClause>) {
        if (p.eat(K::Where)) {
            KORVEL_TRY(parse_expression_into(p, c.where.emplace()));
            end = c.where->span.end;
        }
    }
    c.span = Span{start, end};
    return {};
}

// Builds clause `C` in `out` with `rule`.
template <class C>
ParseStatus clause_into(Parser& p, Clause& out, ParseStatus (*rule)(Parser&, C&)) {
    // The payload is created inside `out` first and filled in place, which spares a move. If the
    // rule fails, `out` keeps a half-built clause, so callers must propagate the error and not
    // read it.
    return rule(p, out.node.emplace<C>());
}

// The alias is mandatory: `UNWIND xs` without `AS x` fails at the expect. That is why the span can
// end at the alias.
ParseResult<UnwindClause> unwind_clause(Parser& p) {
    UnwindClause u;
    uint64_t start = p.advance().start;
    u.expr = KORVEL_TRY(parse_expression(p));
    KORVEL_TRY(p.expect(K::As));
    KORVEL_TRY(parse_identifier_into(p, u.alias));
    u.span = Span{start, u.alias.span.end};
    return u;
}

ParseResult<CreateClause> create_clause(Parser& p) {
    CreateClause c;
    uint64_t start = KORVEL_TRY(p.expect(K::Create)).span.start;
    KORVEL_TRY(comma_list_into(p, c.patterns, parse_path_pattern));
    c.span = Span{start, c.patterns.back().span.end};
    return c;
}

// Works for each alternative of the variant because they all carry their own `span`.
Span set_item_span(const SetItem& item) {
    return std::visit([](const auto& i) { return i.span; }, item);
}

ParseResult<MergeClause> merge_clause(Parser& p) {
    MergeClause m;
    uint64_t start = KORVEL_TRY(p.expect(K::Merge)).span.start;
    KORVEL_TRY(parse_path_pattern(p, m.pattern));
    uint64_t end = m.pattern.span.end;
    // Accepts any number of ON actions in either order, repeats included, and keeps them in source
    // order. `end` follows the latest action, so a MERGE without any ends at its pattern.
    while (p.at(K::On)) {
        MergeAction a;
        uint64_t on = p.advance().start;
        if (p.eat(K::Match)) {
            a.on_create = false;
        } else if (p.eat(K::Create)) {
            a.on_create = true;
        } else {
            return err(unexpected_at(p, "expected `MATCH` or `CREATE` after `ON`"));
        }
        KORVEL_TRY(p.expect(K::Set));
        a.items = KORVEL_TRY(parse_set_items(p));
        // back() relies on parse_set_items returning at least one item, which comma_list
        // guarantees.
        a.span = Span{on, set_item_span(a.items.back()).end};
        end = a.span.end;
        m.actions.push_back(std::move(a));
    }
    m.span = Span{start, end};
    return m;
}

ParseResult<SetClause> set_clause(Parser& p) {
    SetClause s;
    uint64_t start = KORVEL_TRY(p.expect(K::Set)).span.start;
    s.items = KORVEL_TRY(parse_set_items(p));
    s.span = Span{start, set_item_span(s.items.back()).end};
    return s;
}

ParseResult<RemoveClause> remove_clause(Parser& p) {
    RemoveClause r;
    uint64_t start = KORVEL_TRY(p.expect(K::Remove)).span.start;
    r.items = KORVEL_TRY(comma_list<RemoveItem>(p, parse_remove_item));
    const RemoveItem& last = r.items.back();
    // RemoveProperty has no span of its own, so its end comes from the property access inside it,
    // while RemoveLabels stores one directly.
    uint64_t end = std::holds_alternative<RemoveProperty>(last)
                       ? std::get<RemoveProperty>(last).property.span.end
                       : std::get<RemoveLabels>(last).span.end;
    r.span = Span{start, end};
    return r;
}

ParseResult<DeleteClause> delete_clause(Parser& p) {
    DeleteClause d;
    // Taken before the optional DETACH is eaten, so the span covers it. parse_clause sends both
    // DETACH and DELETE here; a DETACH without DELETE fails at the expect below.
    uint64_t start = p.cursor_start();
    d.detach = p.eat(K::Detach).has_value();
    KORVEL_TRY(p.expect(K::Delete));
    d.exprs = KORVEL_TRY(comma_list<Expr>(p, parse_expression));
    d.span = Span{start, d.exprs.back().span.end};
    return d;
}

// `n.key` after the variable: both the target and the access span the variable to the key.
ParseResult<PropertyAccess> property_of(Parser& p, Identifier variable) {
    // Consumed unchecked: callers must have seen the dot at the cursor.
    p.advance();  // .
    auto key = KORVEL_TRY(parse_identifier(p));
    // Has to be computed before `variable` and `key` are moved into the result on the next line.
    Span s{variable.span.start, key.span.end};
    return PropertyAccess{box(Expr(s, Variable{std::move(variable)})), std::move(key), s};
}

// Returns an empty list when the cursor is not on a colon. Callers test for the colon first,
// because they take back() of the result for their span.
ParseResult<std::vector<Identifier>> colon_labels(Parser& p) {
    std::vector<Identifier> labels;
    while (p.eat(K::Colon)) KORVEL_TRY(parse_identifier_into(p, labels.emplace_back()));
    return labels;
}

// `first` followed by its UNION [ALL] branches, each read by `body`.
ParseResult<Query> union_query(Parser& p, SingleQuery first, uint64_t start,
                               ParseResult<SingleQuery> (*body)(Parser&)) {
    // `body` must stop at UNION without consuming it, since the loop below looks for that token.
    // `start` comes from the caller and may lie before the first branch: parse_statement passes
    // the position of EXPLAIN, so the query span includes the prefix while `q.first.span` does
    // not.
    Query q;
    q.first = std::move(first);
    uint64_t end = q.first.span.end;
    while (p.at(K::Union)) {
        UnionPart part;
        uint64_t u = p.advance().start;
        // Recorded per branch, so a query mixing UNION and UNION ALL is accepted here and each
        // part keeps its own flag.
        part.all = p.eat(K::All).has_value();
        part.query = KORVEL_TRY(body(p));
        part.span = Span{u, part.query.span.end};
        end = part.span.end;
        q.unions.push_back(std::move(part));
    }
    q.span = Span{start, end};
    return q;
}

uint64_t clause_end(const Clause& c) {
    return std::visit(
        [](const auto& n) -> uint64_t {
            using T = std::decay_t<decltype(n)>;
            // WhereClause is the one payload handled apart: its end is read from its expression
            // instead of a clause span.
            if constexpr (std::is_same_v<T, WhereClause>) {
                return n.expr.span.end;
            } else {
                return n.span.end;
            }
        },
        c.node);
}

}  // namespace

// Entry point for a whole query text: optional prefix, first branch, UNION branches, then a demand
// that no tokens are left. For `EXPLAIN RAW MATCH (n) RETURN n` the prefix sets `explain` and
// `raw`, parse_query collects two clauses, and union_query finds no UNION and wraps them as they
// are.
ParseResult<Query> parse_statement(Parser& p) {
    if (p.at_end()) {
        return err(Diagnostic(DiagnosticCode::UnexpectedEof, "query is empty", Span{0, 0}));
    }
    uint64_t start = p.cursor_start();
    bool explain = false, raw = false, verbose = false;
    // A following `(` means the word is not taken as a prefix. It then goes on to parse_clause,
    // which reports it as an unknown clause keyword. The same test guards EXPLAIN below.
    if (p.at_word("profile") && !p.at(K::LParen, 1)) {
        return err(Diagnostic(DiagnosticCode::UnsupportedFeature,
                              "PROFILE is not supported: run the query without it", p.cursor_span()));
    }
    if (p.at_word("explain") && !p.at(K::LParen, 1)) {
        p.advance();
        explain = true;
        // The order is fixed: `EXPLAIN RAW VERBOSE` sets both flags, but in `EXPLAIN VERBOSE RAW`
        // the RAW is left over and parse_clause rejects it.
        if (p.at_word("raw")) {
            p.advance();
            raw = true;
        }
        if (p.at_word("verbose")) {
            p.advance();
            verbose = true;
        }
    }
    auto first = KORVEL_TRY(parse_query(p));
    auto q = KORVEL_TRY(union_query(p, std::move(first), start, parse_query));
    // Catches a second statement. In `RETURN 1; RETURN 2` parse_query stops at the semicolon and
    // eats it, so the second RETURN is still waiting here.
    if (!p.at_end()) {
        return err(unexpected_at(p, "expected end of input, found `" + found_name(p) + "`"));
    }
    // Set last because union_query builds a fresh Query, so the flags have to wait in locals until
    // it exists.
    q.explain = explain;
    q.raw = raw;
    q.verbose = verbose;
    return q;
}

// Reads one branch, up to the end of input, a semicolon or a UNION. The UNION is left for
// union_query, while semicolons are consumed here.
ParseResult<SingleQuery> parse_query(Parser& p) {
    SingleQuery q;
    uint64_t start = p.cursor_start();
    q.clauses.reserve(4);
    while (!p.at_end() && !p.at(K::Semicolon) && !p.at(K::Union)) {
        // The clause is appended first and filled through the reference. Nested bodies append to
        // their own vectors, so this one does not reallocate while the reference is in use.
        KORVEL_TRY(parse_clause(p, q.clauses.emplace_back()));
    }
    // Reached by a lone `;`, by EXPLAIN with nothing after it, and by a UNION with an empty side.
    // The error gets a zero-width span at the place where a clause was due.
    if (q.clauses.empty()) {
        return err(Diagnostic(DiagnosticCode::UnexpectedEof, "query has no clauses",
                              Span{start, start}));
    }
    while (p.eat(K::Semicolon)) {
    }
    // Ends at the last clause, so trailing semicolons stay outside the span.
    q.span = Span{start, clause_end(q.clauses.back())};
    return q;
}

// Picks a rule from the current token, looking one token further where a keyword starts several
// clauses. MATCH, RETURN and WITH are built directly in `out`; the others come back by value and
// are moved in by the lambda. FOREACH and CALL bodies come back through this function for their
// inner clauses.
ParseStatus parse_clause(Parser& p, Clause& out) {
    auto clause = [&out](auto payload) -> ParseStatus {
        out.node = std::move(payload);
        return {};
    };
    const Token* t = p.peek_token();
    if (!t) return err(p.expected_error("a clause keyword"));
    switch (t->kind) {
        case K::Match:
            return parse_match_clause(p, false, out.node.emplace<MatchClause>());
        case K::Optional: {
            uint64_t start = p.advance().start;
            if (!p.at(K::Match)) return err(unexpected_at(p, "expected `MATCH` after `OPTIONAL`"));
            auto& m = out.node.emplace<MatchClause>();
            KORVEL_TRY(parse_match_clause(p, true, m));
            // Widens the span to include OPTIONAL, which was consumed before the MATCH rule ran.
            m.span.start = start;
            return {};
        }
        case K::Return: return clause_into(p, out, projection_clause<ReturnClause>);
        case K::With: return clause_into(p, out, projection_clause<WithClause>);
        case K::Unwind: return clause(KORVEL_TRY(unwind_clause(p)));
        case K::Create:
            // The second word is matched as plain identifier text and nothing is consumed, so each
            // rule starts with the cursor still on CREATE. Anything else, such as `CREATE (n)`,
            // falls through to the pattern form.
            if (p.at_word("index", 1)) return clause(KORVEL_TRY(parse_create_index(p)));
            if (p.at_word("vector", 1)) return clause(KORVEL_TRY(parse_create_vector_index(p)));
            if (p.at_word("fulltext", 1)) {
                return clause(KORVEL_TRY(parse_create_fulltext_index(p)));
            }
            if (p.at_word("constraint", 1)) return clause(KORVEL_TRY(parse_create_constraint(p)));
            return clause(KORVEL_TRY(create_clause(p)));
        case K::Merge: return clause(KORVEL_TRY(merge_clause(p)));
        case K::Set: return clause(KORVEL_TRY(set_clause(p)));
        case K::Delete:
        case K::Detach: return clause(KORVEL_TRY(delete_clause(p)));
        case K::Remove: return clause(KORVEL_TRY(remove_clause(p)));
        default: break;
    }
    // From here on the clause words are not token kinds of their own but ordinary identifiers,
    // compared without regard to case. That leaves them usable as names in other positions.
    if (p.at_word("show")) return clause(KORVEL_TRY(parse_show(p)));
    if (p.at_word("drop")) {
        if (p.at_word("vector", 1)) return clause(KORVEL_TRY(parse_drop_vector_index(p)));
        return clause(KORVEL_TRY(parse_drop_index(p)));
    }
    if (p.at_word("call")) {
        // A brace right after CALL selects the subquery form; otherwise the next token is read as
        // a procedure name.
        if (p.at(K::LBrace, 1)) return clause(KORVEL_TRY(parse_call_subquery(p)));
        return clause(KORVEL_TRY(parse_call_procedure(p)));
    }
    if (p.at_word("foreach")) return clause(KORVEL_TRY(parse_foreach(p)));
    // `t` still describes the cursor token, because none of the tests that fall through to here
    // consume anything.
    return err(unexpected_at(p, std::string("expected a clause keyword, found `") +
                                    token_kind_name(t->kind) + "`"));
}

ParseStatus parse_projection_items(Parser& p, std::vector<ProjectionItem>& out) {
    return comma_list_into(p, out, parse_projection_item);
}

ParseStatus parse_projection_item(Parser& p, ProjectionItem& item) {
    KORVEL_TRY(parse_expression_into(p, item.expr));
    if (p.eat(K::As)) KORVEL_TRY(parse_identifier_into(p, item.alias.emplace()));
    item.span = Span{item.expr.span.start, item.alias ? item.alias->span.end : item.expr.span.end};
    return {};
}

// The order is fixed as ORDER BY, SKIP, LIMIT, each optional. In `RETURN n LIMIT 5 SKIP 2` the
// SKIP stays unread and parse_clause then rejects it.
ParseStatus parse_projection_tail(Parser& p, std::vector<SortItem>& order_by,
                                  std::optional<Expr>& skip, std::optional<Expr>& limit) {
    if (p.eat(K::Order)) {
        KORVEL_TRY(p.expect(K::By));
        KORVEL_TRY(comma_list_into(p, order_by, parse_sort_item));
    }
    if (p.eat(K::Skip)) KORVEL_TRY(parse_expression_into(p, skip.emplace()));
    if (p.eat(K::Limit)) KORVEL_TRY(parse_expression_into(p, limit.emplace()));
    return {};
}

ParseStatus parse_sort_item(Parser& p, SortItem& item) {
    KORVEL_TRY(parse_expression_into(p, item.expr));
    uint64_t end = item.expr.span.end;
    // ASC only extends the span; `descending` keeps its default, just as when no direction is
    // given.
    if (auto asc = p.eat(K::Asc)) {
        end = asc->span.end;
    } else if (auto desc = p.eat(K::Desc)) {
        end = desc->span.end;
        item.descending = true;
    }
    item.span = Span{item.expr.span.start, end};
    return {};
}

ParseResult<std::vector<SetItem>> parse_set_items(Parser& p) {
    return comma_list<SetItem>(p, parse_set_item);
}

// Reads the variable, then lets the next token choose the form: `n += m` merges properties, `n =
// m` replaces them, `n.a = 1` sets one and `n:A:B` adds labels.
ParseResult<SetItem> parse_set_item(Parser& p) {
    auto variable = KORVEL_TRY(parse_identifier(p));
    // Saved now because each branch moves `variable` away.
    uint64_t start = variable.span.start;
    // `+=` arrives as two tokens, so both are checked before either is consumed.
    if (p.at(K::Plus) && p.at(K::Eq, 1)) {
        p.advance();
        p.advance();
        auto value = KORVEL_TRY(parse_expression(p));
        Span s{start, value.span.end};
        return SetItem(MergeProperties{std::move(variable), std::move(value), s});
    }
    if (p.eat(K::Eq)) {
        auto value = KORVEL_TRY(parse_expression(p));
        Span s{start, value.span.end};
        return SetItem(ReplaceProperties{std::move(variable), std::move(value), s});
    }
    if (p.at(K::Dot)) {
        auto property = KORVEL_TRY(property_of(p, std::move(variable)));
        // property_of reads a single key, so `n.a.b = 1` fails here at the second dot.
        KORVEL_TRY(p.expect(K::Eq));
        auto value = KORVEL_TRY(parse_expression(p));
        Span s{start, value.span.end};
        return SetItem(SetProperty{std::move(property), std::move(value), s});
    }
    if (p.at(K::Colon)) {
        auto labels = KORVEL_TRY(colon_labels(p));
        Span s{start, labels.back().span.end};
        return SetItem(AddLabels{std::move(variable), std::move(labels), s});
    }
    return err(unexpected_at(p, "expected `.`, `=`, `+=`, or `:` in SET item"));
}

ParseResult<RemoveItem> parse_remove_item(Parser& p) {
    auto variable = KORVEL_TRY(parse_identifier(p));
    if (p.at(K::Colon)) {
        auto labels = KORVEL_TRY(colon_labels(p));
        Span s{variable.span.start, labels.back().span.end};
        return RemoveItem(RemoveLabels{std::move(variable), std::move(labels), s});
    }
    if (p.at(K::Dot)) {
        return RemoveItem(RemoveProperty{KORVEL_TRY(property_of(p, std::move(variable)))});
    }
    return err(unexpected_at(p, "expected `.` or `:` in REMOVE item"));
}

ParseResult<ForeachClause> parse_foreach(Parser& p) {
    ForeachClause f;
    uint64_t start = KORVEL_TRY(p.expect_word("FOREACH")).start;
    KORVEL_TRY(p.expect(K::LParen));
    KORVEL_TRY(parse_identifier_into(p, f.variable));
    KORVEL_TRY(p.expect(K::In));
    f.list = KORVEL_TRY(parse_expression(p));
    KORVEL_TRY(p.expect(K::Pipe));
    // Filled by the lambda when it eats the closing parenthesis, its only successful exit, so it
    // is set whenever the code below runs.
    uint64_t end = 0;
    KORVEL_TRY(p.clause_guarded([&]() -> ParseResult<bool> {
        while (true) {
            // Checked before parse_clause so that a missing `)` is reported as an unterminated
            // FOREACH and not as a missing clause keyword. Clauses in the body follow one another
            // without a separator.
            if (p.at_end()) {
                return err(Diagnostic(DiagnosticCode::UnexpectedEof,
                                      "unterminated FOREACH: expected `)`", p.eof_span()));
            }
            if (auto close = p.eat(K::RParen)) {
                end = close->span.end;
                return true;
            }
            KORVEL_TRY(parse_clause(p, f.body.emplace_back()));
        }
    }));
    f.span = Span{start, end};
    // Tested after the span is set, since the diagnostic points at the whole FOREACH.
    if (f.body.empty()) {
        return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                              "FOREACH body must contain at least one update clause", f.span));
    }
    return f;
}

ParseResult<CallProcedureClause> parse_call_procedure(Parser& p) {
    CallProcedureClause c;
    Span call = KORVEL_TRY(p.expect_word("CALL"));
    uint64_t end = call.end;
    std::vector<Identifier> parts;
    KORVEL_TRY(parse_identifier_into(p, parts.emplace_back()));
    while (p.eat(K::Dot)) KORVEL_TRY(parse_identifier_into(p, parts.emplace_back()));
    end = parts.back().span.end;
    c.name = parts.back().name;
    // The last part is the name and the rest form the namespace. For `a.b.c` the loop appends `a`,
    // then `.b`, giving namespace `a.b` and name `c`. A single part leaves the namespace unset.
    if (parts.size() > 1) {
        std::string ns;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            if (i) ns += '.';
            ns += parts[i].name;
        }
        c.namespace_ = std::move(ns);
    }
    // The argument list is optional, and `CALL p()` leaves `args` untouched just as `CALL p` does.
    // The inner test is needed because comma_list insists on a first item.
    if (p.eat(K::LParen)) {
        if (!p.at(K::RParen)) c.args = KORVEL_TRY(comma_list<Expr>(p, parse_expression));
        end = KORVEL_TRY(p.expect(K::RParen)).span.end;
    }
    if (p.at_word("yield")) {
        p.advance();
        c.yields = KORVEL_TRY(parse_yield_items(p));
        end = c.yields.back().span.end;
    }
    c.span = Span{call.start, end};
    return c;
}

ParseResult<std::vector<YieldItem>> parse_yield_items(Parser& p) {
    return comma_list<YieldItem>(p, parse_yield_item);
}

ParseResult<YieldItem> parse_yield_item(Parser& p) {
    YieldItem y;
    KORVEL_TRY(parse_identifier_into(p, y.name));
    if (p.eat(K::As)) KORVEL_TRY(parse_identifier_into(p, y.alias.emplace()));
    y.span = Span{y.name.span.start, y.alias ? y.alias->span.end : y.name.span.end};
    return y;
}

ParseResult<CallSubqueryClause> parse_call_subquery(Parser& p) {
    CallSubqueryClause c;
    Span call = KORVEL_TRY(p.expect_word("CALL"));
    KORVEL_TRY(p.expect(K::LBrace));
    // Same union logic as the top level, but with parse_subquery_body for the branches, since
    // these end at `}` instead of at the end of input.
    c.query = KORVEL_TRY(p.clause_guarded([&]() -> ParseResult<Query> {
        uint64_t start = p.cursor_start();
        auto first = KORVEL_TRY(parse_subquery_body(p));
        return union_query(p, std::move(first), start, parse_subquery_body);
    }));
    auto close = KORVEL_TRY(p.expect(K::RBrace));
    // The body ends where the closing brace starts.
    c.query.span.end = close.span.start;
    c.span = Span{call.start, close.span.end};
    return c;
}

// Differs from parse_query in its stops: UNION and `}` end the branch unread, running out of
// tokens is an error, and a semicolon is passed to parse_clause, which rejects it.
ParseResult<SingleQuery> parse_subquery_body(Parser& p) {
    SingleQuery q;
    uint64_t start = p.cursor_start();
    while (true) {
        if (p.at_end()) {
            return err(Diagnostic(DiagnosticCode::UnexpectedEof,
                                  "unterminated CALL subquery: expected `}`", p.eof_span()));
        }
        if (p.at(K::Union) || p.at(K::RBrace)) break;
        KORVEL_TRY(parse_clause(p, q.clauses.emplace_back()));
    }
    if (q.clauses.empty()) {
        return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                              "CALL subquery body must contain at least one clause",
                              Span{start, start}));
    }
    q.span = Span{start, clause_end(q.clauses.back())};
    return q;
}

}  // namespace parser

ParseResult<Query> parse(std::string_view text) {
    // The tree copies every name it keeps, so the tokens may view `text` for the parse.
    auto tokens = KORVEL_TRY(lexer::tokenize_borrowing(text));
    Parser p(std::move(tokens), text.size());
    return parser::parse_statement(p);
}

}  // namespace korvel::cypher
