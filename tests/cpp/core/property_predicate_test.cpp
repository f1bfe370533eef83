/*
 * Holds PropertyPredicate::matches() against a separate model of the same comparison built on
 * RuntimeValue::partial_cmp(). Each round draws a stored value, an operator and operands, gives
 * the predicate the scalar half of the operands and the model the value half, and requires equal
 * answers. Both halves of an operand must come from the same literal, or the two sides would be
 * asked different questions. No expected answers are written down, so the traced seed is what lets
 * a failing round be replayed.
 */
#include "core/property_predicate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/runtime_value.h"
#include "soak.h"

namespace korvel {
namespace {

using Op = PropertyPredicate::Op;

// A literal operand as pushdown makes it, and the value a filter compares with.
struct ScanOperand {
    StatScalar scalar;
    RuntimeValue value;
};

// What a Filter answers for `stored op operand` (absent and null stored values are null there,
// and a null answer drops the row).
bool filter_answer(const Value* stored, Op op, const std::vector<ScanOperand>& operands) {
    // Comes first because an absent value has no Value to read, and because null must drop the row
    // for every operator, In included.
    if (!stored || stored->is_null()) return false;
    RuntimeValue v = RuntimeValue::from_value(*stored);
    // Where this gives none of less, equivalent or greater, as for a pair without an order, each
    // case below answers false.
    auto cmp = [&](const ScanOperand& o) { return RuntimeValue::partial_cmp(v, o.value); };
    switch (op) {
        case Op::Eq: return cmp(operands[0]) == std::partial_ordering::equivalent;
        case Op::Lt: return cmp(operands[0]) == std::partial_ordering::less;
        // Spelled as less or equivalent rather than as not greater, because a pair without an
        // order is also not greater and would wrongly pass. Ge follows the same rule.
        case Op::Le: {
            auto c = cmp(operands[0]);
            return c == std::partial_ordering::less || c == std::partial_ordering::equivalent;
        }
        case Op::Gt: return cmp(operands[0]) == std::partial_ordering::greater;
        case Op::Ge: {
            auto c = cmp(operands[0]);
            return c == std::partial_ordering::greater || c == std::partial_ordering::equivalent;
        }
        // Does not touch operands[0], since the list may be empty; an empty list matches nothing.
        case Op::In:
            for (const auto& o : operands) {
                if (cmp(o) == std::partial_ordering::equivalent) return true;
            }
            return false;
        default: return false;
    }
}

// Random stored values (integers near +-2^53, floats with -0.0 and NaN, texts, booleans, null,
// absent) against literal operands: a pushed-down term gives the filter's answer.
TEST(PropertyPredicateOracle, ScanTermsAgreeWithFilterComparison) {
    uint64_t seed = testing::soak_seed(7);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // From 2^53 on, a double no longer holds every integer: 2^53 + 1 converts to 2^53. A
    // comparison that went through double would call those two equal, so the values are gathered
    // around this point.
    const int64_t big = int64_t{1} << 53;
    auto pick_int = [&] {
        int64_t base = std::vector<int64_t>{0, 1, -1, big, -big, big + 1, 10}[rng() % 7];
        // Shifts the base by -2 to 2, which gives neighbours on both sides of each base value.
        return base + static_cast<int64_t>(rng() % 5) - 2;
    };
    auto pick_float = [&] {
        switch (rng() % 5) {
            case 0: return -0.0;
            case 1: return std::nan("");
            case 2: return static_cast<double>(pick_int());
            // A half survives only for small integers. Near 2^53 it is rounded away, so 2^53 + 0.5
            // is 2^53 again.
            case 3: return static_cast<double>(pick_int()) + 0.5;
            default: return static_cast<double>(rng() % 7) - 3.0;
        }
    };
    const char* const texts[] = {"", "a", "ab", "b", "\xc3\xa9"};
    auto stored = [&]() -> std::optional<Value> {
        switch (rng() % 6) {
            case 0: return Value::i64(pick_int());
            case 1: return Value::f64(pick_float());
            case 2: return Value::str(texts[rng() % 5]);
            case 3: return Value::boolean(rng() % 2);
            case 4: return Value::null();
            default: return std::nullopt;
        }
    };
    auto operand = [&]() -> ScanOperand {
        switch (rng() % 4) {
            case 0: {
                int64_t i = pick_int();
                return {StatScalar::int64(i), RuntimeValue::integer(i)};
            }
            case 1: {
                double d = pick_float();
                if (std::isnan(d)) d = 0.0;  // no literal is NaN
                StatScalar s;
                s.kind = StatScalar::Kind::Float64;
                s.f = d;
                return {s, RuntimeValue::float64(d)};
            }
            case 2: {
                std::string t = texts[rng() % 5];
                return {StatScalar::utf8(t), RuntimeValue::string(t)};
            }
            default: {
                bool b = rng() % 2;
                return {StatScalar::boolean(b), RuntimeValue::boolean(b)};
            }
        }
    };
    const Op ops[] = {Op::Eq, Op::Lt, Op::Le, Op::Gt, Op::Ge, Op::In};
    for (int round = 0; round < testing::soak_rounds(200000, 20000); ++round) {
        std::optional<Value> v = stored();
        Op op = ops[rng() % 6];
        // In takes zero to three operands. The other operators need exactly one, as both the
        // predicate and the model read operands[0] without a check.
        std::vector<ScanOperand> operands(op == Op::In ? rng() % 4 : 1);
        for (auto& o : operands) o = operand();
        PropertyPredicate p;
        if (op == Op::In) {
            std::vector<StatScalar> list;
            // The list holds copies, so moving it into the predicate leaves the operands whole for
            // filter_answer() and the failure message.
            for (const auto& o : operands) list.push_back(o.scalar);
            p = PropertyPredicate::in("k", std::move(list));
        } else {
            p = PropertyPredicate::compare("k", op, operands[0].scalar);
        }
        // A null pointer stands for an absent property, while a stored null is a real Value; the
        // two reach matches() by different routes and must both give false.
        const Value* ptr = v ? &*v : nullptr;
        ASSERT_EQ(p.matches(ptr), filter_answer(ptr, op, operands))
            << (v ? v->debug() : "absent") << " op " << int(op) << " " << operands.size();
    }
}

}  // namespace
}  // namespace korvel
