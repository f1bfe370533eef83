/*
 * Turns an expression over one node variable into a tree of nodes and evaluates that tree a batch
 * at a time, giving one cell per selected row. Compiling folds constant parts to a value, maps
 * property reads to batch columns and wraps forms that have no node kind here for the row
 * evaluator. Running goes operands first: typed loops answer the plain cases, and values they
 * decline go one at a time to the row evaluator's operators, which settle the result or the error.
 * Batches must hold their columns in the order of the names given at compile time. A filter runs
 * the tree, then shrinks the batch's selection.
 */
#include "query/exec/columnar/expressions.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "query/exec/expr/evaluate.h"
#include "query/exec/expr/operators.h"

namespace korvel::columnar {

using cypher::BinaryOperator;

// What every node of one program shares: how to build the row the row evaluator reads.
struct Program::Scope {
    std::string variable;
    // Position k here is also column k of every batch the program runs over; a batch with another
    // column order would give wrong values, not an error.
    std::vector<std::string> names;
    // Borrowed from the caller of compile and read again whenever a Row node runs, so the
    // parameters must outlive the program.
    const Params* params = nullptr;
};

// Which fields count depends on `op`. Once compiled, the tree is held through pointers to const,
// and the values of a run live in Runner and Values instead.
struct Program::Node {
    enum class Op { Column, Constant, Binary, Not, Negate, IsNull, In, StringTest, Row };
    Op op = Op::Constant;
    size_t column = 0;
    RuntimeValue constant;
    BinaryOperator binary = BinaryOperator::Add;
    cypher::StringPredicateOp string_op = cypher::StringPredicateOp::StartsWith;
    cypher::Span span;
    bool negated = false;
    // `right` stays null for Not, Negate and IsNull; the evaluator returns from those before it
    // would touch it.
    std::shared_ptr<const Node> left, right;
    // =~ against a constant pattern: compiled once, as the row evaluator compiles it.
    std::shared_ptr<const RE2> regex;
    // IN against a constant list of texts or of integers alone.
    std::optional<std::unordered_set<std::string_view>> texts;
    std::optional<std::unordered_set<int64_t>> ints;
    const cypher::Expr* expr = nullptr;  // Row
    std::shared_ptr<const Scope> scope;
};

namespace {

using Node = Program::Node;
using Scope = Program::Scope;
using Op = Node::Op;

// A node's values: one per selected row, one for every row, or (a property read) the batch's
// own column seen through its selection, not copied.
struct Values {
    // With `view` set this column is not read. Otherwise it holds one cell per selected row, or a
    // single cell when `broadcast` is set.
    Column column;
    bool broadcast = false;
    const Column* view = nullptr;
    // Points into the batch's own selection, so that selection must not change while these values
    // are in use.
    const uint32_t* selection = nullptr;
    // `i` counts selected rows, not rows of the batch. With the selection {3, 7}, index 1 of a
    // view reads row 7 of the column, while a broadcast value reads cell 0 for any index.
    const Cell& operator[](size_t i) const {
        if (view) return (*view)[selection[i]];
        return column[broadcast ? 0 : i];
    }
    // A boxed cell holds just an index into its column's boxed list, so it has to be converted by
    // the column it came from, the viewed one or this one.
    RuntimeValue value(size_t i) const { return (view ? *view : column).value_of((*this)[i]); }
};

// Builds the tree bottom up. A null result means a constant part failed to evaluate; it passes up
// through the parents, so the whole compilation gives nothing. A form not handled here is no
// failure: it becomes a Row node.
class Compiler {
public:
    Compiler(std::shared_ptr<const Scope> scope) : scope_(std::move(scope)) {}

    std::shared_ptr<const Node> compile(const cypher::Expr& e) {
        auto n = std::make_shared<Node>();
        n->scope = scope_;
        n->span = e.span;
        if (constant(e)) {
            // Literals and parameters alone: the same value for every row, evaluated once.
            n->op = Op::Constant;
            // An empty row is enough, since constant() admits no variable anywhere inside the
            // expression.
            auto v = expr::evaluate(e, Row{}, *scope_->params);
            if (!v) return nullptr;
            n->constant = std::move(*v);
            return n;
        }
        if (const auto* access = e.get_if<cypher::PropertyAccess>()) {
            const auto* base = access->target ? access->target->get_if<cypher::Variable>() : nullptr;
            // A property that was not among the names has no column in the batch, so its access
            // goes to a Row node.
            auto at = std::find(scope_->names.begin(), scope_->names.end(), access->key.name);
            // `_id` reads the node's id, not a property.
            if (base && base->name.name == scope_->variable && at != scope_->names.end() && access->key.name != "_id") {
                n->op = Op::Column;
                n->column = static_cast<size_t>(at - scope_->names.begin());
                return n;
            }
            return row(e, n);
        }
        if (const auto* b = e.get_if<cypher::BinaryOp>()) {
            // With an operand missing, the whole expression goes to the row evaluator, which then
            // decides what it means.
            if (!b->left || !b->right) return row(e, n);
            n->op = Op::Binary;
            n->binary = b->op;
            n->left = compile(*b->left);
            n->right = compile(*b->right);
            if (!n->left || !n->right) return nullptr;
            // Only a pattern known now can be compiled ahead. One that varies by row leaves
            // `regex` empty, and each match then goes through the general operator.
            if (b->op == BinaryOperator::RegularExpressionMatch && n->right->op == Op::Constant) {
                if (const std::string* pattern = n->right->constant.get_if<std::string>()) {
                    RE2::Options opts;
                    opts.set_log_errors(false);
                    auto re = std::make_shared<const RE2>(*pattern, opts);
                    // An invalid pattern is left to the row evaluator, which names its error.
                    if (re->ok()) n->regex = std::move(re);
                }
            }
            return n;
        }
        if (const auto* u = e.get_if<cypher::Unary>()) {
            if (!u->operand) return row(e, n);
            n->op = u->op == cypher::UnaryOp::Not ? Op::Not : Op::Negate;
            n->left = compile(*u->operand);
            return n->left ? n : nullptr;
        }
        if (const auto* isnull = e.get_if<cypher::IsNull>()) {
            if (!isnull->operand) return row(e, n);
            n->op = Op::IsNull;
            n->negated = isnull->negated;
            n->left = compile(*isnull->operand);
            return n->left ? n : nullptr;
        }
        if (const auto* in = e.get_if<cypher::In>()) {
            if (!in->left || !in->right) return row(e, n);
            n->op = Op::In;
            n->left = compile(*in->left);
            n->right = compile(*in->right);
            if (!n->left || !n->right) return nullptr;
            // The sets view the constant held by the right node, so they can be built only after
            // that node is complete.
            if (n->right->op == Op::Constant) constant_sets(*n);
            return n;
        }
        if (const auto* sp = e.get_if<cypher::StringPredicate>()) {
            if (!sp->left || !sp->right) return row(e, n);
            n->op = Op::StringTest;
            n->string_op = sp->op;
            n->left = compile(*sp->left);
            n->right = compile(*sp->right);
            return n->left && n->right ? n : nullptr;
        }
        return row(e, n);
    }

private:
    // Literals, parameters, and lists and maps of them.
    static bool constant(const cypher::Expr& e) {
        // The test recurses: [1, [$p, 'a']] is constant, while [1, n.x] is not and becomes a Row
        // node. An empty list or map counts as constant.
        if (e.is<cypher::Literal>() || e.is<cypher::Parameter>()) return true;
        if (const auto* l = e.get_if<cypher::ListLiteral>())
            return std::all_of(l->items.begin(), l->items.end(), [](const cypher::Expr& x) { return constant(x); });
        if (const auto* m = e.get_if<cypher::MapLiteral>())
            return std::all_of(m->entries.begin(), m->entries.end(),
                               [](const cypher::MapEntry& x) { return x.value && constant(*x.value); });
        return false;
    }

    std::shared_ptr<const Node> row(const cypher::Expr& e, std::shared_ptr<Node> n) {
        n->op = Op::Row;
        // The expression is pointed to, not copied, so the parsed statement must outlive the
        // program.
        n->expr = &e;
        return n;
    }

    // The membership sets of a constant list that holds only texts or only integers; a list
    // with nulls or other kinds (whose answers may be unknown) is tested value by value.
    static void constant_sets(Node& n) {
        // The constant may be something other than a list, such as a parameter bound to a number;
        // then no set is built and in_list answers for each row.
        const RuntimeList* list = n.right->constant.get_if<RuntimeList>();
        if (!list) return;
        bool texts = true, ints = true;
        for (const RuntimeValue& v : *list) {
            texts = texts && v.get_if<std::string>();
            ints = ints && v.get_if<int64_t>();
        }
        // An empty list passes both tests and gets an empty text set: a text cell is then answered
        // false from the set, and other cells go to in_list.
        if (texts) {
            n.texts.emplace();
            // The set holds views of the strings inside the right node's constant. This node keeps
            // that one alive and the constant is no longer changed, so the views stay valid.
            for (const RuntimeValue& v : *list) n.texts->insert(*v.get_if<std::string>());
        } else if (ints) {
            n.ints.emplace();
            for (const RuntimeValue& v : *list) n.ints->insert(*v.get_if<int64_t>());
        }
    }

    std::shared_ptr<const Scope> scope_;
};

// Whether the bytes at `at` are `v`'s: short texts (the usual prefixes and suffixes) compared
// in place, not through a library call per row.
inline bool same_bytes(const char* at, std::string_view v) {
    // The caller must have checked that at least v.size() bytes can be read at `at`. An empty `v`
    // matches.
    if (v.size() > 16) return std::memcmp(at, v.data(), v.size()) == 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (at[i] != v[i]) return false;
    return true;
}

bool is_number(const Cell& c) { return c.tag == Tag::Int || c.tag == Tag::Float; }
// Integers beyond 2^53 in size may be rounded here, which is why the integer pairs below are
// compared and computed without it.
double as_double(const Cell& c) { return c.tag == Tag::Int ? static_cast<double>(c.i) : c.d; }

// Three-valued truth of a cell: 1 true, 0 false, 2 unknown (null or not a boolean).
int truth(const Cell& c) { return c.tag == Tag::Bool ? static_cast<int>(c.i) : 2; }

template <class T>
int order_of(T a, T b) {
    // A NaN would come out as equal to everything, so callers keep NaN away from here.
    return a < b ? -1 : b < a ? 1 : 0;
}

// Maps a three-way order to the operator's answer: for 3 <= 5 the order is -1, and -1 <= 0 gives
// true. The default branch stands for GreaterOrEqual, so `op` must have passed comparison() first.
bool ordered(BinaryOperator op, int c) {
    switch (op) {
        case BinaryOperator::Equal: return c == 0;
        case BinaryOperator::NotEqual: return c != 0;
        case BinaryOperator::LessThan: return c < 0;
        case BinaryOperator::GreaterThan: return c > 0;
        case BinaryOperator::LessOrEqual: return c <= 0;
        default: return c >= 0;
    }
}

bool comparison(BinaryOperator op) {
    switch (op) {
        case BinaryOperator::Equal: case BinaryOperator::NotEqual: case BinaryOperator::LessThan:
        case BinaryOperator::GreaterThan: case BinaryOperator::LessOrEqual: case BinaryOperator::GreaterOrEqual:
            return true;
        default: return false;
    }
}

// One binary operator over two non-null cells on the typed loop: true when it answered.
bool typed_binary(BinaryOperator op, const Cell& l, const Cell& r, Column& out, size_t i) {
    if (comparison(op)) {
        if (l.tag == Tag::Int && r.tag == Tag::Int) {
            out[i] = Cell::boolean(ordered(op, order_of(l.i, r.i)));
            return true;
        }
        if (l.tag == Tag::Text && r.tag == Tag::Text) {
            const int c = l.s.compare(r.s);
            out[i] = Cell::boolean(ordered(op, c < 0 ? -1 : c > 0 ? 1 : 0));
            return true;
        }
        // Floats order on the typed loop; equality (signed zeros) and NaN go to the row evaluator.
        if (l.tag == Tag::Float && r.tag == Tag::Float && op != BinaryOperator::Equal &&
            op != BinaryOperator::NotEqual && !std::isnan(l.d) && !std::isnan(r.d)) {
            out[i] = Cell::boolean(ordered(op, order_of(l.d, r.d)));
            return true;
        }
        // Mixed pairs such as an integer with a float end here too: turning 2^53 + 1 into a double
        // would make it equal to 2^53.
        return false;
    }
    if (!is_number(l) || !is_number(r)) return false;
    const bool ints = l.tag == Tag::Int && r.tag == Tag::Int;
    int64_t v = 0;
    switch (op) {
        case BinaryOperator::Add:
            // The comma operator stores the cell first and then returns true. One float operand is
            // enough to make the result a float: 1 + 0.5 gives 1.5.
            if (!ints) return out[i] = Cell::real(as_double(l) + as_double(r)), true;
            // A sum that does not fit 64 bits is declined rather than wrapped, and so are
            // differences and products below.
            if (__builtin_add_overflow(l.i, r.i, &v)) return false;
            return out[i] = Cell::integer(v), true;
        case BinaryOperator::Subtract:
            if (!ints) return out[i] = Cell::real(as_double(l) - as_double(r)), true;
            if (__builtin_sub_overflow(l.i, r.i, &v)) return false;
            return out[i] = Cell::integer(v), true;
        case BinaryOperator::Multiply:
            if (!ints) return out[i] = Cell::real(as_double(l) * as_double(r)), true;
            if (__builtin_mul_overflow(l.i, r.i, &v)) return false;
            return out[i] = Cell::integer(v), true;
        case BinaryOperator::Divide:
            // A float divisor may be zero, as floating-point division then gives an infinity or
            // NaN.
            if (r.tag == Tag::Float) return out[i] = Cell::real(as_double(l) / r.d), true;
            // An integer divisor of zero is declined even under a float dividend. The smallest
            // integer divided by -1 is declined as well, because its quotient does not fit and the
            // division would be undefined.
            if (r.i == 0 || (l.tag == Tag::Int && l.i == std::numeric_limits<int64_t>::min() && r.i == -1)) return false;
            if (l.tag == Tag::Float) return out[i] = Cell::real(l.d / static_cast<double>(r.i)), true;
            // Integer division drops the fraction toward zero: 7 / 2 gives 3 and -7 / 2 gives -3.
            return out[i] = Cell::integer(l.i / r.i), true;
        default: return false;
    }
}

class Runner {
public:
    // The row count is taken once, so the selection must keep its size while the runner is in use.
    explicit Runner(const Batch& b) : b_(b), n_(b.selection.size()) {}

    // Constants, property reads and Row nodes fill `out` at once; other nodes evaluate their
    // operands over all selected rows first and then combine them cell by cell. An error stops the
    // walk and leaves `out` partly filled.
    expr::EvalResult<void> eval(const Node& node, Values& out) {
        out.broadcast = false;
        out.view = nullptr;
        switch (node.op) {
            case Op::Constant:
                out.broadcast = true;
                // One cell is made even when no row is selected, so cell 0 of a broadcast value
                // can be read in every case.
                out.column.reset(1);
                out.column.put(0, node.constant);
                return {};
            case Op::Column:
                out.view = &b_.columns[node.column];
                out.selection = b_.selection.data();
                return {};
            case Op::Row: return row(node, out);
            default: break;
        }
        Values l;
        KORVEL_TRY(eval(*node.left, l));
        // The loops below write nothing where the answer is null, so they rely on a reset column
        // starting out with null cells.
        out.column.reset(n_);
        switch (node.op) {
            case Op::IsNull:
                // Comparing with `negated` flips the answer: a null cell gives true for IS NULL,
                // and true != true, so false, for IS NOT NULL.
                for (size_t i = 0; i < n_; ++i) out.column[i] = Cell::boolean((l[i].tag == Tag::Null) != node.negated);
                return {};
            case Op::Not:
                for (size_t i = 0; i < n_; ++i) {
                    const int t = truth(l[i]);
                    // NOT of an unknown is unknown, so the cell stays null.
                    if (t != 2) out.column[i] = Cell::boolean(t == 0);
                }
                return {};
            case Op::Negate:
                for (size_t i = 0; i < n_; ++i) {
                    const Cell& c = l[i];
                    if (c.tag == Tag::Float) {
                        out.column[i] = Cell::real(-c.d);
                    } else if (c.tag == Tag::Int && c.i != std::numeric_limits<int64_t>::min()) {
                        out.column[i] = Cell::integer(-c.i);
                    } else {
                        out.column.put(i, KORVEL_TRY(expr::negate(l.value(i), node.span)));
                    }
                }
                return {};
            default: break;
        }
        Values r;
        KORVEL_TRY(eval(*node.right, r));
        switch (node.op) {
            case Op::Binary: return binary(node, l, r, out);
            case Op::In: return in(node, l, r, out);
            case Op::StringTest: return string_test(node, l, r, out);
            default: return {};
        }
    }

private:
    expr::EvalResult<void> binary(const Node& node, const Values& l, const Values& r, Values& out) {
        const BinaryOperator op = node.binary;
        // These must come before the null check further down, since a null operand does not settle
        // them: false AND null is false and true OR null is true, while true AND null stays null.
        if (op == BinaryOperator::And || op == BinaryOperator::Or || op == BinaryOperator::Xor) {
            for (size_t i = 0; i < n_; ++i) {
                const int a = truth(l[i]), b = truth(r[i]);
                if (op == BinaryOperator::And) {
                    if (a == 0 || b == 0) out.column[i] = Cell::boolean(false);
                    else if (a == 1 && b == 1) out.column[i] = Cell::boolean(true);
                } else if (op == BinaryOperator::Or) {
                    if (a == 1 || b == 1) out.column[i] = Cell::boolean(true);
                    else if (a == 0 && b == 0) out.column[i] = Cell::boolean(false);
                } else if (a != 2 && b != 2) {
                    // XOR needs both sides known, as either value of an unknown side would change
                    // the answer.
                    out.column[i] = Cell::boolean(a != b);
                }
            }
            return {};
        }
        for (size_t i = 0; i < n_; ++i) {
            const Cell& a = l[i];
            const Cell& b = r[i];
            // For the remaining operators a null on either side makes the result null.
            if (a.tag == Tag::Null || b.tag == Tag::Null) continue;
            // The match must cover the whole text: the pattern 'an' does not match 'banana', but
            // '.*an.*' does. A left side that is not a text goes on to the general operator.
            if (op == BinaryOperator::RegularExpressionMatch && node.regex && a.tag == Tag::Text) {
                const re2::StringPiece text(a.s.data(), a.s.size());
                out.column[i] = Cell::boolean(RE2::FullMatch(text, *node.regex));
                continue;
            }
            if (typed_binary(op, a, b, out.column, i)) continue;
            out.column.put(i, KORVEL_TRY(expr::apply_binary_op(op, l.value(i), r.value(i), node.span)));
        }
        return {};
    }

    expr::EvalResult<void> in(const Node& node, const Values& l, const Values& r, Values& out) {
        for (size_t i = 0; i < n_; ++i) {
            const Cell& a = l[i];
            // A set answers only for cells of its own kind. A null, or an integer against a list
            // of texts, goes to in_list, which applies the full rules of membership.
            if (node.texts && a.tag == Tag::Text) {
                out.column[i] = Cell::boolean(node.texts->count(a.s) != 0);
            } else if (node.ints && a.tag == Tag::Int) {
                out.column[i] = Cell::boolean(node.ints->count(a.i) != 0);
            } else {
                out.column.put(i, expr::in_list(l.value(i), r.value(i)));
            }
        }
        return {};
    }

    expr::EvalResult<void> string_test(const Node& node, const Values& l, const Values& r, Values& out) {
        for (size_t i = 0; i < n_; ++i) {
            const Cell& a = l[i];
            const Cell& b = r[i];
            if (a.tag == Tag::Text && b.tag == Tag::Text) {
                bool hit = false;
                switch (node.string_op) {
                    case cypher::StringPredicateOp::StartsWith:
                        // The length check has to come first, because same_bytes reads as many
                        // bytes as the prefix has. The same holds for the suffix below.
                        hit = a.s.size() >= b.s.size() && same_bytes(a.s.data(), b.s);
                        break;
                    case cypher::StringPredicateOp::EndsWith:
                        // The comparison starts where the suffix would begin: for a text of 5
                        // bytes and a suffix of 2, at byte 3.
                        hit = a.s.size() >= b.s.size() && same_bytes(a.s.data() + a.s.size() - b.s.size(), b.s);
                        break;
                    case cypher::StringPredicateOp::Contains: hit = a.s.find(b.s) != std::string_view::npos; break;
                }
                out.column[i] = Cell::boolean(hit);
                continue;
            }
            // Reached when either side is not a text, nulls included.
            out.column.put(i, expr::string_predicate(node.string_op, l.value(i), r.value(i)));
        }
        return {};
    }

    // The row evaluator over a row that holds the node with the properties read.
    expr::EvalResult<void> row(const Node& node, Values& out) {
        const Scope& scope = *node.scope;
        out.column.reset(n_);
        // One row serves the whole loop; each pass replaces the node under the same variable.
        Row row;
        for (size_t i = 0; i < n_; ++i) {
            const size_t at = b_.selection[i];
            NodeValue v;
            v.projected = true;
            for (size_t k = 0; k < scope.names.size(); ++k) {
                RuntimeValue p = b_.columns[k].value(at);
                // A null property is left out of the map, so the node looks as if it did not have
                // it.
                if (!p.is_null()) v.properties.emplace(scope.names[k], std::move(p));
            }
            row.insert_or_assign(scope.variable, RuntimeValue::node(std::move(v)));
            out.column.put(i, KORVEL_TRY(expr::evaluate(*node.expr, row, *scope.params)));
        }
        return {};
    }

    const Batch& b_;
    size_t n_;
};

}  // namespace

// Gives nothing when a constant part fails to evaluate. The program keeps copies of the variable
// and the names, but only pointers to the parameters and to expressions left to the row evaluator.
std::optional<Program> Program::compile(const cypher::Expr& e, const std::string& variable,
                                        const std::vector<std::string>& names, const Params& params) {
    auto scope = std::make_shared<Program::Scope>();
    scope->variable = variable;
    scope->names = names;
    scope->params = &params;
    Compiler c(scope);
    auto root = c.compile(e);
    if (!root) return std::nullopt;
    Program p;
    p.root_ = std::move(root);
    return p;
}

// Fills `out` with one cell per selected row, whichever of the three shapes the root's values
// have: a view, a full column or a single broadcast cell.
expr::EvalResult<void> Program::run(const Batch& b, Column& out) const {
    Runner runner(b);
    Values v;
    KORVEL_TRY(runner.eval(*root_, v));
    if (v.view) {
        // A property read alone: its cells, boxed values copied.
        out.reset(b.selection.size());
        for (size_t i = 0; i < b.selection.size(); ++i) {
            const Cell& c = v[i];
            if (c.tag == Tag::Boxed) {
                // The box index has meaning only in the column it came from, so the value is put
                // into `out` anew and gets an index there.
                out.put(i, v.view->boxed(c));
            } else {
                // A text is copied as a view, so `out` still depends on the batch's texts until
                // own_texts() is called on it.
                out[i] = c;
            }
        }
        return {};
    }
    if (!v.broadcast) {
        out = std::move(v.column);
        return {};
    }
    out.reset(b.selection.size());
    const RuntimeValue value = v.value(0);
    for (size_t i = 0; i < b.selection.size(); ++i) out.put(i, value);
    return {};
}

// Gives the batch column when the whole program is one property read, so a caller can read that
// column directly without a run. A property inside a larger expression gives nothing.
std::optional<size_t> Program::property() const {
    if (root_->op == Op::Column) return root_->column;
    return std::nullopt;
}

expr::EvalResult<void> Program::filter(Batch& b) const {
    Column keep;
    // On an error the selection is left as it was, since it is rewritten only after the run has
    // finished.
    KORVEL_TRY(run(b, keep));
    size_t out = 0;
    // Only a true keeps its row; false, null and values that are not booleans drop it. Survivors
    // move forward in place, which works because `out` never passes `i`, and their ascending order
    // is kept: {2, 5, 9} with true, null, true becomes {2, 9}.
    for (size_t i = 0; i < b.selection.size(); ++i)
        if (keep[i].tag == Tag::Bool && keep[i].i) b.selection[out++] = b.selection[i];
    b.selection.resize(out);
    return {};
}

}  // namespace korvel::columnar
