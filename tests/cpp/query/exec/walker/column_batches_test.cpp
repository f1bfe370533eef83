// Random statements folded over column batches against the general path: random nodes with
// declared and undeclared properties (nulls, 1 and 1.0, NaN, texts, mixed kinds under one name)
// across a compacted table, a flushed one over the same ids and the memtable; random filters,
// groupings, aggregates and ORDER BY ... LIMIT, and random filters under plain returns (node
// values, properties, LIMIT, matches that follow), in whole batches and in batches of a few
// rows. Both must give the same rows in the same order, or the same error.
#include <cmath>
#include <limits>
#include <random>

#include "query/exec/columnar/batch.h"
#include "query/exec/walker/scan_shape_fixture.h"
#include "soak.h"
#include "storage/compact/compaction_driver.h"
#include "storage/ingest/schema_edits.h"
#include "storage/ingest/session_compaction.h"
#include "storage/read/property_read_fixture.h"

namespace korvel::walker::testing {
namespace {

class ColumnBatchesTest : public ScanShapeTest {
protected:
    using Rng = std::mt19937_64;

    static int64_t pick(Rng& rng, int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); }

    // A value of the kind a name usually holds, now and then of another.
    static std::optional<Value> draw(Rng& rng, char kind) {
        if (pick(rng, 6) == 0) return std::nullopt;
        if (pick(rng, 12) == 0) kind = "ifsb"[pick(rng, 4)];
        switch (kind) {
            case 'i': {
                const int64_t big[] = {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), -3};
                return Value::i64(pick(rng, 20) == 0 ? big[pick(rng, 3)] : pick(rng, 7) - 2);
            }
            case 'f': {
                const double special[] = {std::nan(""), -0.0, 0.0, 1.0, 2.5, -1.5};
                return Value::f64(pick(rng, 3) == 0 ? special[pick(rng, 6)] : static_cast<double>(pick(rng, 9)) / 2);
            }
            case 's': {
                const char* texts[] = {"", "a", "ab", "abc", "b", "ba", "Bob", "bob", "x.y"};
                return Value::str(texts[pick(rng, 9)]);
            }
            case 'b': return Value::boolean(pick(rng, 2) == 0);
            default: return Value::list({Value::i64(pick(rng, 3))});
        }
    }

    void write_node(Rng& rng, uint64_t n) {
        PropertyMap props;
        // Declared: a (Int64), f (Float64), s (Utf8), b (Bool). Undeclared: u, t, g.
        for (auto [name, kind] : {std::pair{"a", 'i'}, {"f", 'f'}, {"s", 's'}, {"b", 'b'}, {"t", 's'}, {"g", 'i'}}) {
            if (auto v = draw(rng, kind)) props.emplace(name, std::move(*v));
        }
        if (auto v = draw(rng, pick(rng, 2) ? 'i' : 'f')) props.emplace("u", std::move(*v));
        if (pick(rng, 30) == 0) props.insert_or_assign("g", Value::list({Value::i64(1)}));
        node(n, pick(rng, 5) ? std::vector<std::string>{"P"} : std::vector<std::string>{"P", "Q"}, std::move(props));
    }

    // Three flushed tables compacted into one, a flushed table over some of the same ids, and
    // rewrites, deletions and new nodes in the memtable.
    void build(Rng& rng) {
        korvel::testing::commit_schema(session, *ns, [](Schema& schema) {
            auto declare = [&](const char* name, DataType::Kind kind) {
                ASSERT_TRUE(schema_edit::declare_property(schema, "P", name, DataType::of(kind), false, false).ok());
            };
            declare("a", DataType::Kind::Int64);
            declare("f", DataType::Kind::Float64);
            declare("s", DataType::Kind::Utf8);
            declare("b", DataType::Kind::Bool);
        });
        reopen();
        const uint64_t count = 60 + static_cast<uint64_t>(pick(rng, 60));
        for (int part = 0; part < 3; ++part) {
            for (uint64_t n = 1; n <= count; ++n)
                if (part == 0 || pick(rng, 4) == 0) write_node(rng, n);
            // Relationships for the matches that follow a filtered scan.
            if (part == 0)
                for (uint64_t n = 1; n <= count; n += 2) edge("R", n, 1 + (n * 7) % count);
            flush();
        }
        std::mutex writer, compaction;
        SessionCompaction pass(*session, writer);
        auto compacted = compact::run_compaction(pass, compaction);
        ASSERT_TRUE(compacted.ok()) << compacted.error().message();
        for (uint64_t n = 1; n <= count; ++n)
            if (pick(rng, 5) == 0) write_node(rng, n);
        flush();
        for (uint64_t n = 1; n <= count + 10; ++n) {
            if (pick(rng, 6) == 0) write_node(rng, n);
            if (pick(rng, 15) == 0) {
                ASSERT_TRUE(session->tombstone_node(node_n(n)).ok());
            }
        }
        commit();
    }

    static std::string one_of(Rng& rng, std::initializer_list<const char*> items) {
        return *(items.begin() + pick(rng, static_cast<int64_t>(items.size())));
    }

    // A random term: a value expression over the node's properties.
    static std::string value(Rng& rng, int depth) {
        if (depth <= 0 || pick(rng, 3) == 0)
            return one_of(rng, {"n.a", "n.f", "n.s", "n.b", "n.u", "n.t", "n.g", "n.missing", "1", "2.5", "'b'",
                                "$lo", "null"});
        return "(" + value(rng, depth - 1) + one_of(rng, {" + ", " - ", " * ", " / ", " % "}) + value(rng, depth - 1) + ")";
    }

    // A random predicate.
    static std::string predicate(Rng& rng, int depth) {
        if (depth <= 0 || pick(rng, 3) == 0) {
            switch (pick(rng, 9)) {
                case 0: return value(rng, 1) + one_of(rng, {" = ", " <> ", " < ", " <= ", " > ", " >= "}) + value(rng, 1);
                case 1: return one_of(rng, {"n.a", "n.u", "n.s", "n.t", "n.f"}) + one_of(rng, {" IS NULL", " IS NOT NULL"});
                case 2: return one_of(rng, {"n.a", "n.g", "n.s", "n.u"}) + " IN " +
                               one_of(rng, {"[1, 2]", "['a', 'ab']", "[1, null]", "$list", "[]", "[1.0, 'b']"});
                case 3: return one_of(rng, {"n.s", "n.t", "n.a"}) + one_of(rng, {" STARTS WITH ", " ENDS WITH ", " CONTAINS "}) +
                               one_of(rng, {"'a'", "'b'", "''", "n.t", "1"});
                case 4: return one_of(rng, {"n.s", "n.t", "n.a"}) + " =~ " + one_of(rng, {"'a.*'", "'(b|x)\\\\..*'", "'['", "n.t"});
                case 5: return one_of(rng, {"n.b", "n.missing", "true", "null"});
                case 6: return one_of(rng, {"toString(n.a) = '1'", "abs(n.f) > 1", "size(n.t) > 1", "coalesce(n.u, 0) > 0"});
                case 7: return one_of(rng, {"n.a * 4611686018427387904 > 0", "n.a / 0 > 1", "-n.a > 0", "n.g + 1 > 2"});
                default: return one_of(rng, {"n.a > $lo", "n.f >= 1.0", "n.s < 'b'", "n.u = 1"});
            }
        }
        if (pick(rng, 5) == 0) return "NOT (" + predicate(rng, depth - 1) + ")";
        return "(" + predicate(rng, depth - 1) + one_of(rng, {" AND ", " OR ", " XOR "}) + predicate(rng, depth - 1) + ")";
    }

    static std::string statement(Rng& rng) {
        const std::string label = one_of(rng, {"P", "P", "P", "Q"});
        std::string where = pick(rng, 4) ? " WHERE " + predicate(rng, 2) : "";
        if (pick(rng, 2)) {
            std::string items;
            const int keys = static_cast<int>(pick(rng, 3));
            for (int k = 0; k < keys; ++k)
                items += one_of(rng, {"n.g", "n.s", "n.b", "n.u", "n.a % 3", "n.f", "toString(n.t)"}) + " AS k" +
                         std::to_string(k) + ", ";
            const int aggregates = 1 + static_cast<int>(pick(rng, 3));
            for (int a = 0; a < aggregates; ++a) {
                items += one_of(rng, {"count(*)", "count(n)", "count(n.u)", "sum(n.a)", "sum(n.u)", "avg(n.f)", "avg(n.u)",
                                      "min(n.s)", "max(n.u)", "min(n.f)", "max(n.g)", "collect(n.t)", "count(DISTINCT n.g)",
                                      "sum(DISTINCT n.u)", "avg(DISTINCT n.a)", "collect(DISTINCT n.s)", "sum(n.s)",
                                      "max(n.a + n.u)"}) +
                         " AS x" + std::to_string(a) + (a + 1 < aggregates ? ", " : "");
            }
            return "MATCH (n:" + label + ")" + where + " RETURN " + items;
        }
        std::string keys;
        const int count = 1 + static_cast<int>(pick(rng, 2));
        for (int k = 0; k < count; ++k)
            keys += one_of(rng, {"n.a", "n.f", "n.s", "n.u", "n.g", "n.a + n.u", "n.t"}) + (pick(rng, 2) ? " DESC" : "") + ", ";
        keys += "n.n";
        return "MATCH (n:" + label + ")" + where + " RETURN n.n AS id, n.u AS u ORDER BY " + keys + " LIMIT " +
               std::to_string(1 + pick(rng, 12));
    }

    static Params statement_params() {
        return {{"lo", RuntimeValue::integer(1)},
                {"list", RuntimeValue::list({RuntimeValue::string("a"), RuntimeValue::integer(2)})}};
    }

    // `rounds` statements drawn by `draw`, a fresh random graph under every 20 of them, each
    // statement's plans (lowered and optimized) handed to `check`.
    template <class Draw, class Check>
    void over_random_graphs(uint64_t fixed_seed, int rounds, Draw&& draw, Check&& check) {
        const uint64_t seed = korvel::testing::soak_seed(fixed_seed);
        KORVEL_SEED_TRACE(seed);
        Rng rng(seed);
        constexpr int kPerGraph = 20;
        // Every other graph is read in batches of a few rows, so that its scans span many
        // batches and their segments run on several threads.
        std::optional<columnar::ScopedBatchRows> small;
        for (int round = 0; round < rounds; ++round) {
            if (round % kPerGraph == 0) {
                if (round > 0) SetUp();
                build(rng);
                small.reset();
                if (round / kPerGraph % 2 == 1) small.emplace(1 + static_cast<size_t>(pick(rng, 6)));
            }
            const std::string text = draw(rng);
            SCOPED_TRACE(text + (small ? " (small batches)" : ""));
            for (const LogicalPlan& p : plans_of(text)) {
                SCOPED_TRACE(plan::testing::print_plan(p));
                check(p);
            }
        }
    }

    // A random filter over a scan under a plain return; `limit` is set to its LIMIT (0: none).
    static std::string filtered_statement(Rng& rng, uint64_t& limit) {
        const std::string match = "MATCH (n" + one_of(rng, {":P", ":P", ":Q", ""}) + ") WHERE " + predicate(rng, 2);
        limit = 0;
        switch (pick(rng, 5)) {
            case 0: return match + " RETURN n AS node, labels(n) AS l";
            case 1: return match + " RETURN n.n AS id, n.a AS a, n.t AS t";
            case 2:
                limit = 1 + static_cast<uint64_t>(pick(rng, 8));
                return match + " RETURN n.n AS id, n.u AS u LIMIT " + std::to_string(limit);
            case 3: return match + " WITH n MATCH (n)-[:R]->(m) RETURN n.n AS id, m AS m";
            default: return match + " AND " + predicate(rng, 1) + " RETURN n.s AS s, n AS node";
        }
    }

};

TEST_F(ColumnBatchesTest, RandomStatementsGiveTheGeneralPathsRowsAndErrors) {
    const Params params = statement_params();
    const int rounds = korvel::testing::soak_rounds(1000, 60);
    int taken = 0;
    over_random_graphs(79, rounds, statement, [&](const LogicalPlan& p) {
        taken += this->taken(p, params);
        EXPECT_EQ(run_text(p, params), run_text(general(p), params));
    });
    // The batches answered a good share of the plans (many statements fail, or filter where
    // the top-k shortcut does not go, and are handed back).
    EXPECT_GT(taken, rounds / 5);
}

TEST_F(ColumnBatchesTest, RandomFiltersOverScansGiveTheGeneralPathsRowsAndErrors) {
    const Params params = statement_params();
    const int rounds = korvel::testing::soak_rounds(1000, 60);
    int taken = 0;
    uint64_t limit = 0;
    auto draw = [&](Rng& rng) { return filtered_statement(rng, limit); };
    over_random_graphs(80, rounds, draw, [&](const LogicalPlan& p) {
        taken += survivors_taken(p, params);
        const RowsResult fast = run(p, params);
        const RowsResult slow = run(general(p), params);
        // Under a LIMIT the scan stops at enough survivors, where the general path still
        // filters every node: only a failure past them may be missing.
        if (limit && fast.ok() && !slow.ok()) {
            EXPECT_EQ(fast->size(), limit) << whole(slow);
            return;
        }
        EXPECT_EQ(whole(fast), whole(slow));
    });
    // The survivors answered a good share of the plans (many filters fail, read the node
    // whole, or are pushed into the scan whole, and are handed back).
    EXPECT_GT(taken, rounds / 5);
}

}  // namespace
}  // namespace korvel::walker::testing
