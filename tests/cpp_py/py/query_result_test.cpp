// QueryResult as Python code sees it: columns, rows, first, len, truth, the text form and the
// ImportErrors of the table views. Each case runs Python assertions against one result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py/classes.h"
#include "py/frame.h"
#include "py/pyref.h"
#include "py_test_util.h"

namespace korvel::py {
namespace {

using RV = RuntimeValue;

// Runs `code` with the result bound to `r`; a failing assert fails the test with its text.
void check(std::vector<std::string> columns, std::vector<Row> rows, const std::string& code) {
    // An ASSERT that fails here returns from this helper alone, not from the calling test, so each
    // test makes its call to check its last statement.
    Ref result = new_query_result(std::move(columns), std::move(rows));
    ASSERT_TRUE(result) << error_text();
    Ref globals = Ref::steal(PyDict_New());
    // The && keeps a null dict from reaching PyDict_SetItemString. The dict takes its own
    // reference to the result, and the Ref above keeps its own as well.
    ASSERT_TRUE(globals && PyDict_SetItemString(globals.get(), "r", result.get()) == 0);
    Ref builtins = import("builtins");
    // With a single dict, exec uses it for both globals and locals, so functions and lambdas in
    // the code can see r and the names the code defines.
    Ref ran = call_method(builtins.get(), "exec", {str(code).get(), globals.get()});
    EXPECT_TRUE(ran) << error_text() << "\nin:\n" << code;
}

TEST(QueryResult, KnownColumnsWithoutRows) {
    check({"a", "b"}, {}, R"py(
assert r.columns == ["a", "b"]
assert r.rows() == [] and r.first() is None
assert len(r) == 0 and not r
assert repr(r) == 'QueryResult(rows=0, columns=["a", "b"])' == str(r)
)py");
}

TEST(QueryResult, RowsShowExactlyTheNamedColumnsInColumnOrder) {
    // The first row carries a key that is no column, which must not show up. The second holds a
    // null for b and has no a at all, and both must read as None.
    std::vector<Row> rows = {
        {{"a", RV::integer(1)}, {"b", RV::string("x")}, {"hidden", RV::boolean(true)}},
        {{"b", RV::null()}},
    };
    // Dict equality ignores key order, so the list(d) assertion is the one that pins b before a.
    check({"b", "a"}, rows, R"py(
rows = r.rows()
assert rows == [{"b": "x", "a": 1}, {"b": None, "a": None}]
assert [list(d) for d in rows] == [["b", "a"], ["b", "a"]]
assert r.first() == {"b": "x", "a": 1}
assert len(r) == 2 and r
# What the caller gets is a copy: changing it leaves the result as it was.
rows.clear(); r.first()["a"] = 5; r.columns.append("c")
assert r.rows()[0] == {"b": "x", "a": 1} and r.columns == ["b", "a"]
)py");
}

TEST(QueryResult, NoColumnsGiveEmptyRowDicts) {
    // A row with only an unnamed key and an empty row both become {}, yet both still count towards
    // len.
    check({}, {Row{{"x", RV::integer(1)}}, Row{}}, R"py(
assert r.columns == [] and r.rows() == [{}, {}] and r.first() == {}
assert len(r) == 2
assert repr(r) == "QueryResult(rows=2, columns=[])"
)py");
}

TEST(QueryResult, TextFormEscapesColumnNames) {
    using namespace std::string_literals;
    check({"q\"b\\"s, "n\nr\rt\tz\0"s, "c\x01\x7f"s, "h\xC3\xA9"s}, {}, R"py(
expected = ('QueryResult(rows=0, columns=["q\\"b\\\\", "n\\nr\\rt\\tz\\0", '
            '"c\\u{1}\\u{7f}", "h\u00e9"])')
assert repr(r) == expected, repr(r)
)py");
}

TEST(QueryResult, IsNeitherIterableNorIndexable) {
    // The row and column exist, so a TypeError cannot come from a missing element. The lambdas
    // delay each attempt until it runs inside the try.
    check({"a"}, {Row{{"a", RV::integer(1)}}}, R"py(
for attempt in (lambda: iter(r), lambda: r[0], lambda: r["a"]):
    try:
        attempt()
    except TypeError:
        pass
    else:
        raise AssertionError("no TypeError")
try:
    r.columns = []
except AttributeError:
    pass
else:
    raise AssertionError("columns was assigned")
)py");
}

// The interpreter is shared by the whole binary, so the finally block must undo the changes to
// sys.modules. A name that was absent is deleted, because a None left behind would block later
// imports.
TEST(QueryResult, TableViewsNameTheMissingPackage) {
    // None in sys.modules makes an import fail the same way on every installation.
    check({"a"}, {}, R"py(
import sys
saved = {m: sys.modules.get(m) for m in ("pyarrow", "polars")}
sys.modules["pyarrow"] = None
sys.modules["polars"] = None
def message(call):
    try:
        call()
    except ImportError as e:
        assert type(e) is ImportError
        return str(e)
    raise AssertionError("no ImportError")
try:
    pyarrow = ("pyarrow is required for Arrow / pandas / polars output. It is a hard dependency "
               "of `korvel` \u2014 if you are seeing this, your environment is broken. Original "
               "error: ModuleNotFoundError: import of pyarrow halted; None in sys.modules")
    assert message(r.to_arrow) == pyarrow
    assert message(r.to_pandas) == pyarrow
    # polars is imported first, so its message wins when both are missing.
    assert message(r.to_polars) == (
        "polars is required for QueryResult.to_polars(). Install it with "
        "`pip install 'korvel[polars]'`. Original error: ModuleNotFoundError: import of polars "
        "halted; None in sys.modules")
finally:
    for m, module in saved.items():
        if module is None:
            del sys.modules[m]
        else:
            sys.modules[m] = module
)py");
}

}  // namespace
}  // namespace korvel::py
