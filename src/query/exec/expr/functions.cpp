/*
 * Runs the built-in functions of the expression evaluator. call_function looks the name up in one
 * static table, turns it into an Fn, enforces the single-argument rule for the first group of Fn,
 * and dispatches either to one_argument or to a function that checks its own argument list. The
 * argument vector belongs to the caller but is used up: several functions move strings, lists or
 * elements out of it, so its contents must not be read after the call. In the functions written
 * here, a value of an unsuitable kind mostly gives null, while a wrong argument count, integer
 * overflow or an oversized range gives an error.
 */
#include "query/exec/expr/functions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "core/unicode_case.h"
#include "query/exec/expr/function_impl.h"
#include "query/exec/expr/value_text.h"
#include "query/exec/expr/vector_functions.h"
#include "query/plan/lower.h"

namespace korvel::expr {
namespace {

using cypher::Span;
using fn::Args;
using K = RuntimeValue::Kind;

// range() materialises its list; beyond this many elements it refuses instead of exhausting
// memory.
constexpr int64_t kMaxRangeElements = 10'000'000;

// The order of the enumerators matters: call_function takes everything up to and including Vector
// as needing exactly one argument. A new single-argument function goes before Vector; one placed
// after it must check its own argument count and needs its own case in call_function.
enum class Fn : uint8_t {
    // One argument.
    Id, ElementId, Type, Labels, Keys, Properties, Nodes, Relationships, Size, Head, Last, Tail,
    Reverse, Trim, LTrim, RTrim, ToUpper, ToLower, Abs, Sign, Sqrt, Ceil, Floor, Round, ToString,
    ToInteger, ToFloat, ToBoolean, Vector,
    // Other argument counts.
    Coalesce, Range, Left, Right, Substring, Replace, Split, Date, DateTime, Timestamp, Bm25,
    EuclideanDistance, CosineSimilarity, DotProduct, LabelEq, Path,
};

// The table is built on the first call and then only read. Its string_view keys point at string
// literals, which live as long as the program. Keys are lower case and matched exactly, so the
// caller must lower-case the name first, as function_name in the evaluator does. Two names may
// share an Fn ("length" and "size", "localdatetime" and "datetime"), so an Fn alone does not tell
// which name was written.
const std::unordered_map<std::string_view, Fn>& function_table() {
    static const std::unordered_map<std::string_view, Fn> kTable = {
        {"id", Fn::Id}, {"elementid", Fn::ElementId}, {"type", Fn::Type},
        {"labels", Fn::Labels}, {"keys", Fn::Keys}, {"properties", Fn::Properties},
        {"nodes", Fn::Nodes}, {"relationships", Fn::Relationships}, {"size", Fn::Size},
        {"length", Fn::Size}, {"head", Fn::Head}, {"last", Fn::Last}, {"tail", Fn::Tail},
        {"reverse", Fn::Reverse}, {"trim", Fn::Trim}, {"ltrim", Fn::LTrim},
        {"rtrim", Fn::RTrim}, {"toupper", Fn::ToUpper}, {"tolower", Fn::ToLower},
        {"abs", Fn::Abs}, {"sign", Fn::Sign}, {"sqrt", Fn::Sqrt}, {"ceil", Fn::Ceil},
        {"floor", Fn::Floor}, {"round", Fn::Round}, {"tostring", Fn::ToString},
        {"tointeger", Fn::ToInteger}, {"tofloat", Fn::ToFloat}, {"toboolean", Fn::ToBoolean},
        {"vector", Fn::Vector}, {"coalesce", Fn::Coalesce}, {"range", Fn::Range},
        {"left", Fn::Left}, {"right", Fn::Right}, {"substring", Fn::Substring},
        {"replace", Fn::Replace}, {"split", Fn::Split}, {"date", Fn::Date},
        {"datetime", Fn::DateTime}, {"localdatetime", Fn::DateTime},
        {"timestamp", Fn::Timestamp}, {"bm25", Fn::Bm25},
        {"euclidean_distance", Fn::EuclideanDistance},
        {"cosine_similarity", Fn::CosineSimilarity}, {"dot_product", Fn::DotProduct},
        {"__label_eq", Fn::LabelEq}, {"__path", Fn::Path},
    };
    return kTable;
}

RuntimeValue string_list(const std::vector<std::string>& items) {
    RuntimeList out;
    out.reserve(items.size());
    for (const std::string& s : items) out.push_back(RuntimeValue::string(s));
    return RuntimeValue::list(std::move(out));
}

// Keys come out in the map's own iteration order; nothing is sorted here.
RuntimeValue map_keys(const RuntimeMap& m) {
    RuntimeList out;
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.push_back(RuntimeValue::string(k));
    return RuntimeValue::list(std::move(out));
}

// The returned pointer points into `v`, so it must not outlive it. A plain map counts as its own
// properties, which lets keys() and properties() take maps as well as nodes and relationships. Any
// other kind gives a null pointer.
const RuntimeMap* properties_of(const RuntimeValue& v) {
    if (const NodeValue* n = v.get_if<NodeValue>()) return &n->properties;
    if (const RelValue* r = v.get_if<RelValue>()) return &r->properties;
    return v.get_if<RuntimeMap>();
}

// Only the two end nodes go into this text. For a KNOWS relationship from a to b, id() gives
// "a:b", whereas elementId() puts the type in front and gives "KNOWS-a->b".
std::string rel_id(const RelValue& r) { return r.src.to_string() + ":" + r.dst.to_string(); }

// `v` is the caller's first argument and is not const because head, last, tail and toString move
// their result out of it instead of copying. A null or a value of a kind the function does not
// handle gives null; the two errors raised here are abs() of the smallest integer and toString()
// of a value that has no text form.
EvalResult<RuntimeValue> one_argument(Fn f, RuntimeValue& v, Span span) {
    switch (f) {
        case Fn::Id:
            if (const NodeValue* n = v.get_if<NodeValue>()) {
                return RuntimeValue::string(n->id.to_string());
            }
            if (const RelValue* r = v.get_if<RelValue>()) return RuntimeValue::string(rel_id(*r));
            return RuntimeValue::null();
        case Fn::ElementId:
            if (const NodeValue* n = v.get_if<NodeValue>()) {
                return RuntimeValue::string(n->id.to_string());
            }
            if (const RelValue* r = v.get_if<RelValue>()) {
                return RuntimeValue::string(r->edge_type + "-" + r->src.to_string() + "->" +
                                            r->dst.to_string());
            }
            return RuntimeValue::null();
        case Fn::Type:
            if (const RelValue* r = v.get_if<RelValue>()) return RuntimeValue::string(r->edge_type);
            return RuntimeValue::null();
        case Fn::Labels:
            if (const NodeValue* n = v.get_if<NodeValue>()) return string_list(n->labels);
            return RuntimeValue::null();
        case Fn::Keys:
            if (const RuntimeMap* m = properties_of(v)) return map_keys(*m);
            return RuntimeValue::null();
        case Fn::Properties:
            if (const RuntimeMap* m = properties_of(v)) return RuntimeValue::map(*m);
            return RuntimeValue::null();
        case Fn::Nodes:
            if (const PathValue* p = v.get_if<PathValue>()) {
                RuntimeList out;
                for (const RuntimeValue& e : p->items) {
                    if (e.kind() == K::Node) out.push_back(e);
                }
                return RuntimeValue::list(std::move(out));
            }
            return RuntimeValue::null();
        case Fn::Relationships:
            if (const PathValue* p = v.get_if<PathValue>()) {
                RuntimeList out;
                // Path items alternate node, relationship, node, so relationships sit at the odd
                // positions: in [a, r, b, s, c] the loop visits 1 and 3 and returns [r, s].
                for (size_t i = 1; i < p->items.size(); i += 2) {
                    if (p->items[i].kind() == K::Rel) out.push_back(p->items[i]);
                }
                return RuntimeValue::list(std::move(out));
            }
            return RuntimeValue::null();
        case Fn::Size:
            switch (v.kind()) {
                // Text is measured in characters, not bytes, so a two-byte UTF-8 letter counts as
                // 1.
                case K::String: return RuntimeValue::integer(fn::char_count(*v.get_if<std::string>()));
                case K::List: return RuntimeValue::integer(int64_t(v.get_if<RuntimeList>()->size()));
                case K::Map: return RuntimeValue::integer(int64_t(v.get_if<RuntimeMap>()->size()));
                case K::Vector:
                    return RuntimeValue::integer(int64_t(v.get_if<std::vector<float>>()->size()));
                case K::Vector8:
                    return RuntimeValue::integer(int64_t(v.get_if<Int8Vector>()->codes.size()));
                case K::Path: {
                    const size_t n = v.get_if<PathValue>()->items.size();
                    // The length of a path is its number of relationships: 5 items give (5 - 1) /
                    // 2 = 2, and a single node gives 0. An empty path has to leave first, because
                    // n - 1 is unsigned and would wrap round.
                    if (n == 0) return RuntimeValue::null();
                    return RuntimeValue::integer(int64_t((n - 1) / 2));
                }
                default: return RuntimeValue::null();
            }
        case Fn::Head:
        case Fn::Last:
            if (RuntimeList* l = std::get_if<RuntimeList>(&v.variant())) {
                // An empty list has no first or last element; front() and back() on it would be
                // undefined behaviour, so null answers.
                if (l->empty()) return RuntimeValue::null();
                return std::move(f == Fn::Head ? l->front() : l->back());
            }
            return RuntimeValue::null();
        case Fn::Tail:
            if (RuntimeList* l = std::get_if<RuntimeList>(&v.variant())) {
                // The tail of an empty list is the empty list, not null; erasing from it would be
                // undefined behaviour. [1, 2, 3] becomes [2, 3] in place and the same value is
                // handed back.
                if (!l->empty()) l->erase(l->begin());
                return std::move(v);
            }
            return RuntimeValue::null();
        case Fn::Reverse: return fn::reverse(v);
        case Fn::Trim: return fn::trim(v, true, true);
        case Fn::LTrim: return fn::trim(v, true, false);
        case Fn::RTrim: return fn::trim(v, false, true);
        case Fn::ToUpper:
        case Fn::ToLower:
            if (const std::string* s = v.get_if<std::string>()) {
                return RuntimeValue::string(f == Fn::ToUpper ? unicode::to_upper(*s)
                                                             : unicode::to_lower(*s));
            }
            return RuntimeValue::null();
        case Fn::Abs:
            if (const int64_t* i = v.get_if<int64_t>()) {
                // The smallest 64-bit integer has no positive counterpart, so negating it would
                // overflow. It must be refused before the negation below.
                if (*i == std::numeric_limits<int64_t>::min()) {
                    return eval_error("integer overflow in `abs`", span);
                }
                return RuntimeValue::integer(*i < 0 ? -*i : *i);
            }
            if (const double* d = v.get_if<double>()) return RuntimeValue::float64(std::fabs(*d));
            return RuntimeValue::null();
        case Fn::Sign:
            if (const int64_t* i = v.get_if<int64_t>()) {
                // The difference of the two tests gives the sign without branching: for -7 it is 0
                // - 1 = -1, for 0 it is 0 - 0 = 0.
                return RuntimeValue::integer((*i > 0) - (*i < 0));
            }
            if (const double* d = v.get_if<double>()) {
                return RuntimeValue::integer((*d > 0) - (*d < 0));  // NaN compares false: 0
            }
            return RuntimeValue::null();
        case Fn::Sqrt:
        case Fn::Ceil:
        case Fn::Floor:
        case Fn::Round: {
            double d;
            if (const int64_t* i = v.get_if<int64_t>()) {
                d = static_cast<double>(*i);
                // An integer is already whole, so ceil, floor and round just change its kind:
                // ceil(3) is the float 3.0. Square root goes on to the computation below.
                if (f != Fn::Sqrt) return RuntimeValue::float64(d);
            } else if (const double* x = v.get_if<double>()) {
                d = *x;
            } else {
                return RuntimeValue::null();
            }
            switch (f) {
                case Fn::Sqrt: return RuntimeValue::float64(std::sqrt(d));
                case Fn::Ceil: return RuntimeValue::float64(std::ceil(d));
                case Fn::Floor: return RuntimeValue::float64(std::floor(d));
                default: return RuntimeValue::float64(std::round(d));  // halves away from zero
            }
        }
        case Fn::ToString: {
            // Null must be answered before the text conversion so that toString(null) stays null
            // and does not become a string or an error.
            if (v.is_null()) return RuntimeValue::null();
            if (v.kind() == K::String) return std::move(v);
            std::string out;
            if (!append_value_text(out, v)) {
                return eval_error("toString() expects a scalar value, got " +
                                      std::string(v.type_name()),
                                  span);
            }
            return RuntimeValue::string(std::move(out));
        }
        case Fn::ToInteger: return fn::to_integer(v);
        case Fn::ToFloat: return fn::to_float(v);
        case Fn::ToBoolean: return fn::to_boolean(v);
        default: return RuntimeValue::null();
    }
}

// Lists the integers from start to end, both included, with a step of 1 when none is given. A step
// that points away from end gives an empty list, not an error: range(5, 1) is [].
EvalResult<RuntimeValue> range(const Args& args, Span span) {
    if (args.size() != 2 && args.size() != 3) {
        return eval_error("range(start, end[, step]) expects two or three integers", span);
    }
    // Start and end are checked before either's null answers; the step only after them.
    for (size_t i = 0; i < 2; ++i) {
        const RuntimeValue& a = args[i];
        if (!a.is_null() && a.kind() != K::Integer) return fn::expects_integer("range()", a, span);
    }
    // By now both bounds are integers or null. So range(null, "a") has already failed on "a",
    // while range(1, null, "x") returns null here without its step being looked at.
    if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
    if (args.size() == 3) {
        if (args[2].is_null()) return RuntimeValue::null();
        if (args[2].kind() != K::Integer) return fn::expects_integer("range()", args[2], span);
    }
    const int64_t start = *args[0].get_if<int64_t>();
    const int64_t end = *args[1].get_if<int64_t>();
    const int64_t step = args.size() == 3 ? *args[2].get_if<int64_t>() : 1;
    // A zero step would divide by zero in the count below, or never reach the end.
    if (step == 0) return eval_error("range(): step must be non-zero", span);
    // Counted in 128 bits: every listed value lies between start and end, so none overflows.
    __int128 count = 0;
    // For range(1, 10, 3) the count is (10 - 1) / 3 + 1 = 4, giving 1, 4, 7, 10.
    if (step > 0 && start <= end) count = (__int128(end) - start) / step + 1;
    // For range(5, 1, -2) the count is (5 - 1) / 2 + 1 = 3, giving 5, 3, 1. The step is widened
    // before it is negated, since the smallest 64-bit integer cannot be negated in 64 bits.
    if (step < 0 && start >= end) count = (__int128(start) - end) / -__int128(step) + 1;
    // This test comes before the reserve below, so a refused range allocates no list. Exactly
    // kMaxRangeElements elements are still allowed.
    if (count > kMaxRangeElements) {
        return eval_error("range() would produce more than " + std::to_string(kMaxRangeElements) +
                              " elements",
                          span);
    }
    RuntimeList out;
    out.reserve(static_cast<size_t>(count));
    // `v` is wider than the values it lists because the loop adds the step once more after the
    // last element. When the last value is the largest 64-bit integer, that addition would
    // overflow in 64 bits.
    __int128 v = start;
    LimitTicker ticker;
    for (__int128 i = 0; i < count; ++i, v += step) {
        // A list of millions of elements takes time to fill, so a cancelled or timed-out query can
        // stop here; the error then ends the function and the partial list is dropped.
        KORVEL_TRY(ticker.tick());
        out.push_back(RuntimeValue::integer(static_cast<int64_t>(v)));
    }
    return RuntimeValue::list(std::move(out));
}

// The argument count and the label's kind are checked before the node, so a null node with a label
// that is not a string is an error, not null. A null node then gives null, and a value that is not
// a node gives false. Labels are compared exactly, case included.
EvalResult<RuntimeValue> label_eq(const Args& args, Span span) {
    if (args.size() != 2 || args[1].kind() != K::String) {
        return eval_error("__label_eq expects (node, string)", span);
    }
    if (args[0].is_null()) return RuntimeValue::null();
    const NodeValue* n = args[0].get_if<NodeValue>();
    if (!n) return RuntimeValue::boolean(false);
    const std::string& label = *args[1].get_if<std::string>();
    return RuntimeValue::boolean(
        std::find(n->labels.begin(), n->labels.end(), label) != n->labels.end());
}

// Appends one path element; a node repeating the node just before it is where two spliced
// pieces meet, so it is kept once.
void push_path_item(RuntimeList& out, RuntimeValue&& v) {
    if (const NodeValue* n = v.get_if<NodeValue>(); n && !out.empty()) {
        // Comparison is with the last item alone. Splicing [a, r, b] and [b, s, c] gives [a, r, b,
        // s, c], while a path that comes back to an earlier node keeps it, because a relationship
        // stands in between: [a, r, a] stays whole.
        if (const NodeValue* prev = out.back().get_if<NodeValue>(); prev && prev->id == n->id) {
            return;
        }
    }
    out.push_back(std::move(v));
}

RuntimeValue path(Args& args) {
    // A failed OPTIONAL piece makes the whole path null, not a path holding nulls.
    for (const RuntimeValue& a : args) {
        if (a.is_null()) return RuntimeValue::null();
    }
    RuntimeList out;
    for (RuntimeValue& a : args) {
        // A path argument is spliced in item by item and anything else is added as one item, so
        // the result is one flat list. The arguments must come in path order: size() and
        // relationships() rely on the alternation of nodes and relationships, which is not checked
        // here.
        if (PathValue* p = std::get_if<PathValue>(&a.variant())) {
            for (RuntimeValue& e : p->items) push_path_item(out, std::move(e));
        } else {
            push_path_item(out, std::move(a));
        }
    }
    return RuntimeValue::path(std::move(out));
}

}  // namespace

Unexpected<EvalError> fn::expects_integer(std::string_view what, const RuntimeValue& v,
                                          Span span) {
    return eval_error(std::string(what) + " expects an integer, got " + std::string(v.type_name()),
                      span);
}

// Expects the lower-cased name, as call_function does. It is also true for the "__" names in the
// table, and false for an aggregate that the table does not list.
bool is_known_function(std::string_view name) { return function_table().contains(name); }

EvalResult<RuntimeValue> call_function(std::string_view name, std::vector<RuntimeValue>& args,
                                       Span span) {
    const auto& table = function_table();
    auto it = table.find(name);
    if (it == table.end()) {
        // An aggregate reaches here only where it cannot aggregate (WHERE, a property value...).
        std::string text = lower::is_aggregate_name(name)
                               ? "aggregate function `" + std::string(name) +
                                     "` is not supported here: use it in a RETURN or WITH item"
                               : "function `" + std::string(name) + "` is not supported";
        // Kind 1 sets an unknown or misplaced function apart from the ordinary evaluation errors,
        // which eval_error builds with kind 0.
        return err(EvalError{std::move(text), span.start, span.end, 1});
    }
    const Fn f = it->second;
    // Rejecting other counts here is what lets one_argument be given args[0] without a check of
    // its own: size() with no arguments stops at this point.
    if (f <= Fn::Vector && args.size() != 1) {
        return eval_error("`" + std::string(name) + "` expects exactly 1 argument", span);
    }
    switch (f) {
        case Fn::Vector: return call_vector(args, span);
        case Fn::Coalesce:
            // The first non-null argument wins, and no arguments at all give null. The evaluator
            // has computed every argument before the call, so an error in a later one is reported
            // even when an earlier one is not null.
            for (RuntimeValue& a : args) {
                if (!a.is_null()) return std::move(a);
            }
            return RuntimeValue::null();
        case Fn::Range: return range(args, span);
        case Fn::Left: return fn::left_right(true, args, span);
        case Fn::Right: return fn::left_right(false, args, span);
        case Fn::Substring: return fn::substring(args, span);
        case Fn::Replace: return fn::replace(args, span);
        case Fn::Split: return fn::split(args, span);
        case Fn::Date: return fn::date(args, span);
        // The name goes along because "datetime" and "localdatetime" share this Fn.
        case Fn::DateTime: return fn::datetime(name, args, span);
        case Fn::Timestamp: return fn::timestamp(args, span);
        case Fn::Bm25: return call_bm25(args, span);
        case Fn::EuclideanDistance:
            return call_vector_metric(VectorMetric::Euclidean, name, args, span);
        case Fn::CosineSimilarity: return call_vector_metric(VectorMetric::Cosine, name, args, span);
        case Fn::DotProduct: return call_vector_metric(VectorMetric::Dot, name, args, span);
        case Fn::LabelEq: return label_eq(args, span);
        case Fn::Path: return path(args);
        // Each Fn after Vector has a case above, so what arrives here has passed the
        // single-argument check and args[0] exists.
        default: return one_argument(f, args[0], span);
    }
}

}  // namespace korvel::expr
