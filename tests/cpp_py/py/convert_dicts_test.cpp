// The record and report dicts the read and compaction methods hand to Python: key order,
// value forms and unsigned counters, compared against Python literals by a strict equality
// that also checks types and dict key order.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "py/convert.h"
#include "py/frame.h"
#include "py/pyref.h"
#include "py_test_util.h"

namespace korvel::py {
namespace {

// `same` is `==` made strict: equal types (True is not 1), dict keys in the same order, floats
// of the 32-bit vectors compared exactly, date-times with the very same tzinfo object.
constexpr const char* kPrelude = R"(
import datetime, math
utc = datetime.timezone.utc
def same(a, b):
    if type(a) is not type(b):
        return False
    if type(a) is dict:
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if type(a) is list:
        return len(a) == len(b) and all(map(same, a, b))
    if type(a) is float and math.isnan(a):
        return math.isnan(b)
    if type(a) is datetime.datetime:
        return a == b and a.tzinfo is b.tzinfo
    return a == b
)";

// Read as a signed 64-bit number this would be -1, and the next constant -9223372036854775803, so
// a signed conversion cannot pass unnoticed.
constexpr uint64_t kU64Max = UINT64_MAX;
constexpr uint64_t kAboveI64 = (uint64_t{1} << 63) + 5;  // wraps negative if read as signed

NodeId id_of(std::array<uint8_t, 16> bytes) { return NodeId{bytes}; }

// Each byte of kA is different, so a swapped or reversed byte shows in the text. The zeros of kB
// show whether leading zeros inside a group survive, as in the last group, 00000000000f.
const NodeId kA = id_of({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                         0x76, 0x54, 0x32, 0x10});
const NodeId kB = id_of({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xA0, 0, 0, 0, 0, 0, 0, 0x0F});
// The single quotes belong to the text: it is pasted into Python source, where it has to be a
// string literal.
constexpr const char* kAText = "'01234567-89ab-cdef-fedc-ba9876543210'";
constexpr const char* kBText = "'ffffffff-0000-0000-a000-00000000000f'";

// Compares converted objects with Python literals inside one namespace shared by the suite.
// Expectations are Python source, evaluated where `utc` and `same` are defined, so a test spells
// out a dict as Python would print it.
class ConvertDictsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ns_ = new Ref(Ref::steal(PyDict_New()));
        Ref builtins = import("builtins");
        // The dict serves as the globals of the executed code. That is why `same` can find itself
        // when it recurses, and why later evals see `utc` and `datetime`.
        Ref ran = call_method(builtins.get(), "exec", {str(kPrelude).get(), ns_->get()});
        ASSERT_TRUE(ran) << error_text();
    }
    // Drops our references while the interpreter still runs.
    static void TearDownTestSuite() {
        delete ns_;
        ns_ = nullptr;
    }

    // The value of a Python expression in the prelude's namespace.
    static Ref eval(const std::string& expr) {
        // Evaluation errors come back as a null Ref with the Python exception still pending, so
        // the caller must test the result before it makes another Python call.
        Ref builtins = import("builtins");
        return call_method(builtins.get(), "eval", {str(expr).get(), ns_->get()});
    }

    static std::string repr(PyObject* o) {
        // Used for failure messages, so an error here becomes part of the text and does not hide
        // the mismatch being reported.
        Ref r = Ref::steal(PyObject_Repr(o));
        std::string text;
        if (!r || !utf8(r.get(), text)) return "<" + error_text() + ">";
        return text;
    }

    // Expects `got` to be `same` as the Python literal `expected`.
    static void expect_same(const Ref& got, const std::string& expected) {
        // A null `got` means the conversion raised. Returning here keeps the eval below from
        // running with that exception pending.
        ASSERT_TRUE(got) << error_text();
        Ref want = eval(expected);
        ASSERT_TRUE(want) << expected << ": " << error_text();
        // PyDict_GetItemString returns a borrowed reference; the namespace dict keeps the function
        // alive during the call.
        Ref same = call(PyDict_GetItemString(ns_->get(), "same"), {got.get(), want.get()});
        ASSERT_TRUE(same) << error_text();
        // `same` returns a real bool for the values used here, so comparing with the Py_True
        // singleton is enough.
        EXPECT_EQ(same.get(), Py_True) << "got      " << repr(got.get()) << "\nexpected "
                                       << repr(want.get());
    }

    // A raw pointer, because a static Ref would be destroyed at program exit, when the interpreter
    // may be gone.
    static Ref* ns_;
};

Ref* ConvertDictsTest::ns_ = nullptr;

// Arguments other than the id are Python source too, so strings must bring their own quotes: "'a'"
// is a label, "7" a number. The order of the keys here is part of what is tested, since `same`
// compares it.
std::string node_dict_text(const char* id, const std::string& label, const std::string& labels,
                           const std::string& lsn, const std::string& schema_version,
                           const std::string& properties) {
    return std::string("{'id': ") + id + ", 'label': " + label + ", 'labels': " + labels +
           ", 'lsn': " + lsn + ", 'schema_version': " + schema_version +
           ", 'properties': " + properties + "}";
}

// Every kind of stored value, under names given out of order.
PropertyMap all_kinds() {
    PropertyMap m;
    // A quantised vector is handed out scaled: 127 * 0.5 gives 63.5. The scale is a power of two,
    // so the floats compare exactly.
    m.emplace("vec_i8", Value::vec_i8({127, -127}, 0.5f));
    m.emplace("null", Value::null());
    m.emplace("bool", Value::boolean(true));
    // The smallest 64-bit value, whose magnitude has no positive counterpart in the same type.
    m.emplace("i64", Value::i64(INT64_MIN));
    m.emplace("f64", Value::f64(-2.5));
    m.emplace("str", Value::str("h\xC3\xA9"));
    // The length is given because the first byte is zero, which would end a plain C string at
    // once.
    m.emplace("bytes", Value::bytes(std::string("\x00\xFF", 2)));
    m.emplace("vec", Value::vec({1.0f, 2.5f}));
    // Days and microseconds before 1970: -1 is 1969-12-31 for the date and the last microsecond of
    // that day for the date-time. Division that rounds toward zero would land on the wrong day.
    m.emplace("date", Value::date(-1));
    m.emplace("date_time", Value::date_time(-1));
    m.emplace("list", Value::list({Value::i64(1), Value::str("x"), Value::list({})}));
    // Filled with z before a, while the expected text has a first, so nested maps must follow byte
    // order as well.
    PropertyMap inner;
    inner.emplace("z", Value::boolean(false));
    inner.emplace("a", Value::f64(0.5));
    m.emplace("map", Value::map(std::move(inner)));
    return m;
}

// Keys are in byte order, where a name comes before a longer one it begins: date before date_time,
// vec before vec_i8. The doubled backslashes leave the escapes for Python to decode.
constexpr const char* kAllKindsText =
    "{'bool': True, 'bytes': b'\\x00\\xff', 'date': datetime.date(1969, 12, 31),"
    " 'date_time': datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=utc),"
    " 'f64': -2.5, 'i64': -9223372036854775808, 'list': [1, 'x', []],"
    " 'map': {'a': 0.5, 'z': False}, 'null': None, 'str': 'h\\u00e9',"
    " 'vec': [1.0, 2.5], 'vec_i8': [63.5, -63.5]}";

TEST_F(ConvertDictsTest, NodeRecordDicts) {
    struct Case {
        const char* name;
        NodeRecord record;
        std::string expected;
    };
    PropertyMap byte_order;  // upper case, lower case, then non-ASCII, as the bytes sort
    byte_order.emplace("\xC3\xA9", Value::i64(3));
    byte_order.emplace("b", Value::i64(2));
    byte_order.emplace("Z", Value::i64(1));
    // A record lists id, labels, properties, LSN and schema version. `label` must be the first
    // entry of the sorted `labels`, or an empty string if there are none. "É" starts with byte
    // 0xC3 and so sorts after "a", which is 0x61.
    const std::vector<Case> cases = {
        {"two labels: first in byte order",
         {kA, {"b", "a"}, {}, 7, 3},
         node_dict_text(kAText, "'a'", "['a', 'b']", "7", "3", "{}")},
        {"no label: empty label and list",
         {kB, {}, {}, 0, 0},
         node_dict_text(kBText, "''", "[]", "0", "0", "{}")},
        {"labels in byte order, not case or locale order",
         {kA, {"a", "\xC3\x89", "B"}, {}, 1, 0},
         node_dict_text(kAText, "'B'", "['B', 'a', '\\u00c9']", "1", "0", "{}")},
        {"unsigned counters past the signed range",
         {kA, {"L"}, {}, kU64Max, kAboveI64},
         node_dict_text(kAText, "'L'", "['L']", "18446744073709551615", "9223372036854775813",
                        "{}")},
        {"property names in byte order",
         {kB, {"L"}, byte_order, 2, 1},
         node_dict_text(kBText, "'L'", "['L']", "2", "1", "{'Z': 1, 'b': 2, '\\u00e9': 3}")},
        {"every value kind", {kA, {"L"}, all_kinds(), 9, 4},
         node_dict_text(kAText, "'L'", "['L']", "9", "4", kAllKindsText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(node_to_dict(c.record), c.expected);
    }
}

TEST_F(ConvertDictsTest, NodeDictsOwnTheirLabelList) {
    NodeRecord n{kA, {"a", "b"}, {}, 1, 0};
    Ref first = node_to_dict(n);
    Ref second = node_to_dict(n);
    ASSERT_TRUE(first && second) << error_text();
    PyObject* list = PyDict_GetItemString(first.get(), "labels");
    ASSERT_NE(list, nullptr);
    // Equal content is not enough: one list shared by both dicts would let a change through one
    // caller show up in the other.
    EXPECT_NE(list, PyDict_GetItemString(second.get(), "labels"));
    // Changing one caller's list leaves the other's alone.
    ASSERT_EQ(PyList_Append(list, str("c").get()), 0);
    // The first dict's list now ends in 'c'. The second must still hold just the two labels of the
    // record.
    expect_same(second, node_dict_text(kAText, "'a'", "['a', 'b']", "1", "0", "{}"));
}

TEST_F(ConvertDictsTest, LabelsGoAfterWhatTheDictHolds) {
    // A dict with a key already in it, as `same` would notice if 'labels' went in front of 'id'.
    Ref dict = eval("{'id': 'x'}");
    ASSERT_TRUE(dict) << error_text();
    // The sorted list is stored in the given dict under 'labels'; the result is tested here only
    // for success.
    ASSERT_TRUE(labels_to_list(dict.get(), {"b", "a"})) << error_text();
    expect_same(dict, "{'id': 'x', 'labels': ['a', 'b']}");
}

// A value Python cannot represent fails the whole dict with the conversion's exception.
TEST_F(ConvertDictsTest, UnrepresentableValueFailsTheDict) {
    PropertyMap props;
    // "ok" sorts before "when", so the conversion fails after one property has already succeeded,
    // and the partly filled dict must not be returned.
    props.emplace("ok", Value::i64(1));
    // Ten million days is over 27,000 years, far past year 9999, where Python's dates end.
    props.emplace("when", Value::date(10'000'000));
    NodeRecord n{kA, {"L"}, props, 1, 0};
    EdgeRecord e{"E", kA, kB, props, 1};
    // Run one at a time: no Python call may start with an exception pending.
    const std::vector<std::function<Ref()>> conversions = {
        [&] { return node_to_dict(n); },
        [&] { return edge_to_dict(e); },
        [&] { return edges_to_list({e, e}); },
    };
    for (const auto& convert : conversions) {
        EXPECT_FALSE(convert());
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError)) << error_text();
        // Clears the expected error so that the next conversion starts without a pending
        // exception.
        PyErr_Clear();
    }
}

// Takes Python source fragments like node_dict_text. An edge has no id of its own: its type and
// two end nodes come first, then the LSN and the properties.
std::string edge_dict_text(const std::string& type, const char* src, const char* dst,
                           const std::string& lsn, const std::string& properties) {
    return "{'edge_type': " + type + ", 'src': " + src + ", 'dst': " + dst + ", 'lsn': " + lsn +
           ", 'properties': " + properties + "}";
}

TEST_F(ConvertDictsTest, EdgeRecordDicts) {
    struct Case {
        const char* name;
        EdgeRecord record;
        std::string expected;
    };
    // Two different ids as source and target show a swap of the ends, which the self loop cannot.
    // The last case runs from kB to kA, so the order must come from the record and not from
    // sorting the ids.
    const std::vector<Case> cases = {
        {"no properties", {"KNOWS", kA, kB, {}, 4},
         edge_dict_text("'KNOWS'", kAText, kBText, "4", "{}")},
        {"self loop, lsn past the signed range", {"E", kB, kB, {}, kU64Max},
         edge_dict_text("'E'", kBText, kBText, "18446744073709551615", "{}")},
        {"every value kind", {"\xC3\xA9", kB, kA, all_kinds(), kAboveI64},
         edge_dict_text("'\\u00e9'", kBText, kAText, "9223372036854775813", kAllKindsText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(edge_to_dict(c.record), c.expected);
    }
}

TEST_F(ConvertDictsTest, EdgeListsKeepTheGivenOrder) {
    // Sorting by type or by LSN would put "a" first and "z" last, so the expected z, a, m can only
    // be the given order.
    const std::vector<EdgeRecord> edges = {
        {"z", kB, kA, {}, 3}, {"a", kA, kB, {}, 1}, {"m", kA, kA, {}, 2}};
    expect_same(edges_to_list(edges),
                "[" + edge_dict_text("'z'", kBText, kAText, "3", "{}") + ", " +
                    edge_dict_text("'a'", kAText, kBText, "1", "{}") + ", " +
                    edge_dict_text("'m'", kAText, kAText, "2", "{}") + "]");
    // No edges give an empty list, not None.
    expect_same(edges_to_list({}), "[]");
}

TEST_F(ConvertDictsTest, CompactionReportDicts) {
    struct Case {
        const char* name;
        CompactionReport report;
        std::string expected;
    };
    // The values 1 to 7 are all different, so two counters written under each other's key would
    // show. The last case alternates two values above the signed range, which makes each counter
    // prove that it is converted as unsigned.
    const std::vector<Case> cases = {
        {"pass without a plan", {false, 5, 5, 2, 2, 0, 0, 0},
         "{'applied': False, 'manifest_version_before': 5, 'manifest_version_after': 5,"
         " 'l0_before': 2, 'l0_after': 2, 'source_ssts_removed': 0, 'new_ssts_written': 0,"
         " 'bloom_sidecars_written': 0}"},
        {"each field its own value", {true, 1, 2, 3, 4, 5, 6, 7},
         "{'applied': True, 'manifest_version_before': 1, 'manifest_version_after': 2,"
         " 'l0_before': 3, 'l0_after': 4, 'source_ssts_removed': 5, 'new_ssts_written': 6,"
         " 'bloom_sidecars_written': 7}"},
        {"counters past the signed range",
         {true, kAboveI64, kU64Max, kAboveI64, kU64Max, kAboveI64, kU64Max, kAboveI64},
         "{'applied': True, 'manifest_version_before': 9223372036854775813,"
         " 'manifest_version_after': 18446744073709551615, 'l0_before': 9223372036854775813,"
         " 'l0_after': 18446744073709551615, 'source_ssts_removed': 9223372036854775813,"
         " 'new_ssts_written': 18446744073709551615,"
         " 'bloom_sidecars_written': 9223372036854775813}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_same(report_to_dict(c.report), c.expected);
    }
}

}  // namespace
}  // namespace korvel::py
