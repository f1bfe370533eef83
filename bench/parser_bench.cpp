// Cost of turning typical statements (MATCH ... WHERE ... RETURN with a few patterns and
// expressions) into syntax trees. The lexer alone is the baseline measured in the same run:
// the ratio shows what the grammar adds on top of cutting the text into tokens.
// Usage: parser_bench [statements] [repetitions]   (defaults: 100000 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "query/parser/grammar.h"
#include "query/parser/lexer.h"
#include "query/parser/printer.h"

using namespace korvel::cypher;

namespace {

std::vector<std::string> statements(size_t n) {
    static const char* const kLabels[] = {"Person", "Company", "City", "Doc"};
    static const char* const kTypes[] = {"KNOWS", "WORKS_AT", "LIVES_IN", "CITES"};
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        // The indices step like digits in base 4, so 64 statements in a row cover each pairing of
        // two labels and a type. For i = 37 they give Company (37 % 4 = 1), Company (9 % 4 = 1)
        // and LIVES_IN (2 % 4 = 2), with k = "37". The text for i + 24000 equals the text for i,
        // since 24000 is a multiple of 64, 1000 and 3.
        std::string a = kLabels[i % 4], b = kLabels[(i / 4) % 4], t = kTypes[(i / 16) % 4];
        std::string k = std::to_string(i % 1000);
        switch (i % 3) {
            case 0:
                out.push_back("MATCH (a:" + a + " {id: $id})-[:" + t + "]->(b:" + b +
                              ") WHERE b.age > " + k + " AND a.name STARTS WITH 'A" + k +
                              "' RETURN b.name AS name, count(*) AS c ORDER BY c DESC LIMIT 10");
                break;
            case 1:
                // The number runs into the ".5" that follows, so k = "37" reads as the float
                // literal 37.5.
                out.push_back("MATCH (a:" + a + ")-[r:" + t + "*1..3]-(b), (b)<-[:" + t +
                              "]-(c:" + b + ") WHERE a.score >= " + k +
                              ".5 OR c.tag IN ['x', 'y'] RETURN a, b.name, c.tag, r");
                break;
            default:
                out.push_back("MATCH (n:" + a + ") WHERE n.created < $since AND n.flag = true "
                              "AND NOT n:" + b + " RETURN n.id, coalesce(n.title, '') AS title, "
                              "size(n.items) + " + k + " AS total SKIP 5 LIMIT 100");
        }
    }
    return out;
}

// Ends the process with status 1. The results are printed after the last measurement, so a failure
// in any of them leaves no partial figures.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "parser_bench: %s failed\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    // Text that is not a number converts to 0 and is refused here too. A zero n would also divide
    // by zero in the average length below.
    if (n == 0 || reps <= 0) fail("arguments");
    auto texts = statements(n);
    size_t bytes = 0;
    for (const auto& s : texts) bytes += s.size();

    // How fast this machine is right now: one allocation and copy of the text.
    size_t sink = 0;
    double copy = korvel::bench::median_cpu_ns_per(texts, reps, [&](const std::string& s) {
        std::string c = s;
        sink += c.size();
    });
    double lex = korvel::bench::median_cpu_ns_per(texts, reps, [](const std::string& s) {
        if (!lexer::tokenize(s).ok()) fail("tokenize");
    });
    // parse starts from the text, so this time contains the lexing. If lexing takes 1000 ns and
    // this 2500 ns, the ratio printed is 2.50x, of which the grammar adds 1.50x.
    double parse_ns = korvel::bench::median_cpu_ns_per(texts, reps, [](const std::string& s) {
        if (!parse(s).ok()) fail("parse");
    });
    double parse_print = korvel::bench::median_cpu_ns_per(texts, reps, [](const std::string& s) {
        auto q = parse(s);
        if (!q.ok()) fail("parse");
        size_t total = 0;
        for (const auto& c : q->first.clauses) {
            if (const auto* r = c.get_if<ReturnClause>()) {
                // The expression is printed for items with an AS alias as well, so the cost covers
                // every returned item.
                for (const auto& item : r->items) total += to_string(item.expr).size();
            }
        }
        // All three shapes return at least one expression, so a total of zero means that no RETURN
        // text was produced.
        if (total == 0) fail("print");
    });

    std::printf("%zu statements, %.0f bytes each on average, CPU time, median of %d runs\n", n,
                double(bytes) / double(n), reps);
    std::printf("%-28s %10.0f ns/statement  (sink %zu)\n", "copy the text", copy, sink % 7);
    std::printf("%-28s %10.0f ns/statement\n", "lex only (baseline)", lex);
    std::printf("%-28s %10.0f ns/statement  %.2fx lex\n", "lex + parse", parse_ns,
                parse_ns / lex);
    std::printf("%-28s %10.0f ns/statement  %.2fx lex\n", "lex + parse + column names",
                parse_print, parse_print / lex);
    return 0;
}
