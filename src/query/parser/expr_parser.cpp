// Expressions: precedence climbing over prefix and infix operators, then one operand and its
// postfix operators. Every nested sub-expression runs under the nesting guard; the operand
// and postfix loops do not, so left-associative chains of any length cost no depth.
#include <algorithm>

#include "query/parser/grammar.h"

namespace korvel::cypher::parser {

namespace {

using K = TokenKind;

// The smallest span holding both operands. Grouping parentheses are not part of an operand's span,
// so `(a) + b` starts at offset 1, not 0.
Span cover(const Expr& a, const Expr& b) {
    return Span{std::min(a.span.start, b.span.start), std::max(a.span.end, b.span.end)};
}

Diagnostic unexpected(const Token& t, std::string message) {
    return Diagnostic(DiagnosticCode::UnexpectedToken, std::move(message), t.span);
}

Diagnostic expected_expression_error(const Token& t) {
    return unexpected(t, std::string("expected expression, found `") + token_kind_name(t.kind) +
                             "`");
}

// `level` decides whether an operator may be taken at all, `right_level` how much its right
// operand may swallow. A right level one higher groups to the left, an equal one to the right.
struct InfixOp {
    uint8_t level;
    uint8_t right_level;
};

// The level of an infix token and the level its right operand is parsed at.
std::optional<InfixOp> infix_of(TokenKind k) {
    // In `1 - 2 - 3` the first minus parses its right side at 10; the second minus has level 9, so
    // it is left for the outer loop, giving `(1 - 2) - 3`. Caret uses 13 on both sides, so `2 ^ 3
    // ^ 2` is `2 ^ (3 ^ 2)`.
    switch (k) {
        case K::Or: return InfixOp{1, 2};
        case K::Xor: return InfixOp{3, 4};
        case K::And: return InfixOp{5, 6};
        // Comparisons are plain left-grouping operators: `a < b < c` compares the result of `a <
        // b` with c.
        case K::Eq: case K::NotEq: case K::Lt: case K::Gt: case K::Le: case K::Ge:
        case K::RegexMatch: case K::In: case K::Starts: case K::Ends: case K::Contains:
        case K::Is:
            return InfixOp{7, 8};
        case K::Plus: case K::Minus: return InfixOp{9, 10};
        case K::Star: case K::Slash: case K::Percent: return InfixOp{11, 12};
        case K::Caret: return InfixOp{13, 13};
        default: return std::nullopt;
    }
}

// Call it only for kinds that infix_of accepts and that have no node type of their own. Caret
// takes the default, so a new infix operator needs a case here or it becomes Power.
BinaryOperator binary_of(TokenKind k) {
    switch (k) {
        case K::Or: return BinaryOperator::Or;
        case K::Xor: return BinaryOperator::Xor;
        case K::And: return BinaryOperator::And;
        case K::Eq: return BinaryOperator::Equal;
        case K::NotEq: return BinaryOperator::NotEqual;
        case K::Lt: return BinaryOperator::LessThan;
        case K::Gt: return BinaryOperator::GreaterThan;
        case K::Le: return BinaryOperator::LessOrEqual;
        case K::Ge: return BinaryOperator::GreaterOrEqual;
        case K::RegexMatch: return BinaryOperator::RegularExpressionMatch;
        case K::Plus: return BinaryOperator::Add;
        case K::Minus: return BinaryOperator::Subtract;
        case K::Star: return BinaryOperator::Multiply;
        case K::Slash: return BinaryOperator::Divide;
        case K::Percent: return BinaryOperator::Modulo;
        default: return BinaryOperator::Power;
    }
}

// The one place where expression depth is charged. Whole expressions, prefix operands and right
// operands all come through here, and the level is given back when the rule returns, with or
// without an error.
ParseStatus guarded_level(Parser& p, uint8_t level, Expr& out) {
    return p.guarded([&] { return parse_expression_level(p, level, out); });
}

// Makes `e` the node `n` spanning `s`; `n` usually holds e's previous tree, moved out.
template <class Node>
void become(Expr& e, Span s, Node&& n) {
    // The caller's box(std::move(e)) has run by now, so e holds only a moved-from tree. `n` must
    // own its parts and not refer into e.node, because emplace destroys the old value before it
    // builds the new one.
    e.span = s;
    e.node.template emplace<std::decay_t<Node>>(std::forward<Node>(n));
}

// `n:A:B` becomes `__label_eq(n, 'A') AND __label_eq(n, 'B')`, each call on its own copy.
ParseResult<Expr> label_predicate(Parser& p, Expr target) {
    auto labels = KORVEL_TRY(parse_label_expression(p, false));
    const auto& names = labels.names;
    // The last call takes the target itself, so a single label copies nothing. Counting is
    // bounded by the budget and always followed by a charge of at least as many nodes, so it
    // costs no more than the copies it allows.
    if (names.size() > 1) {
        // Three labels on a 5-node target charge 5 * 2 = 10, as the third call takes the original.
        // Counting may go one past the budget, so a count cut off there is still too large to be
        // accepted.
        size_t per_copy = count_nodes(target, kMaxCopiedNodes + 1);
        KORVEL_TRY(p.charge_copies(per_copy * (names.size() - 1), names.back().span));
    }
    // Read before the loop, whose last turn moves the target away.
    uint64_t start = target.span.start;
    std::optional<Expr> acc;
    for (size_t i = 0; i < names.size(); ++i) {
        const Identifier& l = names[i];
        FunctionCall call;
        // The made-up call takes the label's span, so a later message about it can point at the
        // label in the query.
        call.name.push_back(Identifier{"__label_eq", l.span, false});
        call.name_span = l.span;
        call.args.reserve(2);
        // The two branches yield a fresh Expr: a copy for the earlier labels, a move for the last
        // one. The target may not be read after that turn.
        call.args.push_back(i + 1 == names.size() ? std::move(target) : target);
        call.args.emplace_back(l.span, Literal{l.name});
        // Every call starts at the target and ends at its own label: in `n:A:B` at offset 0 the
        // calls span [0..3) and [0..5).
        Expr e(Span{start, l.span.end}, std::move(call));
        if (!acc) {
            acc = std::move(e);
        } else {
            // The chain leans left, so A, B and C give `(A AND B) AND C`.
            acc = Expr(Span{start, l.span.end},
                       BinaryOp{BinaryOperator::And, box(std::move(*acc)), box(std::move(e))});
        }
    }
    // acc is set only inside the loop, so this needs at least one label name.
    return std::move(*acc);
}

// Each turn wraps the tree built so far in a new outer node, so `a.b[0]` is an index over a
// property access. Any other token ends the loop without an error and stays for the caller.
ParseStatus postfix_loop(Parser& p, Expr& e) {
    while (const Token* t = p.peek_token()) {
        if (t->kind == K::Dot) {
            p.advance();
            Identifier key;
            KORVEL_TRY(parse_identifier_into(p, key));
            // Computed before the node is built, since that moves both e and key.
            Span s{e.span.start, key.span.end};
            become(e, s, PropertyAccess{box(std::move(e)), std::move(key), s});
        } else if (t->kind == K::Colon) {
            // The predicate becomes the new target, so a postfix operator after the labels applies
            // to the whole predicate.
            e = KORVEL_TRY(label_predicate(p, std::move(e)));
        } else if (t->kind == K::LBracket) {
            p.advance();
            // `[i]` gives an Index; `[a..b]`, `[a..]`, `[..b]` and `[..]` give a Slice whose
            // missing bounds stay unset. An empty `[]` fails, because an expression is expected at
            // the `]`.
            Box<Expr> lower;
            if (!p.at(K::DotDot)) {
                KORVEL_TRY(parse_expression_box(p, lower));
                if (!p.at(K::DotDot)) {
                    auto close = KORVEL_TRY(p.expect(K::RBracket));
                    Span s{e.span.start, close.span.end};
                    become(e, s, Index{box(std::move(e)), std::move(lower)});
                    continue;
                }
            }
            // Both ways to this line have seen `..` at the cursor, so it needs no check.
            p.advance();  // ..
            Box<Expr> upper;
            if (!p.at(K::RBracket)) KORVEL_TRY(parse_expression_box(p, upper));
            auto close = KORVEL_TRY(p.expect(K::RBracket));
            Span s{e.span.start, close.span.end};
            become(e, s, Slice{box(std::move(e)), std::move(lower), std::move(upper)});
        } else {
            break;
        }
    }
    return {};
}

// Comma-separated expressions, each parsed straight into its place at the end of `items`.
ParseStatus expression_list(Parser& p, std::vector<Expr>& items) {
    items.reserve(4);  // growing would move whole trees
    // Needs at least one expression, so callers test for the closing token first. A trailing comma
    // fails, as another expression must follow it.
    KORVEL_TRY(parse_expression_into(p, items.emplace_back()));
    while (p.eat(K::Comma)) KORVEL_TRY(parse_expression_into(p, items.emplace_back()));
    return {};
}

// Moves a rule's result into `out`.
ParseStatus assign(Expr& out, ParseResult<Expr>&& r) {
    // Lets rules that return a whole Expr be used where the caller wants a status and a filled
    // destination.
    if (!r) return err(std::move(r).error());
    out = std::move(*r);
    return {};
}

// The cursor must be at `(` and `name` must not be empty, since its first and last parts give the
// name's span.
ParseStatus function_call(Parser& p, std::vector<Identifier>&& name, Expr& out) {
    p.advance();  // (
    // The call is built inside `out`, and `call` refers into it. Nothing may replace out.node
    // until the arguments are read.
    auto& call = out.node.emplace<FunctionCall>();
    call.name = std::move(name);
    call.name_span = Span{call.name.front().span.start, call.name.back().span.end};
    call.distinct = p.eat(K::Distinct).has_value();
    if (p.at(K::RParen)) {
        // no arguments
    } else if (p.at(K::Star) && p.at(K::RParen, 1)) {
        // A lone `*`, as in `count(*)`, becomes a single Star argument without going through the
        // expression rules.
        call.args.emplace_back(p.advance(), Star{});
    } else {
        KORVEL_TRY(expression_list(p, call.args));
    }
    auto close = KORVEL_TRY(p.expect_in_context(K::RParen, "function call arguments"));
    out.span = Span{call.name_span.start, close.span.end};
    return {};
}

// The word itself is already consumed; `start` is its offset, so the span covers it too.
ParseResult<Expr> reduce_form(Parser& p, uint64_t start) {
    static constexpr std::string_view kContext = "reduce(acc = init, x IN list | expr)";
    KORVEL_TRY(p.expect(K::LParen));
    Reduce r;
    KORVEL_TRY(parse_identifier_into(p, r.accumulator));
    KORVEL_TRY(p.expect(K::Eq));
    // The comma and later the `|` are not infix operators, so each inner expression stops there by
    // itself.
    KORVEL_TRY(parse_expression_box(p, r.init));
    KORVEL_TRY(p.expect_in_context(K::Comma, kContext));
    KORVEL_TRY(parse_identifier_into(p, r.variable));
    KORVEL_TRY(p.expect(K::In));
    KORVEL_TRY(parse_expression_box(p, r.list));
    KORVEL_TRY(p.expect_in_context(K::Pipe, kContext));
    KORVEL_TRY(parse_expression_box(p, r.body));
    auto close = KORVEL_TRY(p.expect_in_context(K::RParen, kContext));
    r.span = Span{start, close.span.end};
    // Copied out first, so that reading the span does not depend on when r is moved from.
    Span s = r.span;
    return Expr(s, std::move(r));
}

// A name, a dotted name, a call or one of the special forms that start with a name.
ParseStatus identifier_form(Parser& p, Expr& out) {
    Identifier first;
    KORVEL_TRY(parse_identifier_into(p, first));
    // Must come before the brace test below, which would report `exists { ... }` as a map
    // projection.
    if (equals_ignore_case(first.name, "exists")) {
        if (p.at(K::LParen)) return assign(out, parse_exists_pattern(p, first));
        if (p.at(K::LBrace)) return assign(out, parse_exists_subquery(p, first));
    }
    // No expression continues with `{`: these two forms of other dialects are named, not
    // reported as a stray brace.
    if (p.at(K::LBrace)) {
        // From the start of the name through the brace.
        const Span at{first.span.start, p.cursor_span().end};
        // Tested before the general case, so that `count {` gets its own advice.
        if (equals_ignore_case(first.name, "count")) {
            return err(Diagnostic(DiagnosticCode::UnsupportedFeature,
                                  "`COUNT { ... }` subqueries are not supported: count the rows of a "
                                  "MATCH with count() instead",
                                  at));
        }
        return err(Diagnostic(DiagnosticCode::UnsupportedFeature,
                              "map projection `" + first.name + "{...}` is not supported: return " + first.name +
                                  ".key AS key for each property, or properties(" + first.name + ")",
                              at));
    }
    if (!p.at(K::Dot) && !p.at(K::LParen)) {
        Span s = first.span;
        become(out, s, Variable{std::move(first)});
        return {};
    }
    std::vector<Identifier> parts;
    parts.push_back(std::move(first));
    while (p.eat(K::Dot)) KORVEL_TRY(parse_identifier_into(p, parts.emplace_back()));
    // Special forms have a single name; a dotted name such as `a.any(...)` is an ordinary call.
    if (parts.size() == 1) {
        const std::string& w = parts[0].name;
        uint64_t start = parts[0].span.start;
        static const std::pair<std::string_view, QuantifierKind> kQuantifiers[] = {
            {"all", QuantifierKind::All},
            {"any", QuantifierKind::Any},
            {"none", QuantifierKind::None},
            {"single", QuantifierKind::Single},
        };
        for (const auto& [word, kind] : kQuantifiers) {
            // The word alone is not enough: `any(x IN xs WHERE ...)` is a quantifier, while
            // `any(xs)` stays a function call.
            if (equals_ignore_case(w, word) && p.at_quantifier_head()) {
                return assign(out, parse_list_quantifier(p, kind, start));
            }
        }
        // Position 0 is the `(`, so these tests want `(`, a name and `=`. Without them `reduce(a,
        // b)` is an ordinary call; with them the choice is final, since the cursor cannot go back.
        auto k1 = p.peek(1);
        if (equals_ignore_case(w, "reduce") && p.at(K::LParen) && k1 && is_identifier(*k1) &&
            p.at(K::Eq, 2)) {
            return assign(out, reduce_form(p, start));
        }
    }
    if (p.at(K::LParen)) return function_call(p, std::move(parts), out);
    become(out, parts[0].span, Variable{parts[0]});
    for (size_t i = 1; i < parts.size(); ++i) {
        Span s{parts[0].span.start, parts[i].span.end};
        become(out, s, PropertyAccess{box(std::move(out)), std::move(parts[i]), s});
    }
    return {};
}

// Looks at up to three tokens after the `(` and consumes nothing. Positions past the end hold no
// kind and compare unequal, so short input gives false.
bool pattern_follows_paren(const Parser& p) {
    auto t1 = p.peek(1), t2 = p.peek(2), t3 = p.peek(3);
    auto arrow = [](std::optional<TokenKind> k) {
        return k && (*k == K::Minus || *k == K::LeftArrow);
    };
    if (t1 == K::Colon) return true;
    // Matches `(n:A` and `(n {`, so a label test written directly inside parentheses is read as a
    // node pattern.
    if (t1 && is_identifier(*t1) && (t2 == K::Colon || t2 == K::LBrace)) return true;
    // `(n)-[:R]->(m)` is told from a parenthesised variable by the `-` or `<-` after the closing
    // parenthesis.
    if (t1 && is_identifier(*t1) && t2 == K::RParen && arrow(t3)) return true;
    return t1 == K::RParen && arrow(t2);
}

// The name at the cursor stands alone as a variable: no call, special form or dotted call
// name follows (`a.b` without a call is the variable and a property access).
bool plain_variable_follows(const Parser& p) {
    // `i` ends just past the dotted name. For `a.b.c(` it goes 1, 3, 5 and finds the `(`, so the
    // answer is no; for `a.b + 1` it stops at 3 and the answer is yes.
    size_t i = 1;
    while (p.at(K::Dot, i)) {
        auto k = p.peek(i + 1);
        // A dot without a name after it leaves `i` on the dot. The first name is then taken as a
        // variable, and postfix_loop reports the bad key.
        if (!k || !is_identifier(*k)) break;
        i += 2;
    }
    return !p.at(K::LParen, i) && !p.at(K::LBrace, 1);
}

// The common case consumes only the first name; any `.key` after it is left to postfix_loop. The
// token must exist, which operand() has checked.
ParseStatus identifier_led(Parser& p, Expr& out) {
    if (!plain_variable_follows(p)) return identifier_form(p, out);
    Token tok = *p.next_token();
    become(out, tok.span,
           Variable{Identifier{std::string(tok.view()), tok.span,
                               tok.kind == K::BacktickIdentifier}});
    return {};
}

// In the pattern case the `(` is not consumed, because it belongs to the first node of the chain.
ParseStatus parenthesis(Parser& p, Expr& out) {
    if (pattern_follows_paren(p)) {
        Box<PatternChain> chain(PatternChain{});
        KORVEL_TRY(parse_pattern_chain(p, *chain));
        Span s = chain->span;
        become(out, s, PatternPredicate{std::move(chain)});
        return {};
    }
    p.advance();
    // Grouping leaves no node and no wider span: `out` is simply the inner expression, and the
    // tree's shape keeps the grouping.
    KORVEL_TRY(parse_expression_into(p, out));
    KORVEL_TRY(p.expect(K::RParen));
    return {};
}

// The tokens after `[` choose the form: `(` a pattern comprehension, a name and IN a list
// comprehension, anything else a list literal. So `[x IN xs]` is a comprehension, not a list
// holding one IN test.
ParseStatus brackets(Parser& p, Expr& out) {
    uint64_t start = p.advance().start;
    if (p.at(K::LParen)) {
        PatternComprehension pc;
        pc.pattern = Box<PatternChain>(PatternChain{});
        KORVEL_TRY(parse_pattern_chain(p, *pc.pattern));
        if (p.eat(K::Where)) KORVEL_TRY(parse_expression_box(p, pc.where));
        // Here the projection is required; in the list comprehension below both WHERE and the
        // projection may be left out and then stay unset.
        KORVEL_TRY(p.expect(K::Pipe));
        KORVEL_TRY(parse_expression_box(p, pc.projection));
        auto close = KORVEL_TRY(p.expect(K::RBracket));
        pc.span = Span{start, close.span.end};
        Span s = pc.span;
        become(out, s, std::move(pc));
        return {};
    }
    auto k0 = p.peek();
    if (k0 && is_identifier(*k0) && p.at(K::In, 1)) {
        ListComprehension lc;
        KORVEL_TRY(parse_identifier_into(p, lc.variable));
        KORVEL_TRY(p.expect(K::In));
        KORVEL_TRY(parse_expression_box(p, lc.list));
        if (p.eat(K::Where)) KORVEL_TRY(parse_expression_box(p, lc.where));
        if (p.eat(K::Pipe)) KORVEL_TRY(parse_expression_box(p, lc.projection));
        auto close = KORVEL_TRY(p.expect(K::RBracket));
        lc.span = Span{start, close.span.end};
        Span s = lc.span;
        become(out, s, std::move(lc));
        return {};
    }
    // Built in place like a function call's arguments; `[]` leaves the items empty.
    auto& list = out.node.emplace<ListLiteral>();
    if (!p.at(K::RBracket)) KORVEL_TRY(expression_list(p, list.items));
    auto close = KORVEL_TRY(p.expect_in_context(K::RBracket, "list literal"));
    out.span = Span{start, close.span.end};
    return {};
}

ParseResult<Expr> case_expression(Parser& p) {
    // The token is kept as a copy for the start of the span and for the error about missing
    // branches.
    Token case_tok = *p.next_token();
    Case c;
    // An expression before the first WHEN is the operand, as in `CASE x WHEN 1 THEN ...`; `CASE
    // WHEN ...` leaves it unset.
    if (!p.at(K::When)) KORVEL_TRY(parse_expression_box(p, c.operand));
    while (p.eat(K::When)) {
        CaseBranch b;
        KORVEL_TRY(parse_expression_box(p, b.when));
        KORVEL_TRY(p.expect(K::Then));
        KORVEL_TRY(parse_expression_box(p, b.then));
        // The branch's span runs from the condition to the result and leaves out the WHEN keyword.
        b.span = Span{b.when->span.start, b.then->span.end};
        c.branches.push_back(std::move(b));
    }
    // Reached by input such as `CASE x END`. A bare `CASE END` has failed earlier, when END was
    // read as the operand.
    if (c.branches.empty()) {
        return err(unexpected(case_tok, "CASE must have at least one WHEN branch"));
    }
    if (p.eat(K::Else)) KORVEL_TRY(parse_expression_box(p, c.else_expr));
    auto end = KORVEL_TRY(p.expect_in_context(K::End, "CASE expression"));
    return Expr(Span{case_tok.span.start, end.span.end}, std::move(c));
}

// ALL is a keyword token, so it does not come through the identifier rules. Unlike `any`, it has
// no function call to fall back on: without a quantifier body it is an error.
ParseResult<Expr> all_keyword(Parser& p) {
    const Token& all = *p.peek_token();
    if (!p.at(K::LParen, 1)) return err(expected_expression_error(all));
    // ALL is consumed before the next test because at_quantifier_head and parse_list_quantifier
    // both expect the cursor at `(`.
    Token tok = *p.next_token();
    if (!p.at_quantifier_head()) {
        return err(unexpected(tok, "ALL is only valid here as a list quantifier, e.g. "
                                   "`all(x IN list WHERE ...)`"));
    }
    return parse_list_quantifier(p, QuantifierKind::All, tok.span.start);
}

ParseStatus operand(Parser& p, Expr& out) {
    const Token* t = p.peek_token();
    if (!t) {
        return err(Diagnostic(DiagnosticCode::UnexpectedEof, "expected expression", p.eof_span()));
    }
    switch (t->kind) {
        // The order in which advance() and the read through `t` run does not matter: advancing
        // moves only the position, and `t` still points at the same token. Texts are copied into
        // strings because the tree outlives the tokens.
        case K::Integer: become(out, p.advance(), Literal{t->integer()}); return {};
        case K::Float: become(out, p.advance(), Literal{t->number()}); return {};
        case K::String: become(out, p.advance(), Literal{std::string(t->view())}); return {};
        case K::True: become(out, p.advance(), Literal{true}); return {};
        case K::False: become(out, p.advance(), Literal{false}); return {};
        case K::Null: become(out, p.advance(), Literal{std::monostate{}}); return {};
        case K::Parameter: become(out, p.advance(), Parameter{std::string(t->view())}); return {};
        case K::Identifier:
        case K::BacktickIdentifier: return identifier_led(p, out);
        case K::All: return assign(out, all_keyword(p));
        case K::Case: return assign(out, case_expression(p));
        // A star counts as an operand only where an operand is due; after one,
        // parse_expression_level takes it as multiplication.
        case K::Star: become(out, p.advance(), Star{}); return {};
        case K::LParen: return parenthesis(p, out);
        case K::LBracket: return brackets(p, out);
        case K::LBrace: {
            auto map = KORVEL_TRY(parse_map_literal(p));
            Span s = map.span;
            become(out, s, std::move(map));
            return {};
        }
        // Nothing is consumed, so the error lies on the token that cannot start an expression.
        default: return err(expected_expression_error(*t));
    }
}

}  // namespace

ParseResult<Expr> parse_expression(Parser& p) {
    Expr e;
    KORVEL_TRY(parse_expression_into(p, e));
    return e;
}

// Level 0 is below every operator's level, so the expression runs until a token that is not an
// infix operator.
ParseStatus parse_expression_into(Parser& p, Expr& out) { return guarded_level(p, 0, out); }

ParseStatus parse_expression_box(Parser& p, Box<Expr>& out) {
    // The box is filled before parsing so the rule can build in place. After a failure it is set
    // but holds an unfinished tree, so test the status and not the box.
    out = Box<Expr>(Expr());
    return parse_expression_into(p, *out);
}

namespace {

ParseStatus prefix_or_operand(Parser& p, Expr& out) {
    // Postfix operators are read inside the operand, so they bind tighter than a prefix: `-a.b`
    // negates the property.
    if (!p.at(K::Minus) && !p.at(K::Not)) return parse_postfix_expression(p, out);
    bool negate = p.at(K::Minus);
    uint64_t start = p.advance().start;
    Box<Expr> inner(Expr{});
    // Minus reads its operand at 13, so `-a ^ b` is `-(a ^ b)` but `-a * b` is `(-a) * b`. NOT
    // reads at 7, so `NOT a = b AND c` is `(NOT (a = b)) AND c`. Each prefix costs one depth
    // level: an outermost expression uses one itself, which leaves room for 127 in a row.
    KORVEL_TRY(guarded_level(p, negate ? 13 : 7, *inner));
    Span s{start, inner->span.end};
    become(out, s, Unary{negate ? UnaryOp::Negate : UnaryOp::Not, std::move(inner)});
    return {};
}

}  // namespace

// `out` is the left operand and grows with each operator taken. In `1 + 2 * 3` the plus reads its
// right side at 10, where the star (11) is taken first; in `2 * 3 + 1` the right side is read at
// 12, so the plus (9) ends it.
ParseStatus parse_expression_level(Parser& p, uint8_t min_level, Expr& out) {
    KORVEL_TRY(prefix_or_operand(p, out));
    while (const Token* t = p.peek_token()) {
        auto op = infix_of(t->kind);
        // The refused token is not consumed; an outer call with a lower minimum may still take it.
        if (!op || op->level < min_level) break;
        TokenKind tok_kind = t->kind;
        p.advance();
        // IS has no right operand, only an optional NOT and then NULL. The loop goes on
        // afterwards, so `a IS NULL AND b` works.
        if (tok_kind == K::Is) {
            bool negated = p.eat(K::Not).has_value();
            auto null_tok = KORVEL_TRY(p.expect(K::Null));
            Span s{out.span.start, null_tok.span.end};
            become(out, s, IsNull{box(std::move(out)), negated});
            continue;
        }
        // STARTS and ENDS are two-word operators; the WITH is consumed before the right operand is
        // read.
        if (tok_kind == K::Starts || tok_kind == K::Ends) KORVEL_TRY(p.expect(K::With));
        Box<Expr> right(Expr{});
        // The right operand's depth is released on return, so `a + b + c + ...` stays at one extra
        // level however long it is.
        KORVEL_TRY(guarded_level(p, op->right_level, *right));
        // Taken while `out` still holds the left operand; the cases below move it into the new
        // node.
        Span s = cover(out, *right);
        switch (tok_kind) {
            case K::In: become(out, s, In{box(std::move(out)), std::move(right)}); break;
            case K::Starts:
            case K::Ends:
            case K::Contains: {
                auto sp = tok_kind == K::Starts ? StringPredicateOp::StartsWith
                          : tok_kind == K::Ends ? StringPredicateOp::EndsWith
                                                : StringPredicateOp::Contains;
                become(out, s, StringPredicate{sp, box(std::move(out)), std::move(right)});
                break;
            }
            default:
                become(out, s, BinaryOp{binary_of(tok_kind), box(std::move(out)), std::move(right)});
        }
    }
    return {};
}

// Reads no infix operators and charges no depth itself; nested expressions inside the operand or
// brackets charge their own.
ParseStatus parse_postfix_expression(Parser& p, Expr& out) {
    KORVEL_TRY(operand(p, out));
    return postfix_loop(p, out);
}

// The outer parentheses belong to the word, as in `exists((n)-[:R]->(m))`. The result is the same
// node as for a bare pattern, with a span that starts at the word.
ParseResult<Expr> parse_exists_pattern(Parser& p, const Identifier& exists_word) {
    KORVEL_TRY(p.expect(K::LParen));
    Box<PatternChain> chain(PatternChain{});
    KORVEL_TRY(parse_pattern_chain(p, *chain));
    auto close = KORVEL_TRY(p.expect(K::RParen));
    return Expr(Span{exists_word.span.start, close.span.end}, PatternPredicate{std::move(chain)});
}

ParseResult<Expr> parse_exists_subquery(Parser& p, const Identifier& exists_word) {
    KORVEL_TRY(p.expect(K::LBrace));
    MatchClause body;
    if (p.at(K::Match)) {
        KORVEL_TRY(parse_match_clause(p, false, body));
    } else {
        // The short form, without MATCH, is stored as a MatchClause too, so both forms give one
        // kind of body.
        uint64_t start = p.cursor_start();
        KORVEL_TRY(comma_list_into(p, body.patterns, parse_path_pattern));
        if (p.eat(K::Where)) KORVEL_TRY(parse_expression_box(p, body.where));
        // Without a WHERE the body ends with its last pattern, which requires the list to hold at
        // least one.
        uint64_t end = body.where ? body.where->span.end : body.patterns.back().span.end;
        body.span = Span{start, end};
    }
    auto close = KORVEL_TRY(p.expect(K::RBrace));
    return Expr(Span{exists_word.span.start, close.span.end}, ExistsSubquery{std::move(body)});
}

// The caller has consumed the quantifier's word and passes its offset as `start`; the cursor must
// be at `(`.
ParseResult<Expr> parse_list_quantifier(Parser& p, QuantifierKind kind, uint64_t start) {
    KORVEL_TRY(p.expect(K::LParen));
    Quantifier q;
    q.kind = kind;
    KORVEL_TRY(parse_identifier_into(p, q.variable));
    KORVEL_TRY(p.expect(K::In));
    KORVEL_TRY(parse_expression_box(p, q.list));
    // The predicate is required: `any(x IN xs)` is recognised as a quantifier by its head and then
    // fails here.
    KORVEL_TRY(p.expect_in_context(K::Where, "list quantifier requires a WHERE predicate"));
    KORVEL_TRY(parse_expression_box(p, q.predicate));
    auto close = KORVEL_TRY(p.expect_in_context(K::RParen, "list quantifier"));
    q.span = Span{start, close.span.end};
    Span s = q.span;
    return Expr(s, std::move(q));
}

}  // namespace korvel::cypher::parser
