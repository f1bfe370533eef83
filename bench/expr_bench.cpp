// The expression evaluator over in-memory rows: each row binds `n` to a node with five
// properties, read from a CSV file that bench/expr_bench.py also loads into sqlite3 and duckdb.
// For every predicate prints the median CPU nanoseconds per row (the machine is shared: waiting
// for a core is not the evaluator's cost) and the number of rows it held for (the driver checks
// the counts agree across engines).
// Usage: expr_bench <csv: name,age,city,score,email> [repetitions]   (default 5)
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "bench_util.h"
#include "query/exec/expr/evaluate.h"
#include "query/parser/grammar.h"

using namespace korvel;

namespace {

// The predicates, in the order the driver lists them.
const char* const kPredicates[] = {
    "n.age * 2 + 1 > 61 AND n.name STARTS WITH 'a'",
    "CASE WHEN n.city = 'paris' THEN coalesce(n.score, 0.0) ELSE n.age END > 40",
    "n.email =~ 'a.*[0-9]@example\\\\.com'",
};

std::vector<Row> load_rows(const char* path) {
    std::ifstream in(path);
    bench::check(in.good(), "opening the csv");
    std::vector<Row> rows;
    std::string line;
    std::getline(in, line);  // header
    uint64_t n = 0;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');) f.push_back(cell);
        if (f.size() == 4) f.emplace_back();
        bench::check(f.size() == 5, "a row of five fields");
        NodeValue node{bench::node(++n), {"Person"}, {}};
        node.properties.emplace("name", RuntimeValue::string(f[0]));
        node.properties.emplace("age", RuntimeValue::integer(std::stoll(f[1])));
        node.properties.emplace("city", RuntimeValue::string(f[2]));
        if (!f[3].empty()) node.properties.emplace("score", RuntimeValue::float64(std::stod(f[3])));
        node.properties.emplace("email", RuntimeValue::string(f[4]));
        Row row;
        row.emplace("n", RuntimeValue::node(std::move(node)));
        rows.push_back(std::move(row));
    }
    return rows;
}

double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "expr_bench";
    if (argc < 2) {
        std::fprintf(stderr, "usage: expr_bench <csv> [repetitions]\n");
        return 2;
    }
    const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::vector<Row> rows = load_rows(argv[1]);
    const Params params;
    for (size_t p = 0; p < std::size(kPredicates); ++p) {
        auto q = cypher::parse(std::string("RETURN ") + kPredicates[p]);
        bench::check(q.ok(), "parsing a predicate");
        const cypher::Expr& e = std::get<cypher::ReturnClause>(q->first.clauses[0].node).items[0].expr;
        std::vector<double> times;
        uint64_t count = 0;
        for (int r = 0; r < reps; ++r) {
            count = 0;
            const double t = thread_cpu_ns();
            for (const Row& row : rows) {
                auto v = expr::evaluate(e, row, params);
                bench::check(v.ok(), "evaluating a predicate");
                const bool* b = v->get_if<bool>();
                count += b && *b;
            }
            times.push_back((thread_cpu_ns() - t) / static_cast<double>(rows.size()));
        }
        std::printf("%zu %.2f %llu\n", p, bench::median(times),
                    static_cast<unsigned long long>(count));
    }
    std::printf("load %.2f\n", bench::load_average());
    return 0;
}
