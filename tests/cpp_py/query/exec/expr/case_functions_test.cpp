// toUpper() and toLower() against the interpreter's own str.upper and str.lower, one code point
// at a time, over every code point the interpreter's Unicode database assigns.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"
#include "query/exec/expr/functions.h"

namespace korvel::expr {
namespace {

// The length comes from Python, so U+0000 yields a one-byte string rather than an empty one. The
// buffer belongs to s, and the copy lets the text outlive it.
std::string python_text(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    return p ? std::string(p, static_cast<size_t>(n)) : std::string("<error>");
}

TEST(CaseFunctions, MatchPythonOverEveryAssignedCodePoint) {
    PyObject* unicodedata = PyImport_ImportModule("unicodedata");
    ASSERT_NE(unicodedata, nullptr);
    PyObject* category = PyObject_GetAttrString(unicodedata, "category");
    ASSERT_NE(category, nullptr);
    size_t checked = 0;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        // Surrogates have no valid UTF-8 form, so neither side could be given them as text.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        PyObject* ch = PyUnicode_FromOrdinal(static_cast<int>(cp));
        ASSERT_NE(ch, nullptr);
        PyObject* cat = PyObject_CallFunctionObjArgs(category, ch, nullptr);
        // Cn is the Unicode category of unassigned code points.
        const bool assigned = python_text(cat) != "Cn";
        Py_DECREF(cat);
        if (!assigned) {
            // The continue skips the releases at the end of the loop body, so ch is released here.
            Py_DECREF(ch);
            continue;
        }
        PyObject* up = PyObject_CallMethod(ch, "upper", nullptr);
        PyObject* low = PyObject_CallMethod(ch, "lower", nullptr);
        std::string text;
        utf8::append(text, cp);
        // Whole strings are compared because a mapping may grow: U+00DF in upper case is the two
        // letters SS.
        for (auto [name, want] : {std::pair{"toupper", up}, std::pair{"tolower", low}}) {
            std::vector<RuntimeValue> args{RuntimeValue::string(text)};
            auto got = call_function(name, args, {});
            ASSERT_TRUE(got.ok());
            ASSERT_EQ(*got->get_if<std::string>(), python_text(want)) << name << " U+" << std::hex << cp;
        }
        Py_DECREF(up);
        Py_DECREF(low);
        Py_DECREF(ch);
        ++checked;
    }
    Py_DECREF(category);
    Py_DECREF(unicodedata);
    // Without this check, a run that skipped every code point would pass. Private-use code points
    // count as assigned and make up much of the total.
    EXPECT_GT(checked, 280000u);
}

}  // namespace
}  // namespace korvel::expr
