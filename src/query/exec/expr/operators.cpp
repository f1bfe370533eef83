/*
 * Evaluates Cypher operators on operands that are already computed. apply_binary_op is the
 * dispatcher: it settles AND, OR and XOR first, then answers Null for a Null operand, and after
 * that passes arithmetic and regular expression matches to their own functions. Failures come back
 * as EvalResult errors carrying the operator's span. property_ref and index_ref lend references
 * into the operand or to the shared Null, and property_access and index_access turn those into
 * values of their own. What survives between calls is that Null and a per-thread cache of compiled
 * patterns.
 */
#include "query/exec/expr/operators.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "query/exec/expr/value_text.h"

namespace korvel::expr {
namespace {

using cypher::BinaryOperator;
using cypher::Span;
using K = RuntimeValue::Kind;

// Builds the type error from the operand type names, so the message shows kinds and not the values
// themselves.
Unexpected<EvalError> cannot_apply(std::string_view op, const RuntimeValue& l,
                                   const RuntimeValue& r, Span span) {
    std::string m = "cannot apply `";
    m += op;
    m += "` between ";
    m += l.type_name();
    m += " and ";
    m += r.type_name();
    return eval_error(std::move(m), span);
}

Unexpected<EvalError> overflow(std::string_view op, Span span) {
    return eval_error("integer overflow in `" + std::string(op) + "`", span);
}

// Both operands as doubles when both are numbers and at least one is a Float.
bool mixed_numbers(const RuntimeValue& l, const RuntimeValue& r, double& a, double& b) {
    const K kl = l.kind();
    const K kr = r.kind();
    if (kl == K::Float && kr == K::Float) {
        a = *l.get_if<double>(), b = *r.get_if<double>();
    } else if (kl == K::Float && kr == K::Integer) {
        a = *l.get_if<double>(), b = static_cast<double>(*r.get_if<int64_t>());
    } else if (kl == K::Integer && kr == K::Float) {
        a = static_cast<double>(*l.get_if<int64_t>()), b = *r.get_if<double>();
    } else {
        return false;
    }
    return true;
}

// Shared path of subtract and multiply. int_op follows the __builtin_*_overflow convention: it
// returns true when the result did not fit and otherwise leaves it in the out parameter. float_op
// runs when at least one side is a Float, so 2 * 1.5 gives 3.0.
template <class IntOp, class FloatOp>
EvalResult<RuntimeValue> arithmetic(std::string_view op, const RuntimeValue& l,
                                    const RuntimeValue& r, Span span, IntOp int_op,
                                    FloatOp float_op) {
    if (l.kind() == K::Integer && r.kind() == K::Integer) {
        int64_t out;
        if (int_op(*l.get_if<int64_t>(), *r.get_if<int64_t>(), &out)) return overflow(op, span);
        return RuntimeValue::integer(out);
    }
    double a, b;
    if (mixed_numbers(l, r, a, b)) return RuntimeValue::float64(float_op(a, b));
    return cannot_apply(op, l, r, span);
}

// is_true and is_false are not opposites: both answer false for Null and for non-booleans, which
// is how three-valued logic recognises an unknown operand.
bool is_true(const RuntimeValue& v) {
    const bool* b = v.get_if<bool>();
    return b && *b;
}
bool is_false(const RuntimeValue& v) {
    const bool* b = v.get_if<bool>();
    return b && !*b;
}

// Compiled patterns, per thread, by pattern text: a query evaluates the same pattern for every
// row, and compiling dominates matching. Bounded; results never depend on the cache.
class RegexCache {
public:
    static constexpr size_t kMaxEntries = 64;
    static constexpr size_t kMaxPatternBytes = 4096;

    // The compiled pattern, or its compile error.
    std::shared_ptr<const RE2> get(const std::string& pattern, std::string& error) {
        // A hit skips compilation. The shared_ptr keeps the pattern alive for its holder even if a
        // later call clears the map.
        if (auto it = map_.find(pattern); it != map_.end()) return it->second;
        RE2::Options opts;
        opts.set_log_errors(false);
        auto re = std::make_shared<const RE2>(pattern, opts);
        // A pattern that fails to compile is not stored, so it is compiled again and reports its
        // error on the next call too.
        if (!re->ok()) {
            error = re->error();
            return nullptr;
        }
        // Longer patterns still work but are compiled on each call, which bounds the key text held
        // by the map to 64 entries of at most 4096 bytes.
        if (pattern.size() <= kMaxPatternBytes) {
            // At the limit the whole map is dropped rather than one entry: the 65th distinct
            // pattern empties it and becomes its sole entry. No usage order has to be tracked this
            // way.
            if (map_.size() >= kMaxEntries) map_.clear();
            map_.emplace(pattern, re);
        }
        return re;
    }

private:
    std::unordered_map<std::string, std::shared_ptr<const RE2>> map_;
};

}  // namespace

const RuntimeValue& null_value() {
    // A function-local static is initialised once, even with several threads, and lives until
    // program exit, so references to it can be handed out freely.
    static const RuntimeValue kNull;
    return kNull;
}

// The order of the tests decides the meaning of `+`: numbers, then two strings, then lists, then a
// string with something else. Lists come before the mixed string case, so "a" + [1] gives ["a", 1]
// and not a text.
EvalResult<RuntimeValue> add(const RuntimeValue& l, const RuntimeValue& r, Span span) {
    const K kl = l.kind();
    const K kr = r.kind();
    if (kl == K::Integer && kr == K::Integer) {
        int64_t out;
        if (__builtin_add_overflow(*l.get_if<int64_t>(), *r.get_if<int64_t>(), &out)) {
            return overflow("+", span);
        }
        return RuntimeValue::integer(out);
    }
    double a, b;
    if (mixed_numbers(l, r, a, b)) return RuntimeValue::float64(a + b);
    if (kl == K::String && kr == K::String) {
        return RuntimeValue::string(*l.get_if<std::string>() + *r.get_if<std::string>());
    }
    if (kl == K::List) {
        // Works on a copy because the operands are const. [1] + [2, 3] joins to [1, 2, 3], while
        // [1] + 2 appends one element. A list on the right is spliced in, not nested.
        RuntimeList out = *l.get_if<RuntimeList>();
        if (kr == K::List) {
            const RuntimeList& rl = *r.get_if<RuntimeList>();
            out.insert(out.end(), rl.begin(), rl.end());
        } else {
            out.push_back(r);
        }
        return RuntimeValue::list(std::move(out));
    }
    // The left operand is not a list here, so it becomes the first element: 1 + [2, 3] gives [1,
    // 2, 3].
    if (kr == K::List) {
        const RuntimeList& rl = *r.get_if<RuntimeList>();
        RuntimeList out;
        out.reserve(rl.size() + 1);
        out.push_back(l);
        out.insert(out.end(), rl.begin(), rl.end());
        return RuntimeValue::list(std::move(out));
    }
    if (kl == K::String) {
        std::string out = *l.get_if<std::string>();
        // Values without a text form make append_value_text return false. The partly built string
        // is then dropped and the operands are reported as a type error.
        if (!append_value_text(out, r)) return cannot_apply("+", l, r, span);
        return RuntimeValue::string(std::move(out));
    }
    if (kr == K::String) {
        // The left operand's text must be written first to keep the operand order, so 1 + "a"
        // reads "1a".
        std::string out;
        if (!append_value_text(out, l)) return cannot_apply("+", l, r, span);
        out += *r.get_if<std::string>();
        return RuntimeValue::string(std::move(out));
    }
    return cannot_apply("+", l, r, span);
}

EvalResult<RuntimeValue> subtract(const RuntimeValue& l, const RuntimeValue& r, Span span) {
    return arithmetic(
        "-", l, r, span,
        [](int64_t a, int64_t b, int64_t* o) { return __builtin_sub_overflow(a, b, o); },
        [](double a, double b) { return a - b; });
}

EvalResult<RuntimeValue> multiply(const RuntimeValue& l, const RuntimeValue& r, Span span) {
    return arithmetic(
        "*", l, r, span,
        [](int64_t a, int64_t b, int64_t* o) { return __builtin_mul_overflow(a, b, o); },
        [](double a, double b) { return a * b; });
}

EvalResult<RuntimeValue> divide(const RuntimeValue& l, const RuntimeValue& r, Span span) {
    // The divisor's type is examined first, so an Integer zero fails whatever the dividend is,
    // including a Float.
    if (const int64_t* d = r.get_if<int64_t>()) {
        if (*d == 0) return eval_error("integer division by zero", span);
        if (const int64_t* n = l.get_if<int64_t>()) {
            // The one quotient that does not fit; the hardware traps on it.
            if (*n == std::numeric_limits<int64_t>::min() && *d == -1) return overflow("/", span);
            // C++ integer division truncates toward zero: 7 / 2 gives 3 and -7 / 2 gives -3.
            return RuntimeValue::integer(*n / *d);
        }
        if (const double* n = l.get_if<double>()) {
            return RuntimeValue::float64(*n / static_cast<double>(*d));
        }
    } else if (const double* d = r.get_if<double>()) {
        if (const int64_t* n = l.get_if<int64_t>()) {
            return RuntimeValue::float64(static_cast<double>(*n) / *d);
        }
        // A Float divisor has no zero check; IEEE division then yields an infinity or NaN, so 1.0
        // / 0.0 is infinity and not an error.
        if (const double* n = l.get_if<double>()) return RuntimeValue::float64(*n / *d);
    }
    return cannot_apply("/", l, r, span);
}

EvalResult<RuntimeValue> modulo(const RuntimeValue& l, const RuntimeValue& r, Span span) {
    if (l.kind() == K::Integer && r.kind() == K::Integer) {
        const int64_t a = *l.get_if<int64_t>();
        const int64_t b = *r.get_if<int64_t>();
        if (b == 0) return eval_error("integer division by zero", span);
        // INT64_MIN % -1 traps in hardware although its remainder is 0.
        if (b == -1) return RuntimeValue::integer(0);
        int64_t m = a % b;
        // Adding |b| cannot overflow: m lies strictly between -|b| and 0.
        if (m < 0) m = b < 0 ? m - b : m + b;
        return RuntimeValue::integer(m);
    }
    double a, b;
    if (mixed_numbers(l, r, a, b)) return RuntimeValue::float64(std::fmod(a, b));
    return cannot_apply("%", l, r, span);
}

// Both operands are converted to double, so the result is a Float even for two Integers: 2 ^ 3
// gives 8.0. There is no integer overflow case for the same reason.
EvalResult<RuntimeValue> power(const RuntimeValue& l, const RuntimeValue& r, Span span) {
    auto as_double = [](const RuntimeValue& v, double& out) {
        if (const int64_t* i = v.get_if<int64_t>()) return out = static_cast<double>(*i), true;
        if (const double* f = v.get_if<double>()) return out = *f, true;
        return false;
    };
    double a, b;
    if (as_double(l, a) && as_double(r, b)) return RuntimeValue::float64(std::pow(a, b));
    return cannot_apply("^", l, r, span);
}

EvalResult<RuntimeValue> negate(const RuntimeValue& v, Span span) {
    if (const int64_t* i = v.get_if<int64_t>()) {
        // The range is -2^63 to 2^63 - 1, so the smallest value has no positive counterpart and
        // negating it would be undefined behaviour.
        if (*i == std::numeric_limits<int64_t>::min()) return overflow("-", span);
        return RuntimeValue::integer(-*i);
    }
    if (const double* f = v.get_if<double>()) return RuntimeValue::float64(-*f);
    return RuntimeValue::null();
}

RuntimeValue logical_not(const RuntimeValue& v) {
    if (const bool* b = v.get_if<bool>()) return RuntimeValue::boolean(!*b);
    return RuntimeValue::null();
}

EvalResult<RuntimeValue> regex_match(const RuntimeValue& left, const RuntimeValue& right,
                                     Span span) {
    const std::string* text = left.get_if<std::string>();
    const std::string* pattern = right.get_if<std::string>();
    // Also covers Null operands, so a direct caller needs no check of its own.
    if (!text || !pattern) return RuntimeValue::null();
    // One cache per thread means lookups and insertions need no lock.
    thread_local RegexCache cache;
    std::string error;
    // The pattern is compiled on its own and matched against the whole text, which is what
    // anchoring it as ^(?:pattern)$ means, without letting a stray `)` in the pattern escape
    // the anchors.
    std::shared_ptr<const RE2> re = cache.get(*pattern, error);
    if (!re) {
        return eval_error("invalid regular expression `" + *pattern + "`: " + error, span);
    }
    return RuntimeValue::boolean(RE2::FullMatch(*text, *re));
}

EvalResult<RuntimeValue> apply_binary_op(BinaryOperator op, const RuntimeValue& l,
                                         const RuntimeValue& r, Span span) {
    // The boolean operators must run before the Null check below, because a known operand can
    // settle the answer: false AND Null is false and true OR Null is true.
    switch (op) {
        case BinaryOperator::And:
            if (is_false(l) || is_false(r)) return RuntimeValue::boolean(false);
            if (is_true(l) && is_true(r)) return RuntimeValue::boolean(true);
            return RuntimeValue::null();
        case BinaryOperator::Or:
            if (is_true(l) || is_true(r)) return RuntimeValue::boolean(true);
            if (is_false(l) && is_false(r)) return RuntimeValue::boolean(false);
            return RuntimeValue::null();
        // XOR has no deciding operand, so one unknown side makes the result unknown.
        case BinaryOperator::Xor: {
            const bool* a = l.get_if<bool>();
            const bool* b = r.get_if<bool>();
            if (a && b) return RuntimeValue::boolean(*a != *b);
            return RuntimeValue::null();
        }
        default: break;
    }
    // From here on the operands are non-null, which is what add, subtract and the other arithmetic
    // functions expect.
    if (l.is_null() || r.is_null()) return RuntimeValue::null();
    switch (op) {
        case BinaryOperator::Add: return add(l, r, span);
        case BinaryOperator::Subtract: return subtract(l, r, span);
        case BinaryOperator::Multiply: return multiply(l, r, span);
        case BinaryOperator::Divide: return divide(l, r, span);
        case BinaryOperator::Modulo: return modulo(l, r, span);
        case BinaryOperator::Power: return power(l, r, span);
        case BinaryOperator::Equal: return RuntimeValue::boolean(runtime_values_equal(l, r));
        case BinaryOperator::NotEqual: return RuntimeValue::boolean(!runtime_values_equal(l, r));
        case BinaryOperator::LessThan:
        case BinaryOperator::GreaterThan:
        case BinaryOperator::LessOrEqual:
        case BinaryOperator::GreaterOrEqual: {
            // Values that have no order relative to one another, such as a NaN and a number,
            // compare as unordered and give Null instead of false.
            std::partial_ordering c = RuntimeValue::partial_cmp(l, r);
            if (c == std::partial_ordering::unordered) return RuntimeValue::null();
            bool v = op == BinaryOperator::LessThan      ? c < 0
                     : op == BinaryOperator::GreaterThan ? c > 0
                     : op == BinaryOperator::LessOrEqual ? c <= 0
                                                         : c >= 0;
            return RuntimeValue::boolean(v);
        }
        case BinaryOperator::RegularExpressionMatch: return regex_match(l, r, span);
        default: return RuntimeValue::null();  // the boolean operators returned above
    }
}

// Borrows the stored value without copying it. "_id" gets no special treatment here, since its
// text has to be built and there would be nothing to refer to.
const RuntimeValue& property_ref(const RuntimeValue& base, std::string_view key) {
    const RuntimeMap* props = nullptr;
    switch (base.kind()) {
        case K::Map: props = base.get_if<RuntimeMap>(); break;
        case K::Node: props = &base.get_if<NodeValue>()->properties; break;
        case K::Rel: props = &base.get_if<RelValue>()->properties; break;
        default: return null_value();
    }
    auto it = props->find(key);
    return it == props->end() ? null_value() : it->second;
}

RuntimeValue property_access(const RuntimeValue& base, std::string_view key) {
    // Checked before the stored properties, so on a node or relationship the identity wins over a
    // property named "_id". A relationship's text is its source and destination ids joined by ":".
    // A map falls through to its ordinary entry.
    if (key == "_id") {
        if (const NodeValue* n = base.get_if<NodeValue>()) {
            return RuntimeValue::string(n->id.to_string());
        }
        if (const RelValue* r = base.get_if<RelValue>()) {
            return RuntimeValue::string(r->src.to_string() + ":" + r->dst.to_string());
        }
    }
    return property_ref(base, key);
}

const RuntimeValue& index_ref(const RuntimeValue& base, const RuntimeValue& index) {
    if (const RuntimeList* l = base.get_if<RuntimeList>()) {
        const int64_t* i = index.get_if<int64_t>();
        if (!i) return null_value();
        const auto n = static_cast<int64_t>(l->size());
        // i + n cannot overflow: i is negative there and n is at most 2^63 - 1.
        int64_t pos = *i < 0 ? *i + n : *i;
        if (pos < 0 || pos >= n) return null_value();
        return (*l)[static_cast<size_t>(pos)];
    }
    if (const RuntimeMap* m = base.get_if<RuntimeMap>()) {
        const std::string* key = index.get_if<std::string>();
        if (!key) return null_value();
        auto it = m->find(*key);
        return it == m->end() ? null_value() : it->second;
    }
    return null_value();
}

RuntimeValue index_access(const RuntimeValue& base, const RuntimeValue& index) {
    return index_ref(base, index);
}

// The range is half-open and out-of-range bounds are clamped instead of failing. On [1, 2, 3, 4],
// -3..-1 becomes lo 1 and hi 3, giving [2, 3]; 2..9 becomes 2..4, giving [3, 4].
RuntimeValue slice(const RuntimeValue& base, const RuntimeValue* from, const RuntimeValue* to) {
    const RuntimeList* l = base.get_if<RuntimeList>();
    if (!l) return RuntimeValue::null();
    const auto n = static_cast<int64_t>(l->size());
    auto bound = [n](const RuntimeValue* b, int64_t dflt) {
        const int64_t* i = b ? b->get_if<int64_t>() : nullptr;
        if (!i) return dflt;
        if (*i < 0) return std::max<int64_t>(*i + n, 0);
        return std::min(*i, n);
    };
    const int64_t lo = bound(from, 0);
    const int64_t hi = bound(to, n);
    // Crossed or equal bounds give an empty list. The check also keeps the iterator pair below in
    // order, as the range constructor requires.
    if (lo >= hi) return RuntimeValue::list({});
    return RuntimeValue::list(RuntimeList(l->begin() + lo, l->begin() + hi));
}

RuntimeValue in_list(const RuntimeValue& element, const RuntimeValue& list) {
    if (element.is_null()) return RuntimeValue::null();
    const RuntimeList* l = list.get_if<RuntimeList>();
    if (!l) return RuntimeValue::null();
    // A Null item might equal the element, so it turns a miss into unknown but never hides a hit:
    // 2 IN [Null, 2] is true, 1 IN [Null, 2] is Null, and 1 IN [] is false.
    bool saw_null = false;
    for (const RuntimeValue& item : *l) {
        if (item.is_null()) {
            saw_null = true;
        } else if (runtime_values_equal(element, item)) {
            return RuntimeValue::boolean(true);
        }
    }
    return saw_null ? RuntimeValue::null() : RuntimeValue::boolean(false);
}

RuntimeValue string_predicate(cypher::StringPredicateOp op, const RuntimeValue& left,
                              const RuntimeValue& right) {
    const std::string* a = left.get_if<std::string>();
    const std::string* b = right.get_if<std::string>();
    if (!a || !b) return RuntimeValue::null();
    switch (op) {
        case cypher::StringPredicateOp::StartsWith: return RuntimeValue::boolean(a->starts_with(*b));
        case cypher::StringPredicateOp::EndsWith: return RuntimeValue::boolean(a->ends_with(*b));
        case cypher::StringPredicateOp::Contains:
            return RuntimeValue::boolean(a->find(*b) != std::string::npos);
    }
    return RuntimeValue::null();
}

}  // namespace korvel::expr
