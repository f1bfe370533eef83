// Cost of lowering typical statements (a lookup, a two-hop match with WHERE, a three-way join
// with aggregation, ORDER BY and LIMIT, an OPTIONAL MATCH, a UNION) from their syntax trees
// into logical plans. The baseline, measured in the same run, is parsing the same statements
// from text: lowering should cost no more than that.
// Usage: plan_bench [statements] [repetitions]   (defaults: 50000 5)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_util.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"

using namespace korvel;

namespace {

std::vector<std::string> statements(size_t n) {
    static const char* const kLabels[] = {"Person", "Company", "City", "Doc"};
    static const char* const kTypes[] = {"KNOWS", "WORKS_AT", "LIVES_IN", "CITES"};
    std::vector<std::string> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        std::string a = kLabels[i % 4], b = kLabels[(i / 4) % 4], t = kTypes[(i / 16) % 4];
        std::string k = std::to_string(i % 1000);
        switch (i % 5) {
            case 0:
                out.push_back("MATCH (n:" + a + " {name: $name}) RETURN n.name AS name, n.age");
                break;
            case 1:
                out.push_back("MATCH (a:" + a + ")-[:" + t + "]->(b)-[:" + t + "]->(c:" + b +
                              ") WHERE a.age > " + k + " AND c.name STARTS WITH 'x' RETURN a, c");
                break;
            case 2:
                out.push_back("MATCH (a:" + a + ")-[:" + t + "]->(b:" + b + "), (b)-[:KNOWS]->(c), "
                              "(c)-[:KNOWS]->(a) WHERE b.score >= " + k +
                              " RETURN a.city AS city, count(*) AS n, avg(c.age) AS age "
                              "ORDER BY n DESC LIMIT 10");
                break;
            case 3:
                out.push_back("MATCH (a:" + a + " {id: $id}) OPTIONAL MATCH (a)-[r:" + t +
                              "]->(b:" + b + ") WHERE b.age > " + k +
                              " RETURN a.name, collect(b.name) AS names");
                break;
            default:
                out.push_back("MATCH (a:" + a + ") WHERE a.x = " + k + " RETURN a.name AS name "
                              "UNION MATCH (b:" + b + ")-[:" + t + "]->() RETURN b.name AS name");
        }
    }
    return out;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "plan_bench: %s failed\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50000;
    int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    if (n == 0 || reps <= 0) fail("arguments");
    auto texts = statements(n);
    std::vector<cypher::Query> parsed;
    parsed.reserve(n);
    for (const auto& s : texts) {
        auto q = cypher::parse(s);
        if (!q.ok()) fail("parse");
        parsed.push_back(std::move(q).value());
    }

    double parse_ns = korvel::bench::median_cpu_ns_per(texts, reps, [](const std::string& s) {
        if (!cypher::parse(s).ok()) fail("parse");
    });
    size_t operators = 0;
    double lower_ns = korvel::bench::median_cpu_ns_per(parsed, reps, [&](const cypher::Query& q) {
        auto p = lower::lower_query(q);
        if (!p.ok()) fail("lower");
        operators += p->children().size();
    });

    std::printf("%zu statements (5 shapes), CPU time, median of %d runs\n", n, reps);
    std::printf("%-28s %10.0f ns/statement\n", "parse (baseline)", parse_ns);
    std::printf("%-28s %10.0f ns/statement  %.2fx parse  (sink %zu)\n", "lower pre-parsed",
                lower_ns, lower_ns / parse_ns, operators % 7);
    return 0;
}
