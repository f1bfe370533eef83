// Schema statements. Their words (SHOW, DROP, INDEX, VECTOR, METRIC, ...) are plain
// identifiers matched by text, never when written in backticks.
#include <string>

#include "query/parser/grammar.h"

namespace korvel::cypher::parser {

namespace {

using K = TokenKind;

// Folds ASCII letters only: `COSINE` becomes `cosine`, while the bytes of multi-byte UTF-8
// characters fall outside `A`..`Z` and pass unchanged. The result does not depend on the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// "{prefix}, found end of input" (UnexpectedEof) at the end; otherwise the token is consumed
// and, unless `accept` takes it, fails "{prefix}, found `{kind}`".
template <class T, class F>
ParseResult<T> consume_typed(Parser& p, const std::string& prefix, F&& accept) {
    // At the end there is no token to dereference or point at, so this test must come before
    // `next_token`, and the error takes the end-of-input span.
    if (p.at_end()) {
        return err(Diagnostic(DiagnosticCode::UnexpectedEof, prefix + ", found end of input",
                              p.eof_span()));
    }
    Token t = *p.next_token();
    // `accept` has three answers: a value, an error of its own (a number out of range, say), or
    // nullopt for a token it does not take. Only nullopt leads to the generic message below, which
    // names the token's kind and not its text.
    std::optional<ParseResult<T>> r = accept(t);
    if (r) return std::move(*r);
    return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                          prefix + ", found `" + token_kind_name(t.kind) + "`", t.span));
}

// Adds a hint to a failed parse and passes a success through untouched. The diagnostic keeps its
// code, message and span; only the note is replaced.
ParseResult<Identifier> with_note(ParseResult<Identifier> r, const char* note) {
    if (!r) {
        Diagnostic d = std::move(r).error();
        d.note = note;
        return err(std::move(d));
    }
    return r;
}

// `CREATE {word} INDEX name [IF NOT EXISTS] ON :Label(`, shared by the vector and fulltext forms.
struct IndexHead {
    // Offset of CREATE, kept so that the caller can build a span over the whole statement once it
    // has read the rest.
    uint64_t start = 0;
    Identifier name;
    bool if_not_exists = false;
    Identifier label;
};

// Leaves the cursor just after `(`, so the caller reads the properties and the closing `)` itself.
// For `CREATE VECTOR INDEX v ON :Doc(embedding)` it returns name `v` and label `Doc`, with
// `embedding` as the next token.
ParseResult<IndexHead> parse_index_head(Parser& p, const char* word, const char* target_context) {
    IndexHead h;
    h.start = KORVEL_TRY(p.expect(K::Create)).span.start;
    KORVEL_TRY(p.expect_word(word));
    KORVEL_TRY(p.expect_word("INDEX"));
    h.name = KORVEL_TRY(parse_identifier(p));
    h.if_not_exists = KORVEL_TRY(parse_if_not_exists(p));
    KORVEL_TRY(p.expect_in_context(K::On, target_context));
    KORVEL_TRY(p.expect(K::Colon));
    h.label = KORVEL_TRY(parse_identifier(p));
    KORVEL_TRY(p.expect(K::LParen));
    return h;
}

}  // namespace

ParseResult<Show> parse_show(Parser& p) {
    Span show = KORVEL_TRY(p.expect_word("SHOW"));
    Show s;
    // The noun is only looked at here; the `advance` at the end consumes it and supplies the end
    // of the span. Singular and plural mean the same.
    if (p.at_word("index") || p.at_word("indexes")) {
        s.indexes = true;
    } else if (p.at_word("constraint") || p.at_word("constraints")) {
        s.indexes = false;
    } else {
        // Nothing after SHOW has been consumed, so the cursor still stands on the unexpected
        // token, or at the end of input, where `peek` gives nothing.
        auto k = p.peek();
        std::string found = k ? std::string("`") + token_kind_name(*k) + "`" : "end of input";
        return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                              "expected `CONSTRAINTS` or `INDEXES` after `SHOW`, found " + found,
                              p.cursor_span()));
    }
    s.span = Span{show.start, p.advance().end};
    return s;
}

ParseResult<DropIndex> parse_drop_index(Parser& p) {
    DropIndex d;
    Span drop = KORVEL_TRY(p.expect_word("DROP"));
    if (p.at_word("fulltext")) p.next_token();
    KORVEL_TRY(p.expect_word("INDEX"));
    d.name = KORVEL_TRY(parse_identifier(p));
    d.if_exists = KORVEL_TRY(parse_if_exists(p));
    // IF EXISTS is optional, so the end comes from whichever token was read last: the name in
    // `DROP INDEX a`, EXISTS in `DROP INDEX a IF EXISTS`.
    d.span = Span{drop.start, p.last_consumed_end()};
    return d;
}

// Expects DROP itself, as `parse_drop_index` does, so the choice between the two must be made
// before DROP is consumed.
ParseResult<DropVectorIndex> parse_drop_vector_index(Parser& p) {
    DropVectorIndex d;
    Span drop = KORVEL_TRY(p.expect_word("DROP"));
    KORVEL_TRY(p.expect_word("VECTOR"));
    KORVEL_TRY(p.expect_word("INDEX"));
    d.name = KORVEL_TRY(parse_identifier(p));
    d.if_exists = KORVEL_TRY(parse_if_exists(p));
    d.span = Span{drop.start, p.last_consumed_end()};
    return d;
}

// Without IF nothing is consumed and the answer is false. Once IF is read the parse is committed:
// a missing EXISTS is an error, not false.
ParseResult<bool> parse_if_exists(Parser& p) {
    if (!p.at_word("if")) return false;
    p.advance();
    KORVEL_TRY(p.expect_word("EXISTS"));
    return true;
}

ParseResult<bool> parse_if_not_exists(Parser& p) {
    if (!p.at_word("if")) return false;
    p.advance();
    // NOT is a keyword with its own token kind, so it is expected by kind, while IF and EXISTS are
    // plain identifiers matched by text.
    KORVEL_TRY(p.expect_in_context(K::Not, "`IF NOT EXISTS`"));
    KORVEL_TRY(p.expect_word("EXISTS"));
    return true;
}

// Reads its parts in a fixed order: head, property, METRIC, DIMENSION, then the optional WITH
// block. METRIC and DIMENSION must be written, although the record has initial values for both.
ParseResult<CreateVectorIndex> parse_create_vector_index(Parser& p) {
    CreateVectorIndex c;
    auto head = KORVEL_TRY(parse_index_head(p, "VECTOR", "vector-index target"));
    uint64_t start = head.start;
    c.name = std::move(head.name);
    c.if_not_exists = head.if_not_exists;
    c.label = std::move(head.label);
    c.property = KORVEL_TRY(
        with_note(parse_identifier(p), "vector-index property goes in parentheses"));
    KORVEL_TRY(p.expect(K::RParen));
    KORVEL_TRY(p.expect_word("METRIC"));
    c.metric = KORVEL_TRY(parse_vector_metric(p));
    KORVEL_TRY(p.expect_word("DIMENSION"));
    c.dimension = KORVEL_TRY(parse_vector_dimension(p));
    c.options = KORVEL_TRY(parse_vector_index_options(p));
    c.span = Span{start, p.last_consumed_end()};
    // This rule needs both the metric and the options, so it waits until everything is read, and
    // its error spans the whole statement. `METRIC dot DIMENSION 8 WITH {quantization: int8}`
    // fails here; with `cosine` it passes.
    if (c.options.quantization == Quantization::Int8 && c.metric != Metric::Cosine) {
        return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                              "int8 quantization requires METRIC cosine", c.span));
    }
    return c;
}

ParseResult<Metric> parse_vector_metric(Parser& p) {
    static const std::string kPrefix = "expected a metric (cosine, dot, or euclidean)";
    return consume_typed<Metric>(p, kPrefix, [](const Token& t) -> std::optional<ParseResult<Metric>> {
        // A backticked word has another kind and is refused. An unknown plain word also ends in
        // nullopt, so `METRIC foo` reports an `identifier` as found.
        if (t.kind != K::Identifier) return std::nullopt;
        std::string m = lower(t.text());
        if (m == "cosine") return ParseResult<Metric>(Metric::Cosine);
        if (m == "dot") return ParseResult<Metric>(Metric::Dot);
        if (m == "euclidean") return ParseResult<Metric>(Metric::Euclidean);
        return std::nullopt;
    });
}

ParseResult<uint32_t> parse_vector_dimension(Parser& p) {
    return consume_typed<uint32_t>(
        p, "expected DIMENSION integer", [](const Token& t) -> std::optional<ParseResult<uint32_t>> {
            if (t.kind != K::Integer) return std::nullopt;
            int64_t v = t.integer();
            // The range test must precede the cast, which would wrap 4294967296 to 0. The largest
            // value that passes is 4294967295; 0 passes too.
            if (v < 0 || v > 4294967295LL) {
                return ParseResult<uint32_t>(err(Diagnostic(
                    DiagnosticCode::InvalidNumber,
                    "DIMENSION must be a non-negative integer that fits in u32, got " +
                        std::to_string(v),
                    t.span)));
            }
            return ParseResult<uint32_t>(static_cast<uint32_t>(v));
        });
}

ParseResult<uint64_t> parse_option_integer(Parser& p, std::string_view name) {
    std::string n(name);
    return consume_typed<uint64_t>(
        p, "expected " + n + " integer",
        [&](const Token& t) -> std::optional<ParseResult<uint64_t>> {
            if (t.kind != K::Integer) return std::nullopt;
            // The sign is tested before the cast, since a negative value would become a huge u64.
            // Zero passes.
            if (t.integer() < 0) {
                return ParseResult<uint64_t>(err(Diagnostic(
                    DiagnosticCode::InvalidNumber,
                    n + " must be a non-negative integer, got " + std::to_string(t.integer()),
                    t.span)));
            }
            return ParseResult<uint64_t>(static_cast<uint64_t>(t.integer()));
        });
}

// Without WITH the initial values stand: three absent options and no quantization. With it, the
// braces must hold at least one option and each comma must be followed by another, so `WITH {}`
// and a trailing comma are errors. A key given twice keeps the later value.
ParseResult<VectorIndexOptions> parse_vector_index_options(Parser& p) {
    VectorIndexOptions o;
    if (!p.eat(K::With)) return o;
    KORVEL_TRY(p.expect(K::LBrace));
    while (true) {
        auto key = KORVEL_TRY(parse_identifier(p));
        KORVEL_TRY(p.expect(K::Colon));
        std::string k = lower(key.name);
        if (k == "r") {
            o.r = KORVEL_TRY(parse_option_integer(p, "r"));
        } else if (k == "l_build") {
            o.l_build = KORVEL_TRY(parse_option_integer(p, "l_build"));
        } else if (k == "alpha") {
            // Integer tokens are taken as well as floats, so `alpha: 1` stores 1.0f.
            o.alpha = KORVEL_TRY(consume_typed<float>(
                p, "expected alpha number",
                [](const Token& t) -> std::optional<ParseResult<float>> {
                    if (t.kind == K::Integer) return ParseResult<float>(float(t.integer()));
                    if (t.kind == K::Float) return ParseResult<float>(float(t.number()));
                    return std::nullopt;
                }));
        } else if (k == "quantization") {
            auto q = KORVEL_TRY(parse_identifier(p));
            std::string v = lower(q.name);
            if (v == "none") {
                o.quantization = Quantization::None;
            } else if (v == "int8") {
                o.quantization = Quantization::Int8;
            } else {
                return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                                      "unknown quantization `" + q.name +
                                          "` (expected none or int8)",
                                      q.span));
            }
        } else {
            return err(Diagnostic(DiagnosticCode::UnexpectedToken,
                                  "unknown vector-index option `" + k +
                                      "` (expected r, l_build, alpha, or quantization)",
                                  key.span));
        }
        if (!p.eat(K::Comma)) break;
    }
    KORVEL_TRY(p.expect(K::RBrace));
    return o;
}

ParseResult<CreateFulltextIndex> parse_create_fulltext_index(Parser& p) {
    CreateFulltextIndex c;
    auto head = KORVEL_TRY(parse_index_head(p, "FULLTEXT", "fulltext-index target"));
    uint64_t start = head.start;
    c.name = std::move(head.name);
    c.if_not_exists = head.if_not_exists;
    c.label = std::move(head.label);
    // Reading the first property outside the loop guarantees a non-empty list. Only this one
    // carries the note about parentheses.
    c.properties.push_back(KORVEL_TRY(
        with_note(parse_identifier(p), "fulltext-index properties go in parentheses")));
    while (p.eat(K::Comma)) c.properties.push_back(KORVEL_TRY(parse_identifier(p)));
    auto close = KORVEL_TRY(p.expect(K::RParen));
    c.span = Span{start, close.span.end};
    return c;
}

ParseResult<std::optional<Identifier>> parse_optional_schema_name(Parser& p) {
    // IF and FOR are plain identifiers too, so without these tests `CREATE INDEX FOR (n:User)`
    // would take `FOR` as the index name. ON needs no test because it has its own token kind.
    if (p.at(K::Identifier) && !p.at_word("if") && !p.at_word("for")) {
        return std::optional<Identifier>(KORVEL_TRY(parse_identifier(p)));
    }
    return std::optional<Identifier>();
}

// Reads `(n:User)` and keeps only `User`; the variable must be present but is dropped.
ParseResult<Identifier> parse_schema_target(Parser& p) {
    KORVEL_TRY(p.expect(K::LParen));
    KORVEL_TRY(parse_identifier(p));
    KORVEL_TRY(p.expect(K::Colon));
    auto label = KORVEL_TRY(parse_identifier(p));
    KORVEL_TRY(p.expect(K::RParen));
    return label;
}

// Reads `n.email` and returns `email`; the name before the dot is consumed and dropped.
ParseResult<Identifier> parse_property_reference(Parser& p) {
    KORVEL_TRY(parse_identifier(p));
    KORVEL_TRY(p.expect(K::Dot));
    return parse_identifier(p);
}

ParseResult<std::vector<Identifier>> parse_constraint_properties(Parser& p) {
    std::vector<Identifier> props;
    if (p.eat(K::LParen)) {
        props.push_back(KORVEL_TRY(parse_property_reference(p)));
        while (p.eat(K::Comma)) props.push_back(KORVEL_TRY(parse_property_reference(p)));
        KORVEL_TRY(p.expect_in_context(K::RParen, "constraint property list"));
    } else {
        // Without parentheses exactly one property is read. In `n.a, n.b IS UNIQUE` the comma is
        // left over, and the caller then fails where it expects IS.
        props.push_back(KORVEL_TRY(parse_property_reference(p)));
    }
    return props;
}

ParseResult<CreateConstraint> parse_create_constraint(Parser& p) {
    CreateConstraint c;
    uint64_t start = KORVEL_TRY(p.expect(K::Create)).span.start;
    KORVEL_TRY(p.expect_word("CONSTRAINT"));
    c.name = KORVEL_TRY(parse_optional_schema_name(p));
    c.if_not_exists = KORVEL_TRY(parse_if_not_exists(p));
    // The opening word decides the later one: `FOR (n:User) REQUIRE ...` or `ON (n:User) ASSERT
    // ...`. Mixing the pairs, as in ON with REQUIRE, is an error.
    const char* closing = "REQUIRE";
    if (p.eat(K::On)) {
        closing = "ASSERT";
    } else {
        KORVEL_TRY(p.expect_word("FOR"));
    }
    c.label = KORVEL_TRY(parse_schema_target(p));
    KORVEL_TRY(p.expect_word(closing));
    c.properties = KORVEL_TRY(parse_constraint_properties(p));
    KORVEL_TRY(p.expect_in_context(K::Is, "constraint requires `IS UNIQUE`"));
    Span unique = KORVEL_TRY(p.expect_word("UNIQUE"));
    c.span = Span{start, unique.end};
    return c;
}

ParseResult<CreateIndex> parse_create_index(Parser& p) {
    CreateIndex c;
    uint64_t start = KORVEL_TRY(p.expect(K::Create)).span.start;
    KORVEL_TRY(p.expect_word("INDEX"));
    c.name = KORVEL_TRY(parse_optional_schema_name(p));
    c.if_not_exists = KORVEL_TRY(parse_if_not_exists(p));
    // Two spellings give the same record: `ON :User(email)` and `FOR (n:User) ON (n.email)`. An ON
    // straight after the optional name and IF NOT EXISTS selects the first. Both branches stop
    // before `)`, which is read once below.
    if (p.eat(K::On)) {
        KORVEL_TRY(p.expect(K::Colon));
        c.label = KORVEL_TRY(parse_identifier(p));
        KORVEL_TRY(p.expect(K::LParen));
        c.property = KORVEL_TRY(parse_identifier(p));
    } else {
        KORVEL_TRY(p.expect_word("FOR"));
        c.label = KORVEL_TRY(parse_schema_target(p));
        KORVEL_TRY(p.expect_in_context(K::On, "index requires `ON (n.prop)`"));
        KORVEL_TRY(p.expect(K::LParen));
        c.property = KORVEL_TRY(parse_property_reference(p));
    }
    auto close = KORVEL_TRY(p.expect_in_context(K::RParen, "index target"));
    c.span = Span{start, close.span.end};
    return c;
}

}  // namespace korvel::cypher::parser
