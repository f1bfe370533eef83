// Patterns: MATCH bodies, path patterns with their shortest-path wrappers, node and
// relationship patterns, ranges, label expressions and map literals.
#include "query/parser/grammar.h"

namespace korvel::cypher::parser {

namespace {

using K = TokenKind;

// A name or a reserved word at the cursor: the variable slot of a node or relationship,
// where a reserved word fails in parse_identifier instead of being skipped.
bool at_variable(const Parser& p) {
    auto k = p.peek();
    return k && (is_identifier(*k) || is_reserved(*k));
}

// Writes a bound as the user types it. A parameter's name is stored without its `$`, so the sign
// is put back here.
std::string bound_text(const RangeBound& b) {
    return b.kind == RangeBound::Kind::Literal ? std::to_string(b.value) : "$" + b.parameter;
}

// Reads one relationship from its opening `-` or `<-` to its closing `-` or `->` and fills `rel`
// in place. The brackets are optional: `-->` is a Minus and then an Arrow, `<--` a LeftArrow and
// then a Minus, and both leave the variable, types, length and properties unset.
ParseStatus parse_relationship(Parser& p, RelationshipPattern& rel) {
    bool left = false;
    uint64_t start = p.cursor_start();
    if (p.eat(K::LeftArrow)) {
        left = true;
    } else {
        KORVEL_TRY(p.expect(K::Minus));
    }
    if (p.eat(K::LBracket)) {
        if (at_variable(p)) KORVEL_TRY(parse_identifier_into(p, rel.variable.emplace()));
        if (p.eat(K::Colon)) {
            KORVEL_TRY(parse_identifier_into(p, rel.types.emplace_back()));
            while (p.eat(K::Pipe)) {
                // The colon after a pipe may be left out: `:A|:B` and `:A|B` give the same two
                // types.
                p.eat(K::Colon);
                KORVEL_TRY(parse_identifier_into(p, rel.types.emplace_back()));
            }
        }
        if (p.at(K::Star)) {
            Span star = p.advance();
            auto lower = KORVEL_TRY(parse_range_bound(p));
            // The dots are remembered apart from the bounds because `*3` and `*3..` have the same
            // lower bound and no upper one, yet mean different ranges.
            bool dotdot = p.eat(K::DotDot).has_value();
            std::optional<RangeBound> upper;
            if (dotdot) upper = KORVEL_TRY(parse_range_bound(p));
            VariableLength len;
            // A missing lower bound counts as 1. So `*` gives 1 to unbounded, `*3` gives 3 to 3,
            // `*3..` gives 3 to unbounded and `*..5` gives 1 to 5.
            len.min = lower ? *lower : RangeBound::literal(1);
            if (dotdot) {
                len.max = upper ? *upper : RangeBound::literal(kUnboundedLength);
            } else {
                len.max = lower ? *lower : RangeBound::literal(kUnboundedLength);
            }
            // Only two literals can be compared here, since a parameter has no value yet while
            // parsing. The defaults take part too: `*..0` becomes 1 to 0 and is refused, while
            // `*0` is 0 to 0 and passes.
            if (len.min.kind == RangeBound::Kind::Literal &&
                len.max.kind == RangeBound::Kind::Literal && len.max.value < len.min.value) {
                return err(Diagnostic(DiagnosticCode::InvalidNumber,
                                      "invalid variable-length range *" + bound_text(len.min) +
                                          ".." + bound_text(len.max),
                                      star));
            }
            rel.length = std::move(len);
        }
        // Properties are read after the range, so a parameter directly behind `*` or `..` has
        // already been taken as a bound and is not seen here.
        rel.properties = KORVEL_TRY(parse_pattern_properties(p));
        KORVEL_TRY(p.expect_in_context(K::RBracket, "relationship pattern"));
    }
    if (p.at(K::Arrow)) {
        // The arrow is consumed before the direction check so that the error span can reach from
        // the opening `<-` to the end of the `->`.
        Token arrow = *p.next_token();
        if (left) {
            return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                                  "relationship cannot be both `<-` and `->`",
                                  Span{start, arrow.span.end}));
        }
        rel.direction = Direction::Right;
        rel.span = Span{start, arrow.span.end};
    } else {
        auto dash = KORVEL_TRY(p.expect(K::Minus));
        rel.direction = left ? Direction::Left : Direction::Undirected;
        rel.span = Span{start, dash.span.end};
    }
    return {};
}

}  // namespace

// The cursor must stand at MATCH. A leading OPTIONAL has to be consumed before the call and is
// passed in as `optional`, so the span starts at MATCH.
ParseStatus parse_match_clause(Parser& p, bool optional, MatchClause& m) {
    m.optional = optional;
    uint64_t start = p.cursor_start();
    KORVEL_TRY(p.expect(K::Match));
    KORVEL_TRY(comma_list_into(p, m.patterns, parse_path_pattern));
    if (p.eat(K::Where)) KORVEL_TRY(parse_expression_box(p, m.where));
    // Without a WHERE the span ends at the last pattern; `back()` relies on comma_list_into
    // leaving at least one pattern when it succeeds.
    m.span = Span{start, m.where ? m.where->span.end : m.patterns.back().span.end};
    return {};
}

ParseStatus parse_path_pattern(Parser& p, PathPattern& path) {
    uint64_t start = p.cursor_start();
    auto k0 = p.peek();
    // Two tokens are looked at before anything is consumed: only a name followed by `=` is a path
    // variable, as in `p = (a)-->(b)`.
    if (k0 && is_identifier(*k0) && p.at(K::Eq, 1)) {
        KORVEL_TRY(parse_identifier_into(p, path.path_variable.emplace()));
        p.advance();  // =
    }
    if (p.at_word("allshortestpaths")) {
        p.advance();
        KORVEL_TRY(p.expect(K::LParen));
        path.kind = PathKind::AllShortestPaths;
    } else if (p.at_word("shortestpath")) {
        p.advance();
        KORVEL_TRY(p.expect(K::LParen));
        path.kind = PathKind::ShortestPath;
    }
    KORVEL_TRY(parse_pattern_chain(p, path.chain));
    // Only a shortest-path wrapper opened a parenthesis of its own; the parentheses of the nodes
    // are closed by parse_node_pattern.
    if (path.kind != PathKind::Plain) KORVEL_TRY(p.expect(K::RParen));
    path.span = Span{start, path.chain.span.end};
    return {};
}

// Reads a node and then pairs of relationship and node: `(a)-->(b)<--(c)` has `a` as its start and
// two hops. Once a relationship has been read a node must follow, so a chain that parsed never
// ends in a relationship.
ParseStatus parse_pattern_chain(Parser& p, PatternChain& chain) {
    KORVEL_TRY(parse_node_pattern(p, chain.start));
    while (p.at(K::Minus) || p.at(K::LeftArrow)) {
        // The hop is added first and filled in place. The reference stays valid because `hops`
        // does not grow again until the next round.
        PatternHop& hop = chain.hops.emplace_back();
        KORVEL_TRY(parse_relationship(p, hop.relationship));
        KORVEL_TRY(parse_node_pattern(p, hop.node));
    }
    uint64_t end = chain.hops.empty() ? chain.start.span.end : chain.hops.back().node.span.end;
    chain.span = Span{chain.start.span.start, end};
    return {};
}

// Variable, labels and properties are each optional but must come in this order; `()` is a valid
// node.
ParseStatus parse_node_pattern(Parser& p, NodePattern& node) {
    auto open = KORVEL_TRY(p.expect(K::LParen));
    if (at_variable(p)) KORVEL_TRY(parse_identifier_into(p, node.variable.emplace()));
    node.labels = KORVEL_TRY(parse_label_expression(p, true));
    node.properties = KORVEL_TRY(parse_pattern_properties(p));
    auto close = KORVEL_TRY(p.expect_in_context(K::RParen, "node pattern"));
    node.span = Span{open.span.start, close.span.end};
    return {};
}

// Has three outcomes: a bound, an error, or an empty optional with nothing consumed. The caller
// picks the default for an empty one, since it differs between the lower and the upper end.
ParseResult<std::optional<RangeBound>> parse_range_bound(Parser& p) {
    if (p.at(K::Integer)) {
        Token t = *p.next_token();
        int64_t v = t.integer() < 0 ? 0 : t.integer();
        // Storing only the low 32 bits would turn `*4294967296` into `*0`; refuse instead.
        if (v > static_cast<int64_t>(kUnboundedLength)) {
            return err(Diagnostic(DiagnosticCode::InvalidNumber,
                                  "variable-length bound " + std::to_string(v) +
                                      " does not fit in u32",
                                  t.span));
        }
        return std::optional<RangeBound>(RangeBound::literal(static_cast<uint32_t>(v)));
    }
    if (p.at(K::Parameter)) {
        Token t = *p.next_token();
        return std::optional<RangeBound>(
            RangeBound::param(std::string(t.view())));
    }
    return std::optional<RangeBound>();
}

// Without a parameter or a `{` at the cursor this returns an empty optional and consumes nothing,
// so callers can try it at any place where properties may stand.
ParseResult<std::optional<PatternProperties>> parse_pattern_properties(Parser& p) {
    if (p.at(K::Parameter)) {
        Token t = *p.next_token();
        return std::optional<PatternProperties>(
            PropertiesParameter{std::string(t.view()), t.span});
    }
    if (p.at(K::LBrace)) {
        return std::optional<PatternProperties>(KORVEL_TRY(parse_map_literal(p)));
    }
    return std::optional<PatternProperties>();
}

// `{}` is an empty map. Entries keep their written order and repeated keys are not merged. After a
// comma another entry is required, so `{a: 1,}` fails on the missing key.
ParseResult<MapLiteral> parse_map_literal(Parser& p) {
    MapLiteral map;
    auto open = KORVEL_TRY(p.expect(K::LBrace));
    if (!p.at(K::RBrace)) {
        map.entries.push_back(KORVEL_TRY(parse_map_entry(p)));
        while (p.eat(K::Comma)) map.entries.push_back(KORVEL_TRY(parse_map_entry(p)));
    }
    auto close = KORVEL_TRY(p.expect_in_context(K::RBrace, "map literal"));
    map.span = Span{open.span.start, close.span.end};
    return map;
}

ParseResult<MapEntry> parse_map_entry(Parser& p) {
    MapEntry entry;
    KORVEL_TRY(parse_identifier_into(p, entry.key));
    KORVEL_TRY(p.expect(K::Colon));
    KORVEL_TRY(parse_expression_box(p, entry.value));
    return entry;
}

// Reads `:A:B` as all-of and `:A|B` as any-of. Without a leading colon the result is empty and
// nothing is consumed. With `allow_any_of` false a `|` ends the list and is left for the caller.
ParseResult<LabelExpression> parse_label_expression(Parser& p, bool allow_any_of) {
    LabelExpression labels;
    if (!p.eat(K::Colon)) return labels;
    KORVEL_TRY(parse_identifier_into(p, labels.names.emplace_back()));
    enum class Sep { None, Colon, Pipe } sep = Sep::None;
    while (true) {
        if (allow_any_of && p.at(K::Pipe)) {
            // The first separator settles the kind for the whole list, so `:A:B|C` fails at the
            // `|`. The separator is not consumed yet, which lets cursor_span point at it.
            if (sep == Sep::Colon) {
                return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                                      "cannot mix ':' (all-of) and '|' (any-of) label separators",
                                      p.cursor_span()));
            }
            sep = Sep::Pipe;
        } else if (p.at(K::Colon)) {
            if (sep == Sep::Pipe) {
                return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                                      "cannot mix '|' (any-of) and ':' (all-of) label separators",
                                      p.cursor_span()));
            }
            sep = Sep::Colon;
        } else {
            break;
        }
        p.advance();
        KORVEL_TRY(parse_identifier_into(p, labels.names.emplace_back()));
    }
    // A single name has no separator and so counts as all-of.
    labels.any_of = sep == Sep::Pipe;
    return labels;
}

}  // namespace korvel::cypher::parser
