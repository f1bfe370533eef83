// QueryResult.to_arrow against pyarrow itself: for random results, the table must equal the
// one pyarrow.array builds from the row dicts, column by column, or fail with the same Arrow
// exception class.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "py/classes.h"
#include "py/frame.h"
#include "py/pyref.h"
#include "py_test_util.h"

namespace korvel::py {
namespace {

using RV = RuntimeValue;

// The embedded interpreter has no site-packages of its own; pyarrow sits where the Arrow
// libraries this binary loaded come from.
constexpr const char* kHarness = R"py(
import os, sys
libs = [line.split()[-1] for line in open("/proc/self/maps") if "/libarrow.so" in line]
if libs:
    sys.path.insert(0, os.path.dirname(os.path.dirname(libs[0])))
# With numpy and pandas installed pyarrow's conversions import them, and their objects outlive
# the interpreter, which the leak checker reports; nothing here needs them.
sys.modules["numpy"] = sys.modules["pandas"] = None
try:
    import pyarrow as pa
except ImportError:
    pa = None

def outcome(build):
    try:
        return build(), None
    except (pa.ArrowInvalid, pa.ArrowTypeError) as e:
        return None, type(e)

def compare(r):
    rows = r.rows()
    want, want_error = outcome(lambda: pa.Table.from_arrays(
        [pa.array([row[c] for row in rows]) for c in r.columns], r.columns))
    got, got_error = outcome(r.to_arrow)
    assert got_error is want_error, (got_error, want_error, rows)
    if want is not None:
        assert got.schema.equals(want.schema), (str(got.schema), str(want.schema), rows)
        assert got.equals(want), (got.to_pylist(), want.to_pylist())
)py";

// Scalar kinds of the generated values.
enum Kind { I, F, B, S, Y, D, T };

// Pairs of kinds where pyarrow.array succeeds with a conversion of its own (a bool as a float,
// an int as a date or a time stamp, a date-time as a date) at the top of a column.
bool pyarrow_converts(Kind a, Kind b) {
    auto pair = [&](Kind x, Kind y) { return (a == x && b == y) || (a == y && b == x); };
    return pair(F, B) || pair(D, T) || pair(D, I) || pair(D, F) || pair(T, I) || pair(T, F);
}

class Gen {
public:
    explicit Gen(uint32_t seed) : rng_(seed) {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return pick(100) < percent; }

    // One or two scalar kinds that pyarrow and the table builder treat alike. Inside lists and
    // structs pyarrow's choice for other mixes depends on how the values are spread over the
    // lists, so only the widening pairs are mixed there.
    std::vector<Kind> kinds(bool top) {
        Kind a = static_cast<Kind>(pick(7));
        if (chance(50)) return {a};
        if (!top) {
            if (a == I || a == F) return {a, a == I ? F : I};
            if (a == S || a == Y) return {a, a == S ? Y : S};
            return {a};
        }
        Kind b = static_cast<Kind>(pick(7));
        if (b == a || pyarrow_converts(a, b)) return {a};
        return {a, b};
    }

    RV scalar(Kind k) {
        switch (k) {
            case I:
                // Now and then an integer a double cannot hold exactly.
                if (chance(10)) return RV::integer((chance(50) ? 1 : -1) * ((int64_t{1} << 53) + 1 + pick(9)));
                return RV::integer(pick(2001) - 1000);
            case F: return RV::float64((pick(20001) - 10000) / 8.0);
            case B: return RV::boolean(chance(50));
            case S: return RV::string(std::vector<std::string>{"", "a", "\xC3\xA9", "ab"}[pick(4)]);
            case Y: return RV::bytes(std::string(pick(3), static_cast<char>(pick(256))));
            case D: return RV::date(pick(200001) - 100000);
            case T: return RV::date_time((static_cast<int64_t>(pick(2000001)) - 1000000) * 999'983'000);
        }
        return RV::null();
    }

    NodeId id() {
        NodeId n;
        n.bytes[15] = static_cast<uint8_t>(pick(256));
        return n;
    }

    // A column: every value follows one plan, so only the chosen kinds meet.
    struct Plan {
        enum Shape { Scalar, List, Map, Node, Rel, Path, Vector, Vector8 } shape;
        std::vector<Kind> kinds;
        std::unique_ptr<Plan> inner;
    };

    Plan plan(bool top, int depth) {
        // Half the columns hold scalars, where the mixes of kinds are.
        const bool scalar = depth > 1 || (top && chance(50));
        Plan p{static_cast<Plan::Shape>(scalar ? 0 : pick(8)), {}, nullptr};
        if (p.shape == Plan::Scalar) {
            p.kinds = kinds(top);
        } else if (p.shape != Plan::Vector && p.shape != Plan::Vector8) {
            p.inner = std::make_unique<Plan>(plan(false, depth + 1));
        }
        return p;
    }

    RuntimeMap props(const Plan& inner) {
        RuntimeMap m;
        for (const char* key : {"k", "j", "x"}) {
            if (chance(60)) m.emplace(key, value(inner));
        }
        return m;
    }

    NodeValue node(const Plan& inner) {
        std::vector<std::string> labels;
        for (int n = pick(3); n > 0; --n) labels.push_back(std::string(1, "CAB"[pick(3)]));
        return NodeValue{id(), labels, props(inner)};
    }

    RV value(const Plan& p) {
        if (chance(15)) return RV::null();
        switch (p.shape) {
            case Plan::Scalar: return scalar(p.kinds[pick(static_cast<int>(p.kinds.size()))]);
            case Plan::List: {
                RuntimeList items;
                for (int n = pick(4); n > 0; --n) items.push_back(value(*p.inner));
                return RV::list(std::move(items));
            }
            case Plan::Map: return RV::map(props(*p.inner));
            case Plan::Node: return RV::node(node(*p.inner));
            case Plan::Rel: return RV::rel(RelValue{"T", id(), id(), props(*p.inner)});
            case Plan::Path: {
                RuntimeList items{RV::node(node(*p.inner))};
                for (int n = pick(3); n > 0; --n) {
                    items.push_back(RV::rel(RelValue{"T", id(), id(), props(*p.inner)}));
                    items.push_back(RV::node(node(*p.inner)));
                }
                return RV::path(std::move(items));
            }
            case Plan::Vector: {
                std::vector<float> v;
                for (int n = pick(4); n > 0; --n) v.push_back(static_cast<float>(pick(100)) / 4);
                return RV::vector(std::move(v));
            }
            case Plan::Vector8: {
                std::vector<int8_t> codes;
                for (int n = pick(4); n > 0; --n) codes.push_back(static_cast<int8_t>(pick(255) - 127));
                return RV::vector8(std::move(codes), 0.1f * static_cast<float>(1 + pick(9)));
            }
        }
        return RV::null();
    }

private:
    std::mt19937 rng_;
};

TEST(QueryResultArrow, MatchesPyarrowOnRowDicts) {
    Ref globals = Ref::steal(PyDict_New());
    ASSERT_TRUE(globals);
    Ref builtins = import("builtins");
    ASSERT_TRUE(call_method(builtins.get(), "exec", {str(kHarness).get(), globals.get()}))
        << error_text();
    if (PyDict_GetItemString(globals.get(), "pa") == Py_None) GTEST_SKIP() << "no pyarrow";
    PyObject* compare = PyDict_GetItemString(globals.get(), "compare");

    for (uint32_t seed = 1; seed <= 600; ++seed) {
        Gen g(seed);
        std::vector<std::string> columns;
        std::vector<Gen::Plan> plans;
        for (int c = g.pick(3) + 1; c > 0; --c) {
            columns.push_back("c" + std::to_string(columns.size()));
            plans.push_back(g.plan(true, 0));
        }
        std::vector<Row> rows(static_cast<size_t>(g.pick(6)));
        for (Row& row : rows) {
            for (size_t c = 0; c < columns.size(); ++c) {
                if (!g.chance(10)) row.emplace(columns[c], g.value(plans[c]));
            }
        }
        Ref result = new_query_result(columns, rows);
        ASSERT_TRUE(result) << error_text();
        Ref checked = call(compare, {result.get()});
        ASSERT_TRUE(checked) << "seed " << seed << ": " << error_text();
    }
}

}  // namespace
}  // namespace korvel::py
