// The correlated bulk paths and the batched MERGE preparation against the row path: the same
// statements give the same graph, whatever the chunk size, repeated keys or writes staged before.
// And a random model: statements, some failing halfway, against a dictionary of what must be
// committed.
#include <cstdlib>
#include <map>
#include <random>

#include "query/write/write_fixture.h"
#include "query/write/write_ops.h"
#include "soak.h"

namespace korvel::writer::testing {
namespace {

// Sets the chunk-size variable for one scope.
class ChunkRows {
public:
    // The variable belongs to the whole process and the destructor removes it instead of restoring
    // an earlier value, so these scopes must not be nested.
    explicit ChunkRows(size_t n) { setenv("KORVEL_CORRELATED_WRITE_CHUNK_ROWS", std::to_string(n).c_str(), 1); }
    ~ChunkRows() { unsetenv("KORVEL_CORRELATED_WRITE_CHUNK_ROWS"); }
};

RuntimeValue record(std::initializer_list<std::pair<const std::string, RuntimeValue>> fields) {
    return RuntimeValue::map(RuntimeMap(fields));
}

class BulkPathsTest : public WriteTest {
protected:
    // Lets a test start over in the middle of its body. The old session is released before SetUp
    // opens the next one, and the email declaration is made again because the bulk paths depend on
    // it: label Q, which has none, is declined below.
    void fresh() {
        session.reset();
        SetUp();
        declare("P", "email", true);
    }
    // A committed node and, when asked, a direct write staged before the statement.
    void seed(bool staged_direct) {
        EXPECT_EQ(write("CREATE (:P {email: 'e0', v: 0}), (:P {email: 'e1', v: 0})"), "");
        if (staged_direct) {
            // Stays staged, so a statement finds d0 only if it looks at pending writes as well as
            // committed ones.
            ASSERT_TRUE(session->upsert_node(NodeId::generate(), {"P"},
                                             PropertyMap{{"email", Value::str("d0")}, {"v", Value::i64(-1)}})
                            .ok());
        }
    }
    // Rows whose keys repeat inside a chunk and across chunks, some already stored.
    static Params rows_param(size_t n) {
        RuntimeList rows;
        // With n = 23, rows 3, 10 and 17 ask for d0 and the others cycle through e0 to e4: rows 0
        // and 5 are both e0, row 8 is e3. Since v is the row number, the final value of a property
        // tells which row wrote it last.
        for (size_t i = 0; i < n; ++i) {
            const std::string key = (i % 7 == 3) ? "d0" : "e" + std::to_string(i % 5);
            rows.push_back(record({{"email", RuntimeValue::string(key)},
                                   {"v", RuntimeValue::integer(static_cast<int64_t>(i))}}));
        }
        return Params{{"rows", RuntimeValue::list(std::move(rows))}};
    }
};

TEST_F(BulkPathsTest, CorrelatedPathsGiveTheRowPathsGraph) {
    // Creating writes c and matching writes m, so the graph shows which branch each row took. With
    // 23 rows, e2 is created by row 2 and matched by rows 7, 12 and 22, which leaves c = 2 and m =
    // 22 in every chunk size.
    const char* merge = "UNWIND $rows AS r MERGE (p:P {email: r.email}) ON CREATE SET p.c = r.v "
                        "ON MATCH SET p.m = r.v";
    const char* merge_set = "UNWIND $rows AS r MERGE (p:P {email: r.email}) SET p.last = r.v";
    const char* match_set = "UNWIND $rows AS r MATCH (p:P {email: r.email}) SET p.seen = r.v";
    for (const char* statement : {merge, merge_set, match_set}) {
        for (bool staged_direct : {false, true}) {
            // For 23 rows, size 1 puts every repeat in a later chunk, size 2 mixes both
            // situations, and 128 and 1024 hold all rows in one chunk.
            for (size_t chunk : {1u, 2u, 128u, 1024u}) {
                ChunkRows setting(chunk);
                const Params params = rows_param(23);
                fresh();
                seed(staged_direct);
                ASSERT_EQ(write(statement, params), "") << statement;
                const std::string bulk = graph();
                fresh();
                seed(staged_direct);
                // The added RETURN is the only difference from the first run and is what sends the
                // statement down the row path. The first six characters are the start of a
                // returned email string, enough to show that it succeeded and gave rows.
                ASSERT_EQ(write(std::string(statement) + " RETURN p.email AS e", params).substr(0, 6), "{e: St")
                    << statement;
                EXPECT_EQ(graph(), bulk) << statement << " chunk " << chunk << " staged " << staged_direct;
            }
        }
    }
}

// Calls the bulk functions directly on the planned operators. Their result has three outcomes: an
// error, true for a statement they carried out, and false for one they leave to the row path.
TEST_F(BulkPathsTest, CorrelatedPathsTakeOnlyTheirShape) {
    fresh();
    struct Case {
        const char* text;
        Params params;
        bool handled;
    };
    const Params rows = rows_param(3);
    RuntimeList ints{record({{"email", RuntimeValue::integer(1)}})};
    RuntimeList with_null{record({{"email", RuntimeValue::null()}}), record({{"email", RuntimeValue::string("e1")}})};
    // Declined are a missing parameter, a SET that writes the key property, a second property in
    // the pattern, a label without the declaration, a map merge with +=, a label change, and an
    // integer key for MERGE. An empty list is still handled, and so is a null key under MATCH,
    // because null equals nothing and that row just finds no node.
    const Case cases[] = {
        {"UNWIND $rows AS r MERGE (p:P {email: r.email})", rows, true},
        {"UNWIND $rows AS r MERGE (p:P {email: r.email}) ON CREATE SET p.v = r.v", rows, true},
        {"UNWIND $empty AS r MERGE (p:P {email: r.email})", Params{{"empty", RuntimeValue::list({})}}, true},
        {"UNWIND $missing AS r MERGE (p:P {email: r.email})", rows, false},
        {"UNWIND $rows AS r MERGE (p:P {email: r.email}) ON CREATE SET p.email = 'x'", rows, false},
        {"UNWIND $rows AS r MERGE (p:P {email: r.email, v: r.v})", rows, false},
        {"UNWIND $rows AS r MERGE (p:Q {email: r.email})", rows, false},
        {"UNWIND $rows AS r MERGE (p:P {email: r.email}) SET p += {a: 1}", rows, false},
        {"UNWIND $rows AS r MERGE (p:P {email: r.email})", Params{{"rows", RuntimeValue::list(ints)}}, false},
        {"UNWIND $rows AS r MATCH (p:P {email: r.email}) SET p.v = r.v", rows, true},
        {"UNWIND $rows AS r MATCH (p:P {email: r.email}) SET p.v = r.v", Params{{"rows", RuntimeValue::list(with_null)}}, true},
        {"UNWIND $rows AS r MATCH (p:P {email: r.email}) SET p.email = r.v", rows, false},
        {"UNWIND $rows AS r MATCH (p:P {email: r.email}) SET p:Z", rows, false},
    };
    for (const auto& c : cases) {
        auto p = plan_of(c.text);
        ASSERT_TRUE(p);
        const auto* root = p->get_if<plan::DiscardResult>();
        ASSERT_TRUE(root) << c.text;
        const plan::LogicalPlan& op = *root->input;
        ExecResult<bool> handled = false;
        // ON CREATE and ON MATCH are part of the Merge operator, so these statements arrive here
        // without a Set above them. Note the argument order: on_match comes before on_create.
        if (const auto* m = op.get_if<plan::Merge>()) {
            handled = merge_batch_correlated(m->pattern, m->on_match, m->on_create, {}, *m->input, *session, c.params);
        } else if (const auto* s = op.get_if<plan::Set>()) {
            handled = set_correlated(s->items, *s->input, *session, c.params);
            // A SET after MERGE is a Set operator with the Merge as its input. The set path gets
            // the first try, and when it declines, its items go to the merge path as the
            // assignments to make on every row.
            if (handled.ok() && !*handled && s->input->is<plan::Merge>()) {
                const auto& m = *s->input->get_if<plan::Merge>();
                handled = merge_batch_correlated(m.pattern, m.on_match, m.on_create, s->items, *m.input, *session, c.params);
            }
        }
        ASSERT_TRUE(handled.ok()) << c.text << ": " << handled.error().message();
        EXPECT_EQ(*handled, c.handled) << c.text;
        // The row path runs a declined statement from the beginning, so anything already staged
        // here would be written twice.
        if (!c.handled) {
            EXPECT_TRUE(session->staged().empty()) << c.text;
        }
        // Throws away what a handled case staged, so the next one starts from the same empty
        // graph. The MATCH cases are therefore handled without finding any node.
        ASSERT_TRUE(session->discard_pending().ok());
    }
    // A staged tombstone turns both paths off.
    EXPECT_EQ(write("CREATE (:P {email: 'e1'})"), "");
    ASSERT_TRUE(session->tombstone_node(NodeId::generate()).ok());
    // The same statement as the first case of the table, which was taken there. A tombstone for an
    // id that no node has is enough to decline it.
    auto p = plan_of("UNWIND $rows AS r MERGE (p:P {email: r.email})");
    const auto& m = *p->get_if<plan::DiscardResult>()->input->get_if<plan::Merge>();
    auto handled = merge_batch_correlated(m.pattern, m.on_match, m.on_create, {}, *m.input, *session, rows);
    ASSERT_TRUE(handled.ok());
    EXPECT_FALSE(*handled);
}

TEST_F(BulkPathsTest, MergeBatchPreparationsAlignWithRows) {
    fresh();
    EXPECT_EQ(write("CREATE (:P {email: 'a', v: 1}), (:P {email: 'b', v: 2})"), "");
    auto p = plan_of("UNWIND ['a', 'x', 'a', 'b'] AS e MERGE (p:P {email: e}) RETURN p");
    ASSERT_TRUE(p);
    // RETURN puts operators above the Merge, so the loop goes down the first children until it
    // meets one. It relies on the plan having a Merge on that chain, and p must outlive the
    // references taken from it.
    const plan::LogicalPlan* op = p.operator->();
    while (!op->is<plan::Merge>()) op = op->children().front();
    const auto& m = *op->get_if<plan::Merge>();
    const Snapshot view = session->snapshot_with_pending();
    auto rows = walker::execute(*m.input, view, {}, nullptr, walker::ExecContext::for_plan(*m.input));
    ASSERT_TRUE(rows.ok());
    auto batch = prepare_single_node_merge_batch(m.pattern, *rows, *session, {});
    ASSERT_TRUE(batch.ok());
    ASSERT_TRUE(*batch);
    // One entry per input row, repeats included, because the caller pairs them by position.
    ASSERT_EQ((*batch)->row_props.size(), 4u);
    const char* emails[] = {"a", "x", "a", "b"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ((*batch)->row_props[i].stored.at("email"), Value::str(emails[i]));
    // Stored nodes are held once per distinct key: a and b are found, the second a adds nothing,
    // and x has no stored node.
    EXPECT_EQ((*batch)->nodes.size(), 2u);

    // Relationship batches: keys in stored direction, one per row; declined without bound endpoints.
    auto rp = plan_of("MATCH (a:P {email: 'a'}), (b:P {email: 'b'}) MERGE (a)<-[:R]-(b) RETURN a");
    ASSERT_TRUE(rp);
    op = rp.operator->();
    while (!op->is<plan::Merge>()) op = op->children().front();
    const auto& rm = *op->get_if<plan::Merge>();
    auto rrows = walker::execute(*rm.input, view, {}, nullptr, walker::ExecContext::for_plan(*rm.input));
    ASSERT_TRUE(rrows.ok());
    ASSERT_EQ(rrows->size(), 1u);
    auto rbatch = prepare_bound_relationship_merge_batch(rm.pattern, *rrows, *session);
    ASSERT_TRUE(rbatch.ok() && *rbatch);
    const NodeId a = rrows->front().at("a").get_if<NodeValue>()->id;
    const NodeId b = rrows->front().at("b").get_if<NodeValue>()->id;
    // The pattern (a)<-[:R]-(b) points from b to a, so b comes first in the key although a is
    // written first.
    EXPECT_EQ((*rbatch)->row_keys, (std::vector<RelKey>{RelKey{"R", b, a}}));
    // The key is present with an empty value, which records that the relationship was looked up
    // and does not exist. A key that was never looked up would make at() throw.
    EXPECT_EQ((*rbatch)->rels.at(RelKey{"R", b, a}), std::nullopt);
    Rows unbound = *rrows;
    // Takes one endpoint out of the row. Declining is a successful result with no batch in it, not
    // an error.
    unbound.front().erase("b");
    auto declined = prepare_bound_relationship_merge_batch(rm.pattern, unbound, *session);
    ASSERT_TRUE(declined.ok());
    EXPECT_FALSE(*declined);
}

// The model: email -> v of every committed :P node.
std::string model_text(const std::map<std::string, int64_t>& model) {
    // Each line has to be spelled exactly as graph() prints a node: e3 with v 7 becomes
    // :P{"email": Str("e3"), "v": I64(7)}.
    std::vector<std::string> lines;
    for (const auto& [email, v] : model) {
        lines.push_back(":P{\"email\": Str(\"" + email + "\"), \"v\": I64(" + std::to_string(v) + ")}");
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(BulkPathsTest, RandomStatementsAgainstAModel) {
    const uint64_t seed = korvel::testing::soak_seed(47);
    KORVEL_SEED_TRACE(seed);
    // Every choice in a round is drawn from this one generator in a fixed order, so a seed repeats
    // the whole run. Adding or moving a draw changes all the rounds after it.
    std::mt19937_64 rng(seed);
    fresh();
    std::map<std::string, int64_t> model;
    const int rounds = korvel::testing::soak_rounds(400, 40);
    // Only twelve emails exist, so held, repeated and missing keys turn up often.
    auto email = [&] { return "e" + std::to_string(rng() % 12); };
    for (int round = 0; round < rounds; ++round) {
        const int64_t v = static_cast<int64_t>(rng() % 1000);
        const std::string e = email();
        // Worked out on a copy, which stays equal to the model whenever the statement is expected
        // to fail or find nothing.
        auto expect = model;
        std::string text;
        Params params{{"e", RuntimeValue::string(e)}, {"v", RuntimeValue::integer(v)}};
        RuntimeList rows;
        const size_t n = 1 + rng() % 5;
        std::vector<std::string> keys;
        for (size_t i = 0; i < n; ++i) {
            keys.push_back(email());
            rows.push_back(record({{"e", RuntimeValue::string(keys.back())},
                                   {"v", RuntimeValue::integer(v + static_cast<int64_t>(i))}}));
        }
        params.emplace("rows", RuntimeValue::list(rows));
        const bool with_return = rng() % 2 == 0;
        switch (rng() % 6) {
            case 0:  // fails when the email is held
                text = "CREATE (:P {email: $e, v: $v})";
                if (!expect.count(e)) expect[e] = v;
                break;
            case 1:  // all or nothing: a repeated or held email fails the whole statement
                text = "UNWIND $rows AS r CREATE (:P {email: r.e, v: r.v})";
                {
                    // A second copy makes the rows all or nothing. If e1 is held and the keys are
                    // e5, e1, then e5 enters next, e1 fails to, and next is dropped with e5 in it.
                    auto next = expect;
                    bool ok = true;
                    for (size_t i = 0; i < n && ok; ++i) {
                        ok = next.emplace(keys[i], v + static_cast<int64_t>(i)).second;
                    }
                    if (ok) expect = next;
                }
                break;
            case 2:
                text = "UNWIND $rows AS r MERGE (p:P {email: r.e}) ON CREATE SET p.v = r.v ON MATCH SET p.v = r.v";
                // Both branches set the same value, so the last row of a key wins: with v = 100
                // and keys e3, e3 the result is 101.
                for (size_t i = 0; i < n; ++i) expect[keys[i]] = v + static_cast<int64_t>(i);
                break;
            case 3:
                text = "UNWIND $rows AS r MATCH (p:P {email: r.e}) SET p.v = r.v";
                for (size_t i = 0; i < n; ++i) {
                    if (expect.count(keys[i])) expect[keys[i]] = v + static_cast<int64_t>(i);
                }
                break;
            case 4:
                text = "MATCH (p:P {email: $e}) DETACH DELETE p";
                expect.erase(e);
                break;
            default: {  // renames fail when the new email is held by another node
                const std::string to = email();
                params.insert_or_assign("to", RuntimeValue::string(to));
                text = "MATCH (p:P {email: $e}) SET p.email = $to";
                // Renaming to the node's own email is allowed, and a missing e changes nothing.
                // The value is copied out and e erased before the new key is written, since in the
                // other order a rename to itself would lose the entry.
                if (expect.count(e) && (to == e || !expect.count(to))) {
                    const int64_t held = expect[e];
                    expect.erase(e);
                    expect[to] = held;
                }
            }
        }
        // Only the MERGE, MATCH SET and rename texts contain " p" without DELETE, so p can be
        // returned there; the creates bind no p and the delete has removed it. Adding a RETURN on
        // random rounds also checks both the bulk and the row path against the model.
        if (with_return) text += text.find(" p") != std::string::npos && text.find("DELETE") == std::string::npos
                                     ? " RETURN p.email AS out"
                                     : " RETURN 1 AS out";
        // The outcome is not checked because some statements are meant to fail; the graph alone
        // decides whether the round was right.
        auto outcome = exec(text, params);
        (void)outcome;
        model = expect;
        ASSERT_EQ(graph(), model_text(model)) << "round " << round << ": " << text;
    }
}

}  // namespace
}  // namespace korvel::writer::testing
