// Random token sequences and byte mutations of real statements: every input parses or fails
// with one diagnostic inside the text; nothing crashes, leaks or grows without bound (run
// under the sanitizer build).
#include <gtest/gtest.h>

#include <random>

#include "parser_test_util.h"

namespace korvel::cypher {
namespace {

// Seed statements for the mutation test, covering queries, updates, procedure calls and index and
// constraint commands. Each entry must parse as it stands, because ByteMutationsOfStatements
// asserts that before changing it.
const char* const kCorpus[] = {
    "MATCH (a:Person {name: $n})-[r:KNOWS*1..3]->(b) WHERE a.age > 30 AND b.x IS NOT NULL "
    "RETURN a.name AS name, count(DISTINCT b) ORDER BY name DESC SKIP 1 LIMIT 10",
    "OPTIONAL MATCH p = shortestPath((a)-[*]-(b)) WITH p, length(p) AS l WHERE l < 5 RETURN *",
    "UNWIND [1, 2.5, 'x', null, true] AS v RETURN v, [x IN range(1, 10) WHERE x % 2 = 0 | x ^ 2]",
    "MERGE (n:A {k: 1}) ON CREATE SET n.c = timestamp() ON MATCH SET n += $props, n:B",
    "MATCH (n) WHERE EXISTS { (n)-->(:X) } AND exists((n)<--()) DETACH DELETE n",
    "FOREACH (x IN $xs | CREATE (:N {v: x}) SET x.a = CASE WHEN x > 1 THEN 'a' ELSE 'b' END)",
    "CALL db.index.vector.queryNodes('idx', 5, $v) YIELD node, score AS s RETURN node, s",
    "CALL { MATCH (n) RETURN n UNION ALL RETURN 1 AS n } RETURN n",
    "RETURN reduce(s = 0, x IN xs | s + x), all(x IN xs WHERE x:A), n:A:B, xs[1..][0]",
    "CREATE VECTOR INDEX emb IF NOT EXISTS ON :Doc(embedding) METRIC cosine DIMENSION 384 "
    "WITH {r: 32, l_build: 64, alpha: 1.2, quantization: int8}",
    "CREATE CONSTRAINT c FOR (u:User) REQUIRE (u.a, u.b) IS UNIQUE",
    "CREATE INDEX i FOR (u:User) ON (u.email)",
    "DROP FULLTEXT INDEX ft IF EXISTS",
    "SHOW INDEXES",
    "EXPLAIN RAW VERBOSE MATCH (a)<-[:R|:S]-(b) RETURN [(a)-->(c) | c.name] AS names",
    "RETURN 'it\\'s', \"q\", `we``ird`, 1e3, .5, $0, {a: [1, {b: 2}]}.a // trailing",
    "REMOVE n.name, n:Label /* comment */ RETURN n",
};

// Accepts either result of parse and checks what must hold for it, so the callers can pass text
// without knowing whether it is valid. Inputs that must parse need a separate assertion, as the
// mutation test makes for its unmodified statements.
void check_outcome(const std::string& text) {
    auto q = parse(text);
    if (!q.ok()) {
        const Diagnostic& d = q.error();
        EXPECT_FALSE(d.message.empty()) << text;
        EXPECT_LE(d.span.start, d.span.end) << text;
        // The end may equal the text size: an error at the end of the input has an empty span
        // there, such as 5 to 5 for the five bytes of `MATCH`.
        EXPECT_LE(d.span.end, text.size()) << text;
        EXPECT_NE(d.render().find("Cypher parse error ["), std::string::npos);
        return;
    }
    // A parsed request copies, compares and prints without trouble.
    Query copy = *q;
    EXPECT_TRUE(copy == *q) << text;
    EXPECT_LE(q->span.end, text.size()) << text;
    // The printer is run on the RETURN items of the first part of the query; other clauses are
    // passed over. The check is that printing finishes with some text, not what that text says.
    for (const auto& clause : q->first.clauses) {
        if (const auto* r = clause.get_if<ReturnClause>()) {
            for (const auto& item : r->items) EXPECT_FALSE(to_string(item.expr).empty());
        }
    }
}

TEST(CypherRobustness, RandomTokenSequences) {
    static const char* const kVocabulary[] = {
        "MATCH", "OPTIONAL", "WHERE", "RETURN", "WITH", "ORDER", "BY", "DESC", "SKIP", "LIMIT",
        "DISTINCT", "AS", "UNWIND", "CREATE", "MERGE", "ON", "SET", "DELETE", "DETACH", "REMOVE",
        "UNION", "ALL", "AND", "OR", "XOR", "NOT", "IN", "IS", "NULL", "TRUE", "STARTS", "ENDS",
        "CONTAINS", "CASE", "WHEN", "THEN", "ELSE", "END", "CALL", "YIELD", "FOREACH", "SHOW",
        "DROP", "INDEX", "VECTOR", "FULLTEXT", "CONSTRAINT", "FOR", "IF", "EXISTS", "EXPLAIN",
        "shortestPath", "reduce", "any", "count", "n", "x", "`q`", "$p", "1", "2.5", "'s'",
        "+", "-", "*", "/", "%", "^", "=", "<>", "<", ">", "<=", ">=", "=~", ".", ",", ";", ":",
        "::", "|", "(", ")", "[", "]", "{", "}", "->", "<-", "..", "METRIC", "cosine",
        "DIMENSION", "UNIQUE", "REQUIRE",
    };
    constexpr size_t kWords = sizeof(kVocabulary) / sizeof(kVocabulary[0]);
    // The seed is fixed and the output of mt19937 is set by the standard, so a failing sequence
    // comes back on the next run. Adding a word to the vocabulary changes kWords and with it the
    // sequences drawn.
    std::mt19937 rng(1234);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        size_t n = 1 + rng() % 40;
        for (size_t k = 0; k < n; ++k) {
            text += kVocabulary[rng() % kWords];
            // The space keeps neighbours apart: `<` followed by `-` stays two tokens, and `<-`
            // appears when it is drawn as a word of its own.
            text += ' ';
        }
        check_outcome(text);
    }
}

TEST(CypherRobustness, ByteMutationsOfStatements) {
    // Mostly bytes that open, close or separate something in the grammar, then a NUL, a lone UTF-8
    // continuation byte, a lead byte without its follower and 0xFF, which UTF-8 never uses. It is
    // a plain array without a terminator, so sizeof is the number of choices.
    static const char kBytes[] = {'(', ')', '[', ']', '{', '}', '\'', '"', '`', '\\', '$', ':',
                                  '|', '-', '>', '<', '.', '*', ',', ';', ' ', 'a', '1', 'e',
                                  '\0', '\x80', '\xc3', '\xff', '/', '\n'};
    std::mt19937 rng(99);
    for (const char* base : kCorpus) {
        check_outcome(base);
        auto whole = parse(base);
        EXPECT_TRUE(whole.ok()) << base << ": " << whole.error().render();
        for (int i = 0; i < 1500; ++i) {
            std::string text = base;
            // One to four edits are made to a fresh copy of the statement. The loop stops once the
            // text is empty, since the next `rng() % text.size()` would divide by zero.
            for (int m = 1 + int(rng() % 4); m-- > 0 && !text.empty();) {
                size_t at = rng() % text.size();
                switch (rng() % 5) {
                    case 0: text.erase(at, 1 + rng() % 4); break;
                    case 1: text.insert(at, 1, kBytes[rng() % sizeof(kBytes)]); break;
                    case 2: text[at] = kBytes[rng() % sizeof(kBytes)]; break;
                    // Copies a slice of 1 to 12 bytes from one place in the text to another, which
                    // yields doubled clauses and unbalanced brackets. substr returns a new string,
                    // so inserting into its own source is fine, and it clips a slice that runs
                    // past the end.
                    case 3: text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 12)); break;
                    default: text = text.substr(0, at); break;
                }
            }
            check_outcome(text);
        }
    }
}

TEST(CypherRobustness, AdversarialShapes) {
    // Deep or long inputs of every recursive form fail cleanly or parse without deep recursion
    // (20,000 repetitions: far past every depth bound, and quick under the sanitizers).
    constexpr int kN = 20000;
    std::vector<std::string> texts;
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    // These shapes open a level with each repetition and leave it unclosed, so the parser meets
    // 20,000 pending levels before the text ends.
    texts.push_back("RETURN " + repeat("[", kN));
    texts.push_back("RETURN " + repeat("{a:", kN));
    texts.push_back("RETURN " + repeat("(", kN));
    texts.push_back("RETURN " + repeat("-", kN) + "1");
    texts.push_back("RETURN " + repeat("NOT ", kN) + "1");
    texts.push_back("RETURN " + repeat("f(", kN));
    texts.push_back("RETURN " + repeat("CASE WHEN ", kN));
    texts.push_back("RETURN " + repeat("EXISTS { MATCH (n) WHERE ", kN));
    texts.push_back("MATCH " + repeat("(a {k: ", kN));
    texts.push_back("RETURN " + repeat("[(a)--(b {k: ", kN));
    // From here to the label chains the repetition follows the operand instead of enclosing it.
    // When such a text is accepted, check_outcome also copies, compares and prints the result, so
    // those operations meet the same length as the parser.
    texts.push_back("RETURN " + repeat("x IS NULL ", 1) + repeat("IS NULL ", kN));
    texts.push_back("RETURN 1" + repeat(" OR 1", kN));
    texts.push_back("RETURN x" + repeat(":A", kN));
    texts.push_back("RETURN x" + repeat(":A.b", kN));
    texts.push_back("MATCH (a)" + repeat("-->(b)", kN) + " RETURN a");
    texts.push_back(repeat("FOREACH (x IN [1] | ", kN));
    texts.push_back(repeat("CALL { ", kN));
    texts.push_back("RETURN " + repeat("1, ", kN) + "1");
    for (const auto& t : texts) check_outcome(t);
}

}  // namespace
}  // namespace korvel::cypher
