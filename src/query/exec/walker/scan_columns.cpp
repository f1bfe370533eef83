// Aggregation and ORDER BY ... LIMIT straight over a node scan that reads only the properties
// the statement uses, as column batches: no row map, node value or group of rows per scanned
// node. The scan's terms, the filters and the row caps give what the general path gives; any
// evaluation error (in a filter too) hands the statement back to it, which reports its own.
// Stretches of the scan run on the runtime's threads; what depends on the order of rows (sums,
// lists, ties) is put together in the scan's order, so the answers are the same on any number
// of threads.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/property_predicate.h"
#include "core/runtime/threads.h"
#include "core/stable_sort.h"
#include "query/exec/columnar/expressions.h"
#include "query/exec/expr/evaluate.h"
#include "query/exec/walker/aggregate.h"
#include "query/exec/walker/checked_sort.h"
#include "query/exec/walker/fast_paths.h"
#include "query/exec/walker/operators.h"
#include "query/exec/walker/scan_filter.h"
#include "query/exec/walker/sort.h"
#include "query/exec/walker/value_order.h"
#include "query/plan/expr_walk.h"
#include "storage/read/snapshot.h"

namespace korvel::walker {

namespace {

using AggKind = plan::AggregateFunction::Kind;
// The statement's rows, or nothing when it is handed back to the general path.
using Folded = std::optional<Rows>;

// Past this many rows kept, reading each winner back by id stops paying.
constexpr uint64_t kMaxTopK = 4096;

// The property `e` is, when it is exactly `variable.p`.
const std::string* plain_property(const cypher::Expr& e, const std::string& variable) {
    const auto* access = e.get_if<cypher::PropertyAccess>();
    const auto* base = access && access->target ? access->target->get_if<cypher::Variable>() : nullptr;
    return base && base->name.name == variable ? &access->key.name : nullptr;
}

// Adds to `props` the properties `e` reads of `variable`; false when it may read the variable
// any other way (whole, through a pattern, or under a binder that could rename it), as then a
// node holding only those properties could change the answer.
bool add_property_reads(const cypher::Expr& e, const std::string& variable, std::vector<std::string>& props) {
    // The walk visits a property read's target after the read itself: that use is not bare.
    std::vector<const cypher::Expr*> targets;
    return plan::walk_expr(e, plan::Reach::Patterns, [&](const cypher::Expr& x) {
        if (const std::string* p = plain_property(x, variable)) {
            // `v._id` is the node's id, which no property column holds.
            if (*p == "_id") return false;
            if (std::find(props.begin(), props.end(), *p) == props.end()) props.push_back(*p);
            targets.push_back(x.get_if<cypher::PropertyAccess>()->target.get());
            return true;
        }
        if (const auto* v = x.get_if<cypher::Variable>())
            return v->name.name != variable || std::find(targets.begin(), targets.end(), &x) != targets.end();
        return !(x.is<cypher::PatternPredicate>() || x.is<cypher::ExistsSubquery>() ||
                 x.is<cypher::PatternComprehension>() || x.is<cypher::ListComprehension>() ||
                 x.is<cypher::Quantifier>() || x.is<cypher::Reduce>());
    });
}

// The properties read that the scan's own projection keeps: the others are null on its rows.
std::vector<std::string> within_projection(const plan::NodeScan& scan, std::vector<std::string> props) {
    if (!scan.projection) return props;
    const std::vector<std::string>& kept = *scan.projection;
    std::erase_if(props, [&](const std::string& p) { return std::find(kept.begin(), kept.end(), p) == kept.end(); });
    return props;
}

// The labelled or unlabelled scan under a chain of Filters, the filters outermost first.
const plan::NodeScan* scan_below_filters(const plan::LogicalPlan* p, std::vector<const plan::Filter*>& filters) {
    while (p) {
        if (const auto* filter = p->get_if<plan::Filter>()) {
            filters.push_back(filter);
            p = filter->input.get();
        } else {
            return p->get_if<plan::NodeScan>();
        }
    }
    return nullptr;
}

using columnar::Batch;
using columnar::BatchReader;
using columnar::Cell;
using columnar::Column;
using columnar::Program;
using columnar::Tag;

// A cell against a term's operand as predicates::compare_value orders the stored value, on the
// cell itself (no Value is built per row).
[[gnu::always_inline]] inline Ordering cell_order(const Cell& c, const StatScalar& v) {
    using SK = StatScalar::Kind;
    auto of = [](auto a, auto b) { return a < b ? Ordering::Less : b < a ? Ordering::Greater : Ordering::Equal; };
    // A NaN on either side orders with nothing.
    auto floats = [&](double a, double b) { return std::isnan(a) || std::isnan(b) ? Ordering::Incomparable : of(a, b); };
    switch (c.tag) {
        case Tag::Bool:
            if (v.kind == SK::Bool) return of(c.i != 0, v.b);
            break;
        case Tag::Int:
            if (v.kind == SK::Int32 || v.kind == SK::Date32 || v.kind == SK::Int64 || v.kind == SK::TimestampMicrosUtc)
                return of(c.i, v.i);
            if (v.kind == SK::Float32) return floats(static_cast<double>(c.i), double(v.f32()));
            if (v.kind == SK::Float64) return floats(static_cast<double>(c.i), v.f);
            break;
        case Tag::Float:
            if (v.kind == SK::Float32) return floats(c.d, double(v.f32()));
            if (v.kind == SK::Float64) return floats(c.d, v.f);
            if (v.kind == SK::Int32 || v.kind == SK::Int64) return floats(c.d, static_cast<double>(v.i));
            break;
        case Tag::Text:
            if (v.kind == SK::Utf8 || v.kind == SK::LargeUtf8) {
                const int o = c.s.compare(v.bytes);
                return o < 0 ? Ordering::Less : o > 0 ? Ordering::Greater : Ordering::Equal;
            }
            break;
        default: break;
    }
    return Ordering::Incomparable;
}

// Whether a pushed scan term holds for one cell, as PropertyPredicate::matches holds for the
// stored value; none for a value the term reads only as stored (boxed kinds), which hands the
// statement back.
[[gnu::always_inline]] inline std::optional<bool> term_holds(const PropertyPredicate& p, const Cell& c) {
    if (c.tag == Tag::Boxed) return std::nullopt;
    return p.holds(c.tag != Tag::Null, [&](const StatScalar& operand) { return cell_order(c, operand); });
}

// The processors this process may run on (its affinity mask), at least 1: more threads than
// that only take turns.
size_t usable_cpus() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return hardware_threads();
}

// The scanned nodes a batch at a time, holding only the properties the statement reads: the
// scan's terms and then the filters (innermost first) narrow each batch's selection, and the
// row caps are checked on the totals in the order the general path checks them.
class BatchScan {
public:
    BatchScan(const plan::NodeScan& scan, const Frame& f, std::vector<std::string> props)
        : scan_(scan), f_(f), props_(std::move(props)) {}

    // False when the statement goes back to the general path.
    ExecResult<bool> open(const std::vector<const plan::Filter*>& filters) {
        for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
            auto program = Program::compile((*it)->predicate, scan_.variable, props_, f_.params);
            if (!program) return false;
            filters_.push_back(std::move(*program));
        }
        if (scan_.label) {
            // Every name the terms read is a column too.
            names_ = props_;
            for (const PropertyPredicate& p : scan_.predicates) {
                auto at = std::find(names_.begin(), names_.end(), p.property);
                term_columns_.push_back(static_cast<size_t>(at - names_.begin()));
                if (at == names_.end()) names_.push_back(p.property);
            }
            columns_ = KORVEL_TRY(storage_read(f_.snapshot.scan_label_columns(*scan_.label, nullptr, &names_)));
            terms_ = &scan_.predicates;
        } else {
            // Every label: the scan's own reads apply the terms.
            names_ = props_;
            columns_.records = KORVEL_TRY(storage_read(f_.snapshot.scan_all_nodes(props_, scan_.predicates)));
            columns_.rows.resize(columns_.records.size());
            for (size_t i = 0; i < columns_.records.size(); ++i) columns_.rows[i].row = static_cast<uint32_t>(i);
        }
        reader_.emplace(columns_, names_, &names_);
        return true;
    }

    Program* compile(const cypher::Expr& e) {
        auto p = Program::compile(e, scan_.variable, props_, f_.params);
        if (!p) return nullptr;
        programs_.push_back(std::make_unique<Program>(std::move(*p)));
        return programs_.back().get();
    }

    // The stretches of the scan the threads take one at a time: the answer's rows in order.
    size_t segments() const {
        const size_t rows = segment_rows();
        return (reader_->total() + rows - 1) / rows;
    }

    // Calls work(segment, batch) with each batch's survivors, the segments on the runtime's
    // threads (a segment's batches in order on one thread); false when the statement goes back
    // (work's own false included). The outcome is the first segment's that stopped, so an error
    // or hand-back is the one a scan batch by batch meets first; the row caps are checked on the
    // totals, in the order the general path checks them.
    template <class Work>
    ExecResult<bool> run(Work&& work) {
        return run(work, [](size_t) -> ExecResult<bool> { return true; });
    }

    // The same, calling done(segment) on the thread that ran it once a segment has passed all
    // its batches to work (its false or error ending the statement like work's).
    template <class Work, class Done>
    ExecResult<bool> run(Work&& work, Done&& done) {
        const size_t count = segments();
        const size_t per_segment = segment_rows();
        const size_t rows = BatchReader::rows_per_batch();
        std::vector<Tally> tallies(count);
        // The first segment that stopped: later ones stop at their next batch.
        std::atomic<size_t> stopped{SIZE_MAX};
        auto stop = [&](size_t s) {
            size_t now = stopped.load(std::memory_order_relaxed);
            while (s < now && !stopped.compare_exchange_weak(now, s, std::memory_order_relaxed)) {
            }
        };
        auto segment = [&](size_t s) -> ExecResult<bool> {
            Tally& t = tallies[s];
            t.kept.assign(filters_.size(), 0);
            // A reader of its own: its caches are per thread.
            BatchReader reader(columns_, names_, &names_);
            Batch b;
            const size_t end = std::min(reader.total(), (s + 1) * per_segment);
            for (size_t begin = s * per_segment; begin < end; begin += rows) {
                if (stopped.load(std::memory_order_relaxed) < s) return true;
                KORVEL_TRY(check_deadline(f_));
                if (!reader.fill(b, begin)) return false;
                if (!apply_terms(b)) return false;
                t.scanned += b.selection.size();
                for (size_t k = 0; k < filters_.size(); ++k) {
                    if (!filters_[k].filter(b)) return false;
                    t.kept[k] += b.selection.size();
                }
                if (!b.selection.empty() && !KORVEL_TRY(work(s, b))) return false;
            }
            return done(s);
        };
        const size_t width = std::min(count, std::min(kThreads, usable_cpus()));
        auto ran = f_.snapshot.read_context().run_parallel(count, std::max<size_t>(width, 1), [&](size_t s) -> StorageResult<void> {
            auto r = segment(s);
            if (!r) {
                tallies[s].error = std::move(r).error();
                stop(s);
            } else if (!*r) {
                tallies[s].handed_back = true;
                stop(s);
            }
            return {};
        });
        for (Tally& t : tallies) {
            if (t.error) return err(std::move(*t.error));
            if (t.handed_back) return false;
        }
        // A failure outside the segments' own outcomes (a thread that could not start, a throw).
        if (!ran) return err(from_storage(std::move(ran).error()));
        uint64_t scanned = 0;
        std::vector<uint64_t> kept(filters_.size(), 0);
        for (const Tally& t : tallies) {
            scanned += t.scanned;
            for (size_t k = 0; k < kept.size(); ++k) kept[k] += t.kept[k];
        }
        KORVEL_TRY(check_row_cap(scanned));
        for (uint64_t k : kept) KORVEL_TRY(check_row_cap(k));
        return true;
    }

    // Calls work(batch) with each batch's survivors in scan order on this thread; false when the
    // statement goes back (work's own false included). For work that keeps the answer's rows in
    // order and may stop early, as a LIMIT does.
    template <class Work>
    ExecResult<bool> run_in_order(Work&& work) {
        uint64_t scanned = 0;
        std::vector<uint64_t> kept(filters_.size(), 0);
        Batch b;
        for (size_t begin = 0; begin < reader_->total(); begin += BatchReader::rows_per_batch()) {
            KORVEL_TRY(check_deadline(f_));
            if (!reader_->fill(b, begin)) return false;
            if (!apply_terms(b)) return false;
            scanned += b.selection.size();
            for (size_t k = 0; k < filters_.size(); ++k) {
                if (!filters_[k].filter(b)) return false;
                kept[k] += b.selection.size();
            }
            if (!b.selection.empty() && !KORVEL_TRY(work(b))) return false;
        }
        KORVEL_TRY(check_row_cap(scanned));
        for (uint64_t k : kept) KORVEL_TRY(check_row_cap(k));
        return true;
    }

    NodeId id_at(size_t at) const { return reader_->id_at(at); }

    // Row `row` of batch `b` (answer row `at`) as the scan projected to `names` gives its node:
    // its id and labels, and the names among the batch's columns that hold a value.
    RuntimeValue projected_node(size_t at, const Batch& b, size_t row, const std::vector<std::string>& names) {
        NodeValue v;
        v.id = reader_->id_at(at);
        v.projected = true;
        const NodeColumnRow& r = columns_.rows[at];
        if (r.table == NodeColumnRow::kRecordSource) {
            const std::set<std::string>& labels = columns_.records[r.row].labels;
            v.labels.assign(labels.begin(), labels.end());
        } else {
            const NodeColumnTable& t = *columns_.tables[r.table];
            nodes::row_label_names(t.batches[r.batch], r.row, columns_.dictionary, t.scope, label_names_);
            for (const std::string* l : label_names_) v.labels.push_back(*l);
        }
        for (const std::string& name : names) {
            const auto at_name = std::find(names_.begin(), names_.end(), name);
            if (at_name == names_.end()) continue;
            RuntimeValue value = b.columns[static_cast<size_t>(at_name - names_.begin())].value(row);
            if (!value.is_null()) v.properties.emplace(name, std::move(value));
        }
        return RuntimeValue::node(std::move(v));
    }

private:
    // Threads at most; each takes segments of this many batches.
    static constexpr size_t kThreads = 8;
    static constexpr size_t kSegmentBatches = 8;
    static size_t segment_rows() { return BatchReader::rows_per_batch() * kSegmentBatches; }

    struct Tally {
        uint64_t scanned = 0;
        std::vector<uint64_t> kept;  // per filter
        std::optional<ExecError> error;
        bool handed_back = false;
    };

    // Narrows the selection to the rows every scan term holds for; false to hand back.
    bool apply_terms(Batch& b) const {
        if (!terms_ || terms_->empty()) return true;
        size_t out = 0;
        for (uint32_t i : b.selection) {
            bool keep = true;
            for (size_t t = 0; t < terms_->size(); ++t) {
                const std::optional<bool> holds = term_holds((*terms_)[t], b.columns[term_columns_[t]][i]);
                if (!holds) return false;
                if (!*holds) {
                    keep = false;
                    break;
                }
            }
            if (keep) b.selection[out++] = i;
        }
        b.selection.resize(out);
        return true;
    }

    const plan::NodeScan& scan_;
    const Frame& f_;
    std::vector<std::string> props_;
    std::vector<std::string> names_;
    NodeColumnScan columns_;
    const std::vector<PropertyPredicate>* terms_ = nullptr;
    std::vector<size_t> term_columns_;  // the column each term reads
    std::optional<BatchReader> reader_;
    std::vector<Program> filters_;
    std::vector<std::unique_ptr<Program>> programs_;
    std::vector<const std::string*> label_names_;
};

// Orders two cells as compare_values orders their values, on the typed loop where it can:
// none for kinds it leaves to compare_values.
// Inlined: the top-k loop calls it once per scanned row.
[[gnu::always_inline]] inline std::optional<int> typed_order(const Cell& a, const Cell& b) {
    if (a.tag == Tag::Int && b.tag == Tag::Int) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    if (a.tag == Tag::Text && b.tag == Tag::Text) {
        const int c = a.s.compare(b.s);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.tag == Tag::Float && b.tag == Tag::Float && !std::isnan(a.d) && !std::isnan(b.d))
        return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
    return std::nullopt;
}

// A cell of a kept value (its text owned).
struct Held {
    Cell cell;
    std::string text;
    RuntimeValue boxed;

    void set(const Column& column, const Cell& c) {
        cell = c;
        if (c.tag == Tag::Text) {
            text.assign(c.s);
            cell.s = text;
        } else if (c.tag == Tag::Boxed) {
            boxed = column.boxed(c);
        }
    }
    RuntimeValue value() const {
        if (cell.tag == Tag::Boxed) return boxed;
        if (cell.tag == Tag::Text) return RuntimeValue::string(text);
        Column none;
        return none.value_of(cell);
    }
};

// One aggregate's running state, updated row by row as aggregate_statistics would over the
// group's rows in the same order.
struct Running {
    uint64_t count = 0;  // values seen (rows for count(*))
    int64_t whole = 0;
    double real = 0;
    bool floating = false;
    std::optional<Held> best;
    std::set<std::string, std::less<>> seen;  // canonical keys, for DISTINCT
    RuntimeList values;                       // collect, and sum / avg over DISTINCT values
};

bool streamable(const plan::AggregateFunction& fn) {
    switch (fn.kind) {
        case AggKind::Count: return true;
        case AggKind::Sum:
        case AggKind::Avg:
        case AggKind::Min:
        case AggKind::Max:
        case AggKind::Collect: return fn.arg.has_value();
        default: return false;
    }
}

// Folds one value in; false where the general path would fail (its message is its own to give).
bool fold(const plan::AggregateFunction& fn, Running& r, const Column& column, const Cell& c, std::string& key) {
    if (c.tag == Tag::Null) return true;
    const bool min_max = fn.kind == AggKind::Min || fn.kind == AggKind::Max;
    if (fn.distinct && !min_max) {
        key.clear();
        RuntimeValue::canonical_key(key, column.value_of(c));
        if (!r.seen.insert(key).second) return true;
        // Summed once every distinct value is known, as the general path sums them.
        if (fn.kind == AggKind::Sum || fn.kind == AggKind::Avg) {
            r.values.push_back(column.value_of(c));
            return true;
        }
    }
    switch (fn.kind) {
        case AggKind::Count: ++r.count; return true;
        case AggKind::Collect: r.values.push_back(column.value_of(c)); return true;
        case AggKind::Sum:
        case AggKind::Avg:
            ++r.count;
            if (c.tag == Tag::Int) {
                if (r.floating) {
                    r.real += static_cast<double>(c.i);
                    return true;
                }
                return !__builtin_add_overflow(r.whole, c.i, &r.whole);
            }
            if (c.tag == Tag::Float) {
                if (!r.floating) {
                    r.floating = true;
                    r.real = static_cast<double>(r.whole);
                }
                r.real += c.d;
                return true;
            }
            return false;
        case AggKind::Min:
        case AggKind::Max: {
            if (!r.best) {
                r.best.emplace().set(column, c);
                return true;
            }
            std::optional<int> order = typed_order(r.best->cell, c);
            const int o = order ? *order : [&] {
                const auto w = compare_values(r.best->value(), column.value_of(c));
                return w < 0 ? -1 : w > 0 ? 1 : 0;
            }();
            // min keeps the earlier of equal values, max the later one.
            if (fn.kind == AggKind::Min ? o > 0 : o <= 0) r.best->set(column, c);
            return true;
        }
        default: return false;
    }
}

ExecResult<std::optional<RuntimeValue>> result_of(const plan::AggregateFunction& fn, Running& r) {
    using Out = std::optional<RuntimeValue>;
    switch (fn.kind) {
        case AggKind::Count: return Out(RuntimeValue::integer(static_cast<int64_t>(r.count)));
        case AggKind::Collect: return Out(RuntimeValue::list(std::move(r.values)));
        case AggKind::Sum:
            return Out(r.floating ? RuntimeValue::float64(r.real) : RuntimeValue::integer(r.whole));
        case AggKind::Avg: {
            if (r.count == 0) return Out(RuntimeValue::null());
            const double total = r.floating ? r.real : static_cast<double>(r.whole);
            return Out(RuntimeValue::float64(total / static_cast<double>(r.count)));
        }
        default: return Out(r.best ? r.best->value() : RuntimeValue::null());
    }
}

struct GroupState {
    std::string key;
    std::vector<RuntimeValue> values;
    std::vector<Running> running;
};

// Groups by their canonical keys, with the integer and text values of a single grouping key
// remembered by value, so that most rows find their group without building its key.
// The values of one grouping key over a batch's selected rows: its own column, or a property
// read alone seen in the batch's column through the selection.
struct KeyCells {
    const Column* column = nullptr;
    const uint32_t* selection = nullptr;  // none: the column holds the selected rows in order

    const Cell& operator[](size_t i) const { return (*column)[selection ? selection[i] : i]; }
    RuntimeValue value(size_t i) const { return column->value_of((*this)[i]); }
};

class GroupTable {
public:
    GroupTable(size_t keys, size_t aggregates) : keys_(keys), aggregates_(aggregates) {}

    // The group of the row at `i` of the key columns.
    size_t group_of(const std::vector<KeyCells>& columns, size_t i) {
        if (keys_ == 0 && !groups_.empty()) return 0;
        if (keys_ == 1) {
            const Cell& c = columns[0][i];
            if (c.tag == Tag::Int) {
                if (auto g = ints_.find(static_cast<uint64_t>(c.i))) return *g;
                const size_t g = find(columns, i);
                ints_.insert(static_cast<uint64_t>(c.i), g);
                return g;
            }
            // A short text is its own 64-bit key: no hashing of bytes, no comparing of them.
            if (c.tag == Tag::Text && c.s.size() < 8) {
                uint64_t key = c.s.size();
                for (size_t b = 0; b < c.s.size(); ++b) key |= static_cast<uint64_t>(static_cast<uint8_t>(c.s[b])) << (8 * (b + 1));
                if (auto g = short_texts_.find(key)) return *g;
                const size_t g = find(columns, i);
                short_texts_.insert(key, g);
                return g;
            }
            if (c.tag == Tag::Text) {
                if (auto it = texts_.find(c.s); it != texts_.end()) return it->second;
                const size_t g = find(columns, i);
                texts_.emplace(std::string(c.s), g);
                return g;
            }
        }
        return find(columns, i);
    }
    std::vector<GroupState>& groups() { return groups_; }

    // The group of another table's group (its key and first values taken when new here).
    size_t adopt(GroupState& other) {
        auto [it, created] = by_key_.try_emplace(other.key, groups_.size());
        if (created) {
            GroupState& g = groups_.emplace_back();
            g.key = other.key;
            g.values = std::move(other.values);
            g.running.resize(aggregates_);
        }
        return it->second;
    }

private:
    size_t find(const std::vector<KeyCells>& columns, size_t i) {
        key_.clear();
        values_.clear();
        for (const KeyCells& c : columns) {
            values_.push_back(c.value(i));
            RuntimeValue::canonical_key(key_, values_.back());
            key_ += '|';
        }
        auto [it, created] = by_key_.try_emplace(key_, groups_.size());
        if (created) {
            GroupState& g = groups_.emplace_back();
            g.key = key_;
            g.values = values_;
            g.running.resize(aggregates_);
        }
        return it->second;
    }

    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    size_t keys_, aggregates_;
    std::vector<GroupState> groups_;
    std::unordered_map<std::string, size_t> by_key_;
    // Group by 64-bit key, open addressing: a grouping has few groups and each row looks once.
    class KeyMap {
    public:
        std::optional<size_t> find(uint64_t key) const {
            if (slots_.empty()) return std::nullopt;
            for (size_t at = slot(key);; at = (at + 1) & (slots_.size() - 1)) {
                const auto& [k, g] = slots_[at];
                if (g == 0) return std::nullopt;
                if (k == key) return g - 1;
            }
        }
        void insert(uint64_t key, size_t group) {
            if ((used_ + 1) * 2 > slots_.size()) {
                std::vector<std::pair<uint64_t, size_t>> old(std::max<size_t>(16, slots_.size() * 2));
                old.swap(slots_);
                bits_ = static_cast<unsigned>(std::countr_zero(slots_.size()));
                for (const auto& [k, g] : old)
                    if (g != 0) place(k, g);
            }
            place(key, group + 1);
            ++used_;
        }

    private:
        size_t slot(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits_)); }
        void place(uint64_t key, size_t stored) {
            size_t at = slot(key);
            while (slots_[at].second != 0) at = (at + 1) & (slots_.size() - 1);
            slots_[at] = {key, stored};
        }
        std::vector<std::pair<uint64_t, size_t>> slots_;  // (key, group + 1); 0: empty
        size_t used_ = 0;
        unsigned bits_ = 0;
    };
    KeyMap ints_;
    KeyMap short_texts_;
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> texts_;
    std::string key_;
    std::vector<RuntimeValue> values_;
};

}  // namespace

ExecResult<std::optional<Rows>> aggregate_over_scan(const plan::Aggregate& op, const Frame& f) {
    std::vector<const plan::Filter*> filters;
    const plan::NodeScan* scan = scan_below_filters(op.input.get(), filters);
    if (!scan) return Folded();
    std::vector<std::string> props;
    for (const plan::Filter* filter : filters)
        if (!add_property_reads(filter->predicate, scan->variable, props)) return Folded();
    for (const plan::GroupKey& g : op.group_keys)
        if (!add_property_reads(g.expr, scan->variable, props)) return Folded();
    // count(*) and count(v) count rows: a scanned node is never null.
    std::vector<bool> counts_rows;
    for (const plan::AggregateItem& a : op.aggregates) {
        if (!streamable(a.function)) return Folded();
        const cypher::Variable* whole = a.function.arg ? a.function.arg->get_if<cypher::Variable>() : nullptr;
        counts_rows.push_back(a.function.kind == AggKind::Count && !a.function.distinct &&
                              (!a.function.arg || (whole && whole->name.name == scan->variable)));
        if (counts_rows.back()) continue;
        if (!a.function.arg || !add_property_reads(*a.function.arg, scan->variable, props)) return Folded();
    }
    BatchScan nodes(*scan, f, within_projection(*scan, props));
    if (!KORVEL_TRY(nodes.open(filters))) return Folded();
    std::vector<Program*> keys, args;
    for (const plan::GroupKey& g : op.group_keys) {
        keys.push_back(nodes.compile(g.expr));
        if (!keys.back()) return Folded();
    }
    for (size_t a = 0; a < op.aggregates.size(); ++a) {
        args.push_back(counts_rows[a] ? nullptr : nodes.compile(*op.aggregates[a].function.arg));
        if (!counts_rows[a] && !args.back()) return Folded();
    }

    // Each segment groups its rows and counts rows on its own thread, keeping the values the
    // other aggregates fold; the folds then run segment by segment in the scan's order, so
    // every group's values arrive in the order the general path gives them (float sums and
    // collect() lists included).
    struct Folds {
        std::vector<uint32_t> group_of;  // per selected row, its group in the segment's table
        std::vector<Column> args;        // per aggregate, its values (none for counted rows)
    };
    struct Segment {
        std::optional<GroupTable> groups;
        std::vector<Folds> batches;
    };
    const bool folds = std::find(counts_rows.begin(), counts_rows.end(), false) != counts_rows.end();
    std::vector<Segment> segments(nodes.segments());
    GroupTable groups(keys.size(), op.aggregates.size());
    std::vector<uint32_t> global;
    std::vector<Running*> target;
    std::string scratch;
    // Folds one segment's values into the groups (false: the general path's to answer), then
    // lets them go, before the next segment's. The segment that finishes last in line merges
    // every one waiting behind it, so the merge checks the limits batch by batch: a cut leaves
    // half-merged groups that the failed statement drops.
    auto merge = [&](Segment& seg) -> ExecResult<bool> {
        if (!seg.groups) return true;
        global.clear();
        for (GroupState& local : seg.groups->groups()) {
            const size_t g = groups.adopt(local);
            global.push_back(static_cast<uint32_t>(g));
            for (size_t a = 0; a < args.size(); ++a)
                if (!args[a]) groups.groups()[g].running[a].count += local.running[a].count;
        }
        for (size_t a = 0; a < args.size(); ++a) {
            if (!args[a]) continue;
            const plan::AggregateFunction& fn = op.aggregates[a].function;
            // Each of the segment's groups' running state for this aggregate.
            target.clear();
            for (uint32_t g : global) target.push_back(&groups.groups()[g].running[a]);
            // A plain sum or average of floats is the common case: added in place.
            const bool sums = !fn.distinct && (fn.kind == AggKind::Sum || fn.kind == AggKind::Avg);
            for (Folds& batch : seg.batches) {
                KORVEL_TRY(check_deadline(f));
                const Column& column = batch.args[a];
                for (size_t i = 0; i < batch.group_of.size(); ++i) {
                    Running& r = *target[batch.group_of[i]];
                    const Cell& c = column[i];
                    if (sums && c.tag == Tag::Float && r.floating) {
                        ++r.count;
                        r.real += c.d;
                    } else if (!fold(fn, r, column, c, scratch)) {
                        return false;
                    }
                }
            }
        }
        seg = Segment();
        return true;
    };
    // Segments are folded in the scan's order as they finish, by whichever thread finishes the
    // one next in line, so the values kept at once stay few.
    std::mutex merging;
    std::vector<char> finished(segments.size(), 0);
    size_t next = 0;
    auto done = [&](size_t s) -> ExecResult<bool> {
        std::lock_guard lock(merging);
        finished[s] = 1;
        for (; next < segments.size() && finished[next]; ++next)
            if (!KORVEL_TRY(merge(segments[next]))) return false;
        return true;
    };
    const bool folded = KORVEL_TRY(nodes.run([&](size_t s, const Batch& b) -> ExecResult<bool> {
        Segment& seg = segments[s];
        if (!seg.groups) seg.groups.emplace(keys.size(), op.aggregates.size());
        std::vector<Column> key_columns(keys.size());
        std::vector<KeyCells> key_cells(keys.size());
        for (size_t k = 0; k < keys.size(); ++k) {
            if (const std::optional<size_t> at = keys[k]->property()) {
                key_cells[k] = {&b.columns[*at], b.selection.data()};
                continue;
            }
            if (!keys[k]->run(b, key_columns[k])) return false;
            key_cells[k] = {&key_columns[k], nullptr};
        }
        Folds out;
        out.args.resize(args.size());
        for (size_t a = 0; a < args.size(); ++a)
            if (args[a] && !args[a]->run(b, out.args[a])) return false;
        const size_t n = b.selection.size();
        out.group_of.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const size_t g = seg.groups->group_of(key_cells, i);
            out.group_of[i] = static_cast<uint32_t>(g);
            std::vector<Running>& running = seg.groups->groups()[g].running;
            for (size_t a = 0; a < args.size(); ++a)
                if (!args[a]) ++running[a].count;
        }
        if (folds) {
            // Kept past the batch, whose storage its texts may view.
            for (Column& c : out.args) c.own_texts();
            seg.batches.push_back(std::move(out));
        }
        return true;
    }, done));
    if (!folded) return Folded();

    Rows out;
    std::vector<GroupState>& all = groups.groups();
    if (op.group_keys.empty() && all.empty()) {
        Row row;
        for (const plan::AggregateItem& a : op.aggregates)
            row.insert_or_assign(a.name, KORVEL_TRY(aggregate_statistics(a.function, {}, f.params)));
        out.push_back(std::move(row));
        return Folded(std::move(out));
    }
    // Groups in the byte order of their keys, as the general path lists them. A million groups
    // take long to order and to turn into rows: both check the limits as they go.
    std::vector<GroupState*> ordered;
    ordered.reserve(all.size());
    for (GroupState& g : all) ordered.push_back(&g);
    KORVEL_TRY(checked_stable_sort(ordered, [](const GroupState* a, const GroupState* b) { return a->key < b->key; }));
    out.reserve(ordered.size());
    DeadlineTicker ticker(f);
    for (GroupState* g : ordered) {
        KORVEL_TRY(ticker.tick());
        Row row;
        for (size_t i = 0; i < op.group_keys.size(); ++i)
            row.insert_or_assign(op.group_keys[i].name, std::move(g->values[i]));
        for (size_t a = 0; a < op.aggregates.size(); ++a) {
            const plan::AggregateFunction& fn = op.aggregates[a].function;
            Running& r = g->running[a];
            // Sums of DISTINCT values are the general path's sums over the values kept.
            if (fn.distinct && (fn.kind == AggKind::Sum || fn.kind == AggKind::Avg)) {
                auto total = aggregate_sum_avg(r.values);
                if (!total) return Folded();
                if (fn.kind == AggKind::Sum) {
                    row.insert_or_assign(op.aggregates[a].name, std::move(*total));
                    continue;
                }
                r.count = r.values.size();
                r.floating = total->get_if<double>() != nullptr;
                if (r.floating) r.real = *total->get_if<double>();
                else r.whole = *total->get_if<int64_t>();
            }
            auto v = KORVEL_TRY(result_of(fn, r));
            if (!v) return Folded();
            row.insert_or_assign(op.aggregates[a].name, std::move(*v));
        }
        out.push_back(std::move(row));
    }
    return Folded(std::move(out));
}

ExecResult<std::optional<Rows>> top_k_over_scan(const plan::LogicalPlan& input, const std::vector<plan::SortKey>& keys,
                                                uint64_t k, const Frame& f) {
    const plan::NodeScan* scan = input.get_if<plan::NodeScan>();
    if (!scan || !scan->label || keys.empty() || k == 0 || k > kMaxTopK) return Folded();
    std::vector<std::string> props;
    for (const plan::SortKey& key : keys)
        if (!add_property_reads(key.expr, scan->variable, props)) return Folded();

    BatchScan nodes(*scan, f, within_projection(*scan, props));
    if (!KORVEL_TRY(nodes.open({}))) return Folded();
    std::vector<Program*> programs;
    for (const plan::SortKey& key : keys) {
        programs.push_back(nodes.compile(key.expr));
        if (!programs.back()) return Folded();
    }
    auto descending = std::make_shared<std::vector<bool>>();
    for (const plan::SortKey& key : keys) descending->push_back(key.descending);
    // The bounded sort's candidates and order; the payload stays empty, the arrival number
    // (the node's place in the scan) naming the node.
    auto less = [](const SortCandidate& x, const SortCandidate& y) { return order_by_compare(x, y) < 0; };
    // Each segment keeps its own k best; the k best of those are the scan's, as the arrival
    // number breaks every tie.
    struct Best {
        std::vector<SortCandidate> heap;
        std::vector<Column> columns;
        // The heap's last kept row's first key as a cell, once the heap is full (none when
        // its kind is not one typed_order takes).
        std::optional<Cell> front;
    };
    std::vector<Best> best(nodes.segments());
    auto refresh = [&](Best& t) {
        t.front.reset();
        if (t.heap.size() != k) return;
        const RuntimeValue& v = t.heap.front().keys.front();
        if (const int64_t* x = v.get_if<int64_t>()) t.front = Cell::integer(*x);
        else if (const double* x = v.get_if<double>()) t.front = Cell::real(*x);
        else if (const std::string* x = v.get_if<std::string>()) t.front = Cell::text(*x);
    };
    const bool ran = KORVEL_TRY(nodes.run([&](size_t s, const Batch& b) -> ExecResult<bool> {
        Best& t = best[s];
        std::vector<SortCandidate>& heap = t.heap;
        t.columns.resize(programs.size());
        for (size_t j = 0; j < programs.size(); ++j)
            if (!programs[j]->run(b, t.columns[j])) return false;
        SortCandidate c;
        c.descending = descending;
        for (size_t i = 0; i < b.selection.size(); ++i) {
            // A first key that orders strictly after the heap's last kept row, or ties it
            // alone (a later arrival loses ties), cannot enter: no value is built for it.
            if (t.front) {
                if (auto o = typed_order(t.columns[0][i], *t.front)) {
                    const int after = (*descending)[0] ? -*o : *o;
                    if (after > 0 || (after == 0 && keys.size() == 1)) continue;
                }
            }
            c.keys.clear();
            for (const Column& col : t.columns) c.keys.push_back(col.value(i));
            c.seq = b.begin + b.selection[i];
            if (heap.size() < k) {
                heap.push_back(c);
                std::push_heap(heap.begin(), heap.end(), less);
                refresh(t);
            } else if (less(c, heap.front())) {
                std::pop_heap(heap.begin(), heap.end(), less);
                std::swap(heap.back(), c);
                std::push_heap(heap.begin(), heap.end(), less);
                refresh(t);
            }
        }
        return true;
    }));
    if (!ran) return Folded();
    std::vector<SortCandidate> heap;
    for (Best& t : best) std::move(t.heap.begin(), t.heap.end(), std::back_inserter(heap));
    best.clear();
    korvel::stable_sort(heap.begin(), heap.end(), less);
    if (heap.size() > k) heap.resize(static_cast<size_t>(k));

    // The winners as the scan would have given them: read back whole (or as projected) by id.
    std::vector<NodeId> ids;
    ids.reserve(heap.size());
    for (const SortCandidate& w : heap) ids.push_back(nodes.id_at(static_cast<size_t>(w.seq)));
    auto read = scan->projection ? f.snapshot.batch_lookup_nodes_projected(*scan->label, ids, *scan->projection)
                                 : f.snapshot.batch_lookup_nodes(*scan->label, ids);
    const auto found = KORVEL_TRY(storage_read(std::move(read)));
    if (found.size() != ids.size()) return Folded();
    Rows rows;
    rows.reserve(found.size());
    for (const std::optional<NodeRecord>& r : found) {
        if (!r) return Folded();
        Row row;
        row.emplace(scan->variable,
                    RuntimeValue::from_node_record(r->id, r->labels, r->properties, scan->projection.has_value()));
        rows.push_back(std::move(row));
    }
    return Folded(std::move(rows));
}

}  // namespace korvel::walker

namespace korvel::walker {

ExecResult<bool> scan_batch_survivors(const plan::NodeScan& scan, const std::vector<const plan::Filter*>& filters,
                                      const Frame& f, const SurvivorSink& survivors) {
    std::vector<std::string> props;
    for (const plan::Filter* filter : filters)
        if (!add_property_reads(filter->predicate, scan.variable, props)) return false;
    // A projected scan's nodes come whole out of the batches: the projection is read too.
    if (scan.projection)
        for (const std::string& p : *scan.projection)
            if (std::find(props.begin(), props.end(), p) == props.end()) props.push_back(p);
    BatchScan nodes(scan, f, within_projection(scan, props));
    if (!KORVEL_TRY(nodes.open(filters))) return false;
    std::vector<NodeId> ids;
    std::vector<RuntimeValue> projected;
    bool stopped = false;
    const bool ran = KORVEL_TRY(nodes.run_in_order([&](const Batch& b) -> ExecResult<bool> {
        ids.clear();
        projected.clear();
        for (uint32_t row : b.selection) {
            ids.push_back(nodes.id_at(b.begin + row));
            if (scan.projection) projected.push_back(nodes.projected_node(b.begin + row, b, row, *scan.projection));
        }
        stopped = !KORVEL_TRY(survivors(SurvivorBatch{ids, scan.projection ? &projected : nullptr, b.rows}));
        return !stopped;
    }));
    return ran || stopped;
}

}  // namespace korvel::walker
