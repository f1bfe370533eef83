#include "query/session/request.h"

#include <optional>
#include <utility>

#include "core/profile.h"
#include "core/query_deadline.h"
#include "core/query_memory.h"
#include "core/runtime/read_context.h"
#include "graph/procedure_dispatch.h"
#include "query/session/schema_statements.h"
#include "query/cost/plan_exprs.h"
#include "query/cost/statistics_view.h"
#include "query/exec/expr/eval_error.h"
#include "query/exec/expr/functions.h"
#include "query/exec/factor/execute_factorized.h"
#include "query/exec/limits/limits.h"
#include "query/exec/walker/execute.h"
#include "query/optimize/pipeline.h"
#include "query/parser/grammar.h"
#include "query/parser/location.h"
#include "query/plan/expr_walk.h"
#include "query/plan/lower.h"
#include "query/plan/operator_exprs.h"
#include "query/write/execute_write.h"
#include "storage/read/edge_reader_cache.h"

namespace korvel::session {
namespace {

constexpr std::string_view kExplainWriteRefused =
    "EXPLAIN of a statement that writes is not supported: it would run the write";

RequestFailure value_error(std::string message) { return {FailureClass::ValueError, std::move(message)}; }
// The error's own text first (callers match on it), then where it lies in the query.
RequestFailure located_error(std::string message, std::string_view query, cypher::Span span) {
    return value_error(std::move(message) + "\n" + cypher::describe_location(query, span));
}
RequestFailure execution_error(const ExecError& e) {
    return {FailureClass::RuntimeError, "Cypher execution error: " + e.message()};
}

// An evaluation cut by the request's own limits inside a long list is reported as the cut
// itself: the cancellation (or time-out) every other check reports.
ExecError as_interruption(ExecError e) {
    const auto* eval = e.get_if<exec_error::Eval>();
    if (eval && eval->error.kind == expr::kCancelledKind) return ExecError(StorageError(storage_error::Cancelled{}));
    if (eval && eval->error.kind == expr::kTimedOutKind) return exec_error::Timeout{};
    return e;
}

// The projection's names when the root is a Project, possibly under TopN and Distinct; none
// otherwise (the first row decides then).
std::optional<std::vector<std::string>> projected_columns(const plan::LogicalPlan& root) {
    const plan::LogicalPlan* p = &root;
    for (;;) {
        if (const auto* t = p->get_if<plan::TopN>()) {
            p = t->input.get();
        } else if (const auto* d = p->get_if<plan::Distinct>()) {
            p = d->input.get();
        } else {
            break;
        }
        if (p == nullptr) return std::nullopt;
    }
    const auto* project = p->get_if<plan::Project>();
    if (project == nullptr) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(project->items.size());
    for (const auto& item : project->items) names.push_back(item.name);
    return names;
}

// The first unknown function of the plan in query order, refused before anything runs: a
// write would otherwise stage what ran before the call. Named and located as the other
// unsupported constructs are; aggregates are the lowering's to place.
std::optional<RequestFailure> unknown_function(const plan::LogicalPlan& root, std::string_view query) {
    std::optional<plan::LowerError> first;
    std::vector<const plan::LogicalPlan*> todo{&root};
    while (!todo.empty()) {
        const plan::LogicalPlan* p = todo.back();
        todo.pop_back();
        plan::for_each_expr(*p, [&](const cypher::Expr& e, plan::ExprSite) {
            plan::walk_expr(e, plan::Reach::Patterns, [&](const cypher::Expr& n) {
                const auto* call = n.get_if<cypher::FunctionCall>();
                if (call == nullptr || (first && first->span.start <= n.span.start)) return true;
                const std::string name = cost::ascii_lower(cost::join_dotted_name(*call));
                if (!expr::is_known_function(name) && !lower::is_aggregate_name(name))
                    first = plan::unsupported_feature("function `" + name + "` is not supported", n.span);
                return true;
            });
        });
        for (const plan::LogicalPlan* c : p->children())
            if (c != nullptr) todo.push_back(c);
    }
    if (!first) return std::nullopt;
    return located_error("Cypher lower error: " + first->to_string(), query, first->span);
}

std::vector<std::string> first_row_columns(const std::vector<Row>& rows) {
    std::vector<std::string> names;
    if (rows.empty()) return names;
    for (const auto& [name, value] : rows.front()) names.push_back(name);
    return names;
}

bool is_write_operator(const plan::LogicalPlan& p) {
    return p.get_if<plan::Create>() || p.get_if<plan::Merge>() || p.get_if<plan::Set>() ||
           p.get_if<plan::Remove>() || p.get_if<plan::Delete>() || p.get_if<plan::Foreach>();
}

bool is_write_plan(const plan::LogicalPlan& root) {
    if (is_write_operator(root)) return true;
    for (const plan::LogicalPlan* child : root.children()) {
        if (child->contains_write()) return true;
    }
    return false;
}

walker::ExecContext context_for(const plan::LogicalPlan& plan, const std::shared_ptr<SlotTable>& slots,
                                const RequestSetting& setting) {
    walker::ExecContext ctx = walker::ExecContext::for_plan(plan);
    // The table the plan's variables were resolved against, so that they read by slot.
    if (slots) ctx.slots = slots;
    ctx.procedures = setting.runners.procedures;
    ctx.vector_search = setting.runners.vector_search;
    ctx.vector_filter_candidate_cap = setting.vector_filter_candidate_cap;
    ctx.text_filter_candidate_cap = setting.text_filter_candidate_cap;
    return ctx;
}

// Committed data only: writes staged and not yet committed stay staged and unseen.
ExecResult<std::vector<Row>> run_read(const plan::LogicalPlan& plan, const std::shared_ptr<SlotTable>& slots,
                                      const RequestSetting& setting,
                                      const query_switches::Switches& switches, const WriterSession& session,
                                      const Params& params) {
    Snapshot snap = session.snapshot();
    if (setting.cache) snap.set_sst_cache(setting.cache);
    if (setting.edge_readers) snap.share_edge_readers(setting.edge_readers);
    ReadContext context;
    context.runtime = setting.runtime;
    context.cancel = setting.cancel;
    snap.set_read_context(std::move(context));
    const walker::ExecContext ctx = context_for(plan, slots, setting);
    ProfileGuard profile("walker::execute");
    if (!switches.factorize) return walker::execute(plan, snap, params, nullptr, ctx);
    auto table = walker::execute_factorized(plan, snap, params, nullptr, ctx);
    if (!table) return err(std::move(table).error());
    std::vector<Row> rows = factor::FactorizedTable::to_rows(*table);
    KORVEL_TRY(walker::check_row_cap(rows.size()));
    return rows;
}

// Ends a write statement's staged writes on every way out but a successful commit, a C++
// exception included: nothing of a failed statement may be committed later. A failure drops the
// whole staged batch; a statement whose caller stopped waiting is taken back to its savepoint
// instead, leaving what the direct methods staged before it.
class StatementGuard {
public:
    StatementGuard(WriterSession& session, Savepoint start) : session_(session), start_(start) {}
    ~StatementGuard() { discard(); }
    StatementGuard(const StatementGuard&) = delete;
    StatementGuard& operator=(const StatementGuard&) = delete;

    void committed() { done_ = true; }
    // At most once; a discard that fails has poisoned the session, which reports it itself.
    void discard() {
        if (done_) return;
        done_ = true;
        (void)session_.discard_pending();
    }
    void take_back() {
        if (done_) return;
        done_ = true;
        (void)session_.rollback_to(start_);
    }

private:
    WriterSession& session_;
    Savepoint start_;
    bool done_ = false;
};

ExecResult<std::vector<Row>> run_write(const plan::LogicalPlan& plan, const std::shared_ptr<SlotTable>& slots,
                                       const RequestSetting& setting,
                                       WriterSession& session, const Params& params) {
    auto start = session.savepoint();
    if (!start) return err(ExecError(std::move(start).error()));
    StatementGuard guard(session, *start);
    const walker::ExecContext ctx = context_for(plan, slots, setting);
    // The caller's cancellation stops the statement, and then its commit, at their next check:
    // the commit checks up to its durable writes, and from there runs to its end.
    const query_deadline::CancelScope cancel(setting.cancel);
    ExecResult<std::vector<Row>> rows =
        limits::scope(std::nullopt, [&] { return writer::execute_write(plan, session, params, ctx); });
    if (!rows) {
        if (setting.cancel.cancelled()) {
            guard.take_back();
        } else {
            guard.discard();
        }
        return rows;
    }
    // The last moment a cancellation can win: the caller may have stopped waiting without the
    // token having fired yet, and its next call must not find this statement staged.
    if (setting.cancel.cancelled() || (setting.still_awaited && !setting.still_awaited())) {
        guard.take_back();
        return err(ExecError(StorageError(storage_error::Cancelled{})));
    }
    auto commit = session.commit_batch();
    if (!commit) {
        // A cancelled commit wrote nothing and kept the batch: the statement is taken back as
        // one cancelled while it ran. Any other failure drops the batch.
        if (commit.error().is<storage_error::Cancelled>()) {
            guard.take_back();
        } else {
            guard.discard();
        }
        return err(ExecError(std::move(commit).error()));
    }
    guard.committed();
    return rows;
}

}  // namespace

Runners Runners::standard() {
    return Runners{walker::call_procedure, walker::search_procs::run_vector_search};
}

namespace {

// Parses, lowers and optimizes a statement that is not a schema command; a schema command runs
// here and its output comes back in `schema_output`.
Result<std::shared_ptr<const CompiledStatement>, RequestFailure> compile(
    std::string_view query, const RequestSetting& setting, WriterSession& session,
    const query_switches::Switches& switches, std::optional<QueryOutput>& schema_output) {
    auto parsed = cypher::parse(query);
    if (!parsed) return err(located_error(parsed.error().render(), query, parsed.error().span));
    const cypher::Query& statement = *parsed;

    if (auto command = cypher::sole_schema_command(statement)) {
        auto done = schema_statement::run(session, *command);
        if (!done) return err(RequestFailure{FailureClass::RuntimeError, "korvel storage error: " + done.error().message()});
        schema_output = QueryOutput{std::move(done->columns), std::move(done->rows)};
        return std::shared_ptr<const CompiledStatement>();
    }

    const bool explain = statement.explain;
    const Manifest& manifest = session.manifest_state().manifest;
    const std::shared_ptr<const statistics::StatisticsView> view =
        setting.views ? setting.views->view_for(manifest)
                      : std::make_shared<const statistics::StatisticsView>(statistics::build_view(manifest));
    // The parsed statement is not needed after lowering, which consumes it.
    auto lowered = lower::lower_query(std::move(parsed).value(), /*wrap_write_only=*/true);
    if (!lowered) {
        return err(located_error("Cypher lower error: " + lowered.error().to_string(), query, lowered.error().span));
    }
    if (auto refused = unknown_function(*lowered, query)) return err(std::move(*refused));
    optimize::OptimizeOptions options;
    options.switches = switches;
    auto compiled = std::make_shared<CompiledStatement>();
    compiled->plan = optimize::optimize_plan(std::move(*lowered), *view, options, nullptr);
    compiled->slots = walker::resolve_slots(compiled->plan);
    compiled->writes = is_write_plan(compiled->plan);
    compiled->explain = explain;
    compiled->columns = projected_columns(compiled->plan);
    return std::shared_ptr<const CompiledStatement>(std::move(compiled));
}

}  // namespace

QueryOutcome run_query(std::string_view query, const RequestSetting& setting, WriterSession& session,
                       const Params& params) {
    const query_switches::Switches switches = setting.switches ? *setting.switches : query_switches::read();
    // Switches read per request may differ between two runs of one text: such a caller plans
    // every time.
    PlanCache* const plans = setting.switches ? setting.plans : nullptr;
    std::shared_ptr<const CompiledStatement> compiled;
    if (plans != nullptr) compiled = plans->find(query, session.manifest_state().manifest);
    if (!compiled) {
        std::optional<QueryOutput> schema_output;
        compiled = KORVEL_TRY(compile(query, setting, session, switches, schema_output));
        if (schema_output) return std::move(*schema_output);
        if (plans != nullptr) plans->insert(query, session.manifest_state().manifest, compiled);
    }
    const plan::LogicalPlan& plan = compiled->plan;
    const bool writes = compiled->writes;
    // EXPLAIN is typed to look at a plan: running its write would change the graph unasked.
    if (compiled->explain && writes) return err(value_error(std::string(kExplainWriteRefused)));
    std::optional<std::vector<std::string>> columns = compiled->columns;
    query_memory::Budget budget{setting.memory_budget, 0};
    const query_memory::Scope memory(&budget);
    auto rows = writes ? run_write(plan, compiled->slots, setting, session, params)
                       : run_read(plan, compiled->slots, setting, switches, session, params);
    if (!rows) return err(execution_error(as_interruption(std::move(rows).error())));
    QueryOutput out;
    out.columns = columns ? std::move(*columns) : first_row_columns(*rows);
    out.rows = std::move(*rows);
    return out;
}

}  // namespace korvel::session
