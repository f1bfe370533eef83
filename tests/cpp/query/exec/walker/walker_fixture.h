// The walker's tests: a writer session over a memory:// namespace behind a FaultyStore (whose
// hook counts reads), plans built by hand from expression texts, and a compact text of rows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/query_deadline.h"
#include "query/exec/expr/expr_test_util.h"
#include "query/exec/walker/execute.h"
#include "storage/ingest/session_fixture.h"

namespace korvel::walker::testing {

using korvel::testing::node_n;
using plan::LogicalPlan;

// The expression of `RETURN <text>`.
inline cypher::Expr ex(const std::string& text) { return expr::testing::parse_return(text); }

inline plan::PlanBox in(LogicalPlan p) { return plan::box(std::move(p)); }

inline LogicalPlan empty_plan() { return LogicalPlan{plan::Empty{}}; }
inline LogicalPlan scan(std::string variable, std::optional<std::string> label = std::nullopt) {
    return LogicalPlan{plan::NodeScan{std::move(label), std::move(variable), {}, std::nullopt}};
}
// One row per element of the list text, bound to `variable`.
inline LogicalPlan unwind(const std::string& list, std::string variable, LogicalPlan input = empty_plan()) {
    return LogicalPlan{plan::Unwind{std::move(variable), ex(list), in(std::move(input))}};
}
inline LogicalPlan filter(const std::string& predicate, LogicalPlan input) {
    return LogicalPlan{plan::Filter{ex(predicate), in(std::move(input))}};
}
inline LogicalPlan project(std::vector<std::pair<std::string, std::string>> items, LogicalPlan input,
                           bool replace = true) {
    plan::Project p;
    for (auto& [name, text] : items) p.items.push_back({name, ex(text)});
    p.input = in(std::move(input));
    p.replace = replace;
    return LogicalPlan{std::move(p)};
}

// "Node(n)" for a node with property n, the debug text for every other value.
inline std::string show_value(const RuntimeValue& v) {
    if (const NodeValue* node = v.get_if<NodeValue>()) {
        auto it = node->properties.find("n");
        return "Node(" + (it == node->properties.end() ? std::string("?") : it->second.debug()) + ")";
    }
    return v.debug();
}
// "{a: Integer(1), b: Null}; {...}".
inline std::string show_rows(const Rows& rows) {
    std::string out;
    for (const Row& row : rows) {
        if (!out.empty()) out += "; ";
        out += "{";
        bool first = true;
        for (const auto& [name, value] : row) {
            out += (first ? "" : ", ") + name + ": " + show_value(value);
            first = false;
        }
        out += "}";
    }
    return out;
}
inline std::string show(const RowsResult& r) { return r.ok() ? show_rows(*r) : "error: " + r.error().message(); }

class WalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        inner = make_memory_store();
        faulty = std::make_shared<korvel::testing::FaultyStore>(inner);
        faulty->before = [this](korvel::testing::StoreOp op, const std::string&) {
            using korvel::testing::StoreOp;
            if (op == StoreOp::Get || op == StoreOp::GetRange || op == StoreOp::Head) ++reads;
        };
        ns.emplace(NamespaceStore{faulty, NamespacePaths("", "acme")});
        auto s = WriterSession::open(*ns);
        ASSERT_TRUE(s.ok()) << s.error().message();
        session = std::move(s).value();
    }

    // Stages node `n` (property n = n, plus `props`).
    void node(uint64_t n, std::vector<std::string> labels, PropertyMap props = {}) {
        props.emplace("n", Value::i64(static_cast<int64_t>(n)));
        auto r = session->upsert_node(node_n(n), labels, std::move(props));
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    void edge(const std::string& type, uint64_t src, uint64_t dst) {
        auto r = session->upsert_edge(type, node_n(src), node_n(dst), {});
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    void commit() {
        auto r = session->commit_batch();
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    void flush() {
        commit();
        auto r = korvel::testing::flush_session(*session, *ns);
        ASSERT_TRUE(r.ok()) << r.error().message();
    }

    // A fresh session over the same objects: nothing it caches comes from the last one's writes,
    // so its reads of flushed nodes reach the store.
    void reopen() {
        session.reset();
        auto s = WriterSession::open(*ns);
        ASSERT_TRUE(s.ok()) << s.error().message();
        session = std::move(s).value();
    }

    RowsResult run(const LogicalPlan& p, const Params& params = {}, const Row* outer = nullptr,
                   ProcedureRunner procedures = nullptr) {
        const Snapshot snap = session->snapshot();
        ExecContext ctx = ExecContext::for_plan(p);
        ctx.procedures = std::move(procedures);
        return execute(p, snap, params, outer, ctx);
    }
    std::string run_text(const LogicalPlan& p, const Params& params = {}) { return show(run(p, params)); }

    // Index scans and page decoders below the snapshot see only their thread's installed limits.
    // Runs a procedure call, alone and under 100 filters (a deep plan, run on its own thread),
    // with `execute_plan` (either executor) over a snapshot whose read context has a deadline
    // and a flag; the procedure records whether its thread has both installed and what a check
    // there answers. Once the flag is raised the run must stop with the cancellation, and
    // nothing may stay installed after. Returns what the procedure recorded.
    template <class Execute>
    std::vector<std::string> read_limits_seen_below_the_snapshot(Execute execute_plan) {
        Snapshot snap = session->snapshot();
        ReadContext read;
        read.deadline = ReadContext::Clock::now() + std::chrono::hours(1);
        snap.set_read_context(read);
        std::vector<std::string> seen;
        auto runner = [&](const ProcedureCall&) -> ExecResult<Rows> {
            const query_deadline::Limits installed = query_deadline::installed();
            const bool same_flag = installed.cancel && *installed.cancel == read.cancel;
            const auto below = query_deadline::check();
            seen.push_back(std::string(installed.deadline == read.deadline ? "deadline" : "-") +
                           (same_flag ? " flag" : " -") + (below.ok() ? " ok" : " " + below.error().message()));
            return Rows{Row{{"n", RuntimeValue::integer(1)}}};
        };
        LogicalPlan shallow{plan::CallProcedure{"wcc", {}, {}, std::string("algo")}};
        LogicalPlan deep = shallow;
        for (size_t i = 0; i < 100; ++i) deep = filter("true", std::move(deep));
        for (const LogicalPlan* p : {&shallow, &deep}) {
            ExecContext ctx = ExecContext::for_plan(*p);
            ctx.procedures = runner;
            EXPECT_TRUE(execute_plan(*p, snap, ctx).ok());
            read.cancel.cancel();
            auto stopped = execute_plan(*p, snap, ctx);
            EXPECT_FALSE(stopped.ok());
            if (!stopped.ok()) {
                EXPECT_EQ(stopped.error().message(), "storage: read was cancelled");
            }
            snap.set_read_context(read = ReadContext{read.deadline, CancelToken{}, nullptr, nullptr});
        }
        EXPECT_FALSE(query_deadline::installed().cancel.has_value());
        EXPECT_EQ(query_deadline::current(), std::nullopt);
        return seen;
    }

    StoreHandle inner;
    std::shared_ptr<korvel::testing::FaultyStore> faulty;
    std::optional<NamespaceStore> ns;
    std::unique_ptr<WriterSession> session;
    uint64_t reads = 0;
};

}  // namespace korvel::walker::testing
