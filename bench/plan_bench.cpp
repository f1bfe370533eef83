// Cost of planning typical statements (a lookup, a two-hop match with WHERE, a three-way join
// with aggregation, ORDER BY and LIMIT, an OPTIONAL MATCH, a UNION), per shape:
// - lowering of pre-parsed statements against parsing the same text (goal: no more);
// - the whole road from text (parse, statistics view cached per manifest version, lowering,
//   optimizing) against sqlite3's sqlite3_prepare_v2 of the equivalent SQL on an indexed
//   schema, measured in the same run;
// - building the statistics view of 64 node tables with 10 property statistics each;
// - how many optimizer iterations each statement takes.
// Usage: plan_bench [statements per shape] [repetitions]   (defaults: 10000 5)
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/hash.h"
#include "query/cost/statistics_view.h"
#include "query/optimize/pipeline.h"
#include "query/parser/grammar.h"
#include "query/plan/lower.h"
#include "storage/sst/hll/hll_sketch.h"

using namespace korvel;
using korvel::bench::check;

namespace {

// The shape number ties together the names, cypher_text and sql_text. A new shape needs a case in
// both functions, because a number without one falls through to the UNION text.
constexpr int kShapes = 5;
const char* const kShapeNames[kShapes] = {"lookup", "2-hop + WHERE", "3-way join + agg", "OPTIONAL", "UNION"};

// Text i of a shape asks the same question as sql_text(shape, i): both derive the labels, the type
// and the number from i in the same way, so a change to one must be made in the other. For i = 37
// both use Company, Company, LIVES_IN and 37.
std::string cypher_text(int shape, size_t i) {
    static const char* const kLabels[] = {"Person", "Company", "City", "Doc"};
    static const char* const kTypes[] = {"KNOWS", "WORKS_AT", "LIVES_IN", "CITES"};
    std::string a = kLabels[i % 4], b = kLabels[(i / 4) % 4], t = kTypes[(i / 16) % 4];
    std::string k = std::to_string(i % 1000);
    switch (shape) {
        // Only the first label varies here, so the n texts cycle through four distinct ones.
        case 0: return "MATCH (n:" + a + " {name: $name}) RETURN n.name AS name, n.age";
        case 1:
            return "MATCH (a:" + a + ")-[:" + t + "]->(b)-[:" + t + "]->(c:" + b + ") WHERE a.age > " + k +
                   " AND c.name STARTS WITH 'x' RETURN a, c";
        // The three patterns close a triangle from a through b and c back to a.
        case 2:
            return "MATCH (a:" + a + ")-[:" + t + "]->(b:" + b +
                   "), (b)-[:KNOWS]->(c), (c)-[:KNOWS]->(a) WHERE b.score >= " + k +
                   " RETURN a.city AS city, count(*) AS n, avg(c.age) AS age ORDER BY n DESC LIMIT 10";
        case 3:
            return "MATCH (a:" + a + " {id: $id}) OPTIONAL MATCH (a)-[r:" + t + "]->(b:" + b +
                   ") WHERE b.age > " + k + " RETURN a.name, collect(b.name) AS names";
        default:
            return "MATCH (a:" + a + ") WHERE a.x = " + k + " RETURN a.name AS name UNION MATCH (b:" + b +
                   ")-[:" + t + "]->() RETURN b.name AS name";
    }
}

// The same questions over tables node(id, label, name, age, city, score, x) and
// edge(type, src, dst), indexed on the columns the questions look up.
std::string sql_text(int shape, size_t i) {
    static const char* const kLabels[] = {"Person", "Company", "City", "Doc"};
    static const char* const kTypes[] = {"KNOWS", "WORKS_AT", "LIVES_IN", "CITES"};
    std::string a = kLabels[i % 4], b = kLabels[(i / 4) % 4], t = kTypes[(i / 16) % 4];
    std::string k = std::to_string(i % 1000);
    switch (shape) {
        case 0: return "SELECT n.name AS name, n.age FROM node n WHERE n.label = '" + a + "' AND n.name = ?";
        case 1:
            // b carries no label in the Cypher text, so its join has only the id condition.
            return "SELECT a.*, c.* FROM node a JOIN edge e1 ON e1.src = a.id AND e1.type = '" + t +
                   "' JOIN node b ON b.id = e1.dst JOIN edge e2 ON e2.src = b.id AND e2.type = '" + t +
                   "' JOIN node c ON c.id = e2.dst AND c.label = '" + b + "' WHERE a.label = '" + a +
                   "' AND a.age > " + k + " AND c.name LIKE 'x%'";
        case 2:
            // The third edge join ties both of its ends, c and a, which closes the triangle.
            // Cypher groups by the returned a.city implicitly, while SQL has to spell out the
            // GROUP BY.
            return "SELECT a.city AS city, count(*) AS n, avg(c.age) AS age FROM node a JOIN edge e1 ON e1.src = "
                   "a.id AND e1.type = '" + t + "' JOIN node b ON b.id = e1.dst AND b.label = '" + b +
                   "' JOIN edge e2 ON e2.src = b.id AND e2.type = 'KNOWS' JOIN node c ON c.id = e2.dst "
                   "JOIN edge e3 ON e3.src = c.id AND e3.dst = a.id AND e3.type = 'KNOWS' WHERE a.label = '" +
                   a + "' AND b.score >= " + k + " GROUP BY a.city ORDER BY n DESC LIMIT 10";
        case 3:
            // The conditions on b stand in the ON clause because the Cypher WHERE belongs to the
            // OPTIONAL MATCH. In the outer WHERE they would drop an a that has no matching b,
            // instead of keeping it with nulls.
            return "SELECT a.name, group_concat(b.name) AS names FROM node a LEFT JOIN edge e ON e.src = a.id AND "
                   "e.type = '" + t + "' LEFT JOIN node b ON b.id = e.dst AND b.label = '" + b + "' AND b.age > " +
                   k + " WHERE a.label = '" + a + "' AND a.id = ? GROUP BY a.id";
        default:
            // The far node of the Cypher pattern is anonymous, so the SQL stops at the edge row
            // and does not join e.dst. Plain UNION removes duplicate rows in both languages.
            return "SELECT a.name AS name FROM node a WHERE a.label = '" + a + "' AND a.x = " + k +
                   " UNION SELECT b.name AS name FROM node b JOIN edge e ON e.src = b.id AND e.type = '" + t +
                   "' WHERE b.label = '" + b + "'";
    }
}

// Encodes a sketch of 300 distinct values. The salt shifts them, so salts below 7919 give sets
// without a common value: v = 2 with salt 3 hashes 15841, which no other such salt produces.
std::string sketch(uint64_t salt) {
    HllSketch h;
    for (uint64_t v = 0; v < 300; ++v) {
        uint64_t x = v * 7919 + salt;
        h.add_hash(xxh3_64(std::string_view(reinterpret_cast<const char*>(&x), sizeof x)));
    }
    return h.encode();
}

// A manifest with the four labels (name unique, id and age indexed), the four edge types and
// `tables` node tables of `props` property statistics each, spread over the labels.
Manifest manifest(size_t tables, size_t props) {
    static const char* const kLabels[] = {"Person", "Company", "City", "Doc"};
    static const char* const kTypes[] = {"KNOWS", "WORKS_AT", "LIVES_IN", "CITES"};
    Manifest m;
    for (const char* l : kLabels) {
        LabelDef def{l, {}};
        for (const char* p : {"name", "id", "age", "city", "score", "x"}) {
            PropertyDef d;
            d.name = p;
            d.data_type = DataType::of(DataType::Kind::Int64);
            d.unique = std::string(p) == "name";
            d.indexed = std::string(p) == "id" || std::string(p) == "age";
            def.properties.push_back(d);
        }
        m.schema.labels[l] = def;
        // The property statistics below name a label by its position in kLabels, so the labels are
        // interned in that same order. Keep the two in step.
        m.label_dict.intern(l);
    }
    for (const char* t : kTypes) m.schema.edge_types[t] = EdgeTypeDef{t, "Person", "Person", {}};
    // Tables are dealt to the labels in turn: 16 tables give each label 4 tables and 40000 rows.
    // These are descriptors only, with no table data behind them.
    for (size_t i = 0; i < tables; ++i) {
        SstDescriptor s;
        s.kind = SstKind::Nodes;
        s.scope = kLabels[i % 4];
        s.row_count = 10000;
        s.kind_specific.value = NodesStats{10};
        for (size_t p = 0; p < props; ++p) {
            // The sketch depends on p alone, so a property has the same distinct values in each
            // table, and merging its sketches across tables does not raise the distinct count.
            s.per_label_property_stats.push_back({static_cast<uint32_t>(i % 4), "p" + std::to_string(p), 5,
                                                  StatScalar::int64(0), StatScalar::int64(100), sketch(p)});
        }
        m.ssts.push_back(std::move(s));
    }
    // Consecutive pairs share a type, the even one forward and the odd one inverse: i = 5 gives
    // EdgesInv for LIVES_IN. Eight descriptors therefore cover both directions of the four types.
    for (size_t i = 0; i < 8; ++i) {
        SstDescriptor s;
        s.kind = i % 2 ? SstKind::EdgesInv : SstKind::EdgesFwd;
        s.scope = kTypes[(i / 2) % 4];
        s.row_count = 50000;
        EdgesStats e;
        e.key_count = 10000;
        // The degree sum matches the row count of 50000, which over 10000 keys is an average
        // degree of 5. Change these figures together.
        e.degree_histogram.sum_degree = 50000;
        e.degree_histogram.max_degree = 40;
        s.kind_specific.value = e;
        m.ssts.push_back(std::move(s));
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    bench::program() = "plan_bench";
    size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    int reps = argc > 2 ? std::atoi(argv[2]) : 5;
    // reps is also the divisor of the iteration counts below, so zero must be refused before any
    // work starts.
    check(n > 0 && reps > 0, "arguments");

    const Manifest catalog = manifest(16, 6);
    sqlite3* db = nullptr;
    check(sqlite3_open(":memory:", &db) == SQLITE_OK, "sqlite open");
    // The tables stay empty, since statements are only prepared and never run, so sqlite3 plans
    // without gathered statistics. The schema must exist first, because preparing a statement
    // resolves its table and column names.
    check(sqlite3_exec(db,
                       "CREATE TABLE node(id INTEGER PRIMARY KEY, label TEXT, name TEXT, age INT, city TEXT, "
                       "score INT, x INT);"
                       "CREATE TABLE edge(type TEXT, src INT, dst INT);"
                       "CREATE UNIQUE INDEX node_name ON node(label, name);"
                       "CREATE INDEX node_age ON node(label, age);"
                       "CREATE INDEX edge_src ON edge(src, type);"
                       "CREATE INDEX edge_dst ON edge(dst, type);",
                       nullptr, nullptr, nullptr) == SQLITE_OK,
          "sqlite schema");

    std::printf("%zu statements per shape, CPU time, median of %d runs, load %.1f\n", n, reps, bench::load_average());
    std::printf("%-18s %9s %9s %7s | %9s %9s %7s | iterations\n", "shape", "parse", "lower", "ratio", "ours",
                "sqlite3", "ratio");
    for (int shape = 0; shape < kShapes; ++shape) {
        std::vector<std::string> texts, sql;
        std::vector<cypher::Query> parsed;
        for (size_t i = 0; i < n; ++i) {
            texts.push_back(cypher_text(shape, i));
            sql.push_back(sql_text(shape, i));
            auto q = cypher::parse(texts.back());
            check(q.ok(), "parse");
            // The trees are kept so that lowering can be timed without the parse that produced
            // them.
            parsed.push_back(std::move(q).value());
        }
        double parse_ns = bench::median_cpu_ns_per(texts, reps, [](const std::string& s) {
            check(cypher::parse(s).ok(), "parse");
        });
        size_t sink = 0;
        double lower_ns = bench::median_cpu_ns_per(parsed, reps, [&](const cypher::Query& q) {
            auto p = lower::lower_query(q);
            check(p.ok(), "lower");
            sink += p->children().size();
        });
        // Filled inside the timed lambda, so it adds up the statements of all repetitions.
        std::map<size_t, size_t> iterations;
        // As a client plans: the view is built once per manifest version (the build alone is
        // measured below).
        statistics::ViewCache views;
        double ours_ns = bench::median_cpu_ns_per(texts, reps, [&](const std::string& s) {
            auto q = cypher::parse(s);
            check(q.ok(), "parse");
            // The shared pointer keeps the view alive while the optimizer reads it through a
            // reference.
            std::shared_ptr<const statistics::StatisticsView> view = views.view_for(catalog);
            auto p = lower::lower_query(*q);
            check(p.ok(), "lower");
            optimize::OptimizeReport report;
            plan::LogicalPlan out = optimize::optimize_plan(std::move(p).value(), *view, {}, &report);
            ++iterations[report.iterations];
            sink += out.children().size();
        });
        double sqlite_ns = bench::median_cpu_ns_per(sql, reps, [&](const std::string& s) {
            sqlite3_stmt* st = nullptr;
            check(sqlite3_prepare_v2(db, s.c_str(), -1, &st, nullptr) == SQLITE_OK, "sqlite prepare");
            // Finalizing is part of the timed work, as destroying the plan is on our side. Without
            // it the statements would pile up and sqlite3_close would refuse to close the
            // database.
            sqlite3_finalize(st);
        });
        std::string its;
        // Dividing by the repetitions brings the totals back to one pass: 50000 statements counted
        // over 5 runs print as 10000.
        for (const auto& [count, times] : iterations) its += " " + std::to_string(count) + ":" + std::to_string(times / reps);
        // The first ratio is lowering over parsing, so 3000 ns against 4000 ns prints 0.75x and
        // meets the goal of no more than the parse. The second sets the whole road, parse
        // included, against sqlite3.
        std::printf("%-18s %9.0f %9.0f %6.2fx | %9.0f %9.0f %6.2fx |%s  (sink %zu)\n", kShapeNames[shape], parse_ns,
                    lower_ns, lower_ns / parse_ns, ours_ns, sqlite_ns, ours_ns / sqlite_ns, its.c_str(), sink % 7);
    }
    sqlite3_close(db);

    const Manifest big = manifest(64, 10);
    // The elements are never read. The vector only sets the number of builds per repetition, here
    // 200.
    std::vector<int> once(200);
    size_t labels = 0;
    double view_ns = bench::median_cpu_ns_per(once, reps, [&](int) {
        // Calls build_view directly rather than through a ViewCache, so each call does the full
        // build.
        labels += statistics::build_view(big).label_stats.size();
    });
    std::printf("statistics view, 64 node tables x 10 properties: %.1f us (goal 200 us)  (sink %zu)\n",
                view_ns / 1000.0, labels % 7);
    return 0;
}
