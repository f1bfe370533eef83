/*
 * Drives the JSON reader over small documents and compares values and error texts, with line and
 * column. Most tests are tables whose rows name a document, a read function and the expected text;
 * run() turns success and failure alike into a string, so one comparison serves both. The read
 * functions adapt the reader's typed calls to that common shape. Other tests call the reader
 * directly, for marks and message wording, or feed it the writer's output to check that floats and
 * strings survive exactly.
 */
#include "core/json/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "core/json/json_writer.h"
#include "core/text.h"

namespace korvel::json {
namespace {

// Runs `read` over a whole document and renders the outcome: the value's text or "error: ...".
using ReadFn = std::function<JsonResult<std::string>(Reader&)>;

// finish() is called only after a successful read, and it reports text that is left over. For
// `true x` the read yields true and finish() then fails at column 6, so a row can expect an error
// although its value was read without one.
std::string run(std::string_view doc, const ReadFn& read) {
    Reader r(doc);
    auto v = read(r);
    if (!v) return "error: " + v.error().display();
    auto end = r.finish();
    if (!end) return "error: " + end.error().display();
    return *v;
}

// Adapts a typed reader call to ReadFn. T cannot be deduced and is given by the caller; it selects
// the rendering at compile time. When the call fails, KORVEL_TRY returns its error from the lambda
// before any rendering, and run() prints it.
template <class T, class F>
ReadFn as_text(F f) {
    return [f](Reader& r) -> JsonResult<std::string> {
        T v = KORVEL_TRY(f(r));
        if constexpr (std::is_same_v<T, std::string>) {
            return v;
        } else if constexpr (std::is_same_v<T, bool>) {
            // Without this branch a bool would reach std::to_string below and print as 1 or 0.
            return std::string(v ? "true" : "false");
        } else if constexpr (std::is_floating_point_v<T>) {
            // std::to_string would print six decimals and lose precision; debug_float gives 3.0
            // for 3 and keeps the sign of -0.0.
            return debug_float(v);
        } else {
            return std::to_string(v);
        }
    };
}

const ReadFn kU64 = as_text<uint64_t>([](Reader& r) { return r.read_u64(); });
const ReadFn kI64 = as_text<int64_t>([](Reader& r) { return r.read_i64(); });
const ReadFn kU8 = as_text<uint8_t>([](Reader& r) { return r.read_u8(); });
const ReadFn kI32 = as_text<int32_t>([](Reader& r) { return r.read_i32(); });
const ReadFn kF64 = as_text<double>([](Reader& r) { return r.read_f64(); });
const ReadFn kF32 = as_text<float>([](Reader& r) { return r.read_f32(); });
const ReadFn kStr = as_text<std::string>([](Reader& r) { return r.read_string(); });
const ReadFn kBool = as_text<bool>([](Reader& r) { return r.read_bool(); });
// Yields no value, so "ok" means just that the skip and the finish() after it both succeeded.
const ReadFn kSkip = [](Reader& r) -> JsonResult<std::string> {
    KORVEL_TRY(r.skip_value());
    return std::string("ok");
};
// Puts a letter before the value to show how the reader classed the number, which the value alone
// would not tell: 3 is "u3" but 3.0 is "f3.0".
const ReadFn kNumber = [](Reader& r) -> JsonResult<std::string> {
    Number n = KORVEL_TRY(r.read_number());
    switch (n.type) {
        case Number::Type::U64: return "u" + std::to_string(n.u);
        case Number::Type::I64: return "i" + std::to_string(n.i);
        case Number::Type::F64: break;
    }
    return "f" + f64_text(n.f);
};

// `read` points at a ReadFn that has to outlive the row: either a constant above or a local lambda
// declared before its table.
struct Case {
    const char* doc;
    const ReadFn* read;
    std::string expected;
};

TEST(JsonReader, ScalarsAndTheirErrors) {
    const Case cases[] = {
        {"0", &kU64, "0"},
        {" \t\r\n 18446744073709551615 \n", &kU64, "18446744073709551615"},
        {"-1", &kU64, "error: invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"1.0", &kU64,
         "error: invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {"1e2", &kU64,
         "error: invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
        {"null", &kU64, "error: invalid type: null, expected u64 at line 1 column 4"},
        {"\"7\"", &kU64, "error: invalid type: string \"7\", expected u64 at line 1 column 3"},
        {"[1]", &kU64, "error: invalid type: sequence, expected u64 at line 1 column 1"},
        {"{}", &kU64, "error: invalid type: map, expected u64 at line 1 column 1"},
        {"true", &kU64, "error: invalid type: boolean `true`, expected u64 at line 1 column 4"},
        {"18446744073709551616", &kU64,
         "error: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 "
         "column 20"},
        {"-9223372036854775808", &kI64, "-9223372036854775808"},
        {"9223372036854775808", &kI64,
         "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
        {"255", &kU8, "255"},
        {"256", &kU8, "error: invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-2147483648", &kI32, "-2147483648"},
        {"2147483648", &kI32,
         "error: invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
        {"1.5", &kI32,
         "error: invalid type: floating point `1.5`, expected i32 at line 1 column 3"},
        {"3", &kF64, "3.0"},
        {"-3", &kF64, "-3.0"},
        {"1E400", &kF64, "error: number out of range at line 1 column 5"},
        {"-1e400", &kF64, "error: number out of range at line 1 column 6"},
        {"1e-400", &kF64, "0.0"},
        {"-0.0e-999", &kF64, "-0.0"},
        {"null", &kF64, "error: invalid type: null, expected f64 at line 1 column 4"},
        {"1e300", &kF32, "inf"},
        {"0.1", &kF32, "0.1"},
        {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0041\\u00e9\\ud83d\\ude00\"", &kStr,
         "a\"\\/\b\f\n\r\tA\xc3\xa9\xf0\x9f\x98\x80"},
        {"\"\xe2\x82\xac\"", &kStr, "\xe2\x82\xac"},
        {"\"\xff\"", &kStr, "error: invalid unicode code point at line 1 column 2"},
        {"\"\xc0\xaf\"", &kStr, "error: invalid unicode code point at line 1 column 2"},
        {"\"a\x01\"", &kStr,
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"\\x\"", &kStr, "error: invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", &kStr, "error: invalid escape at line 1 column 6"},
        {"\"\\ud800\"", &kStr, "error: lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\udc00\"", &kStr, "error: lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"abc", &kStr, "error: EOF while parsing a string at line 1 column 4"},
        {"true", &kBool, "true"},
        {"tru", &kBool, "error: EOF while parsing a value at line 1 column 3"},
        {"trux", &kBool, "error: expected ident at line 1 column 4"},
        {"", &kBool, "error: EOF while parsing a value at line 1 column 0"},
        {"   ", &kBool, "error: EOF while parsing a value at line 1 column 3"},
        {"x", &kBool, "error: expected value at line 1 column 1"},
        {"true x", &kBool, "error: trailing characters at line 1 column 6"},
        {"1\n\n  2", &kU64, "error: trailing characters at line 3 column 3"},
        {"\n\n  nul", &kSkip, "error: EOF while parsing a value at line 3 column 5"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.doc, *c.read), c.expected) << c.doc;
}

TEST(JsonReader, NumberGrammarAndClasses) {
    // Whole numbers from 0 to 2^64 - 1 are class u and negative ones down to -2^63 class i; beyond
    // either limit they become class f and may lose digits. -0 is class f as well, since an
    // integer could not keep its sign. A fraction or an exponent makes the class f even for whole
    // values, as in 3e0. Input that stops inside a number is an EOF error, whereas a wrong
    // character there is an invalid number.
    const Case cases[] = {
        {"0", &kNumber, "u0"},
        {"-0", &kNumber, "f-0.0"},
        {"-1", &kNumber, "i-1"},
        {"999999999999999999", &kNumber, "u999999999999999999"},
        {"-999999999999999999", &kNumber, "i-999999999999999999"},
        {"9999999999999999999", &kNumber, "u9999999999999999999"},
        {"-9999999999999999999", &kNumber, "f-1e+19"},
        {"00", &kNumber, "error: invalid number at line 1 column 2"},
        {"-01", &kNumber, "error: invalid number at line 1 column 3"},
        {"12e", &kNumber, "error: EOF while parsing a value at line 1 column 3"},
        {"-9223372036854775808", &kNumber, "i-9223372036854775808"},
        {"-9223372036854775809", &kNumber, "f-9.223372036854776e+18"},
        {"18446744073709551615", &kNumber, "u18446744073709551615"},
        {"18446744073709551616", &kNumber, "f1.8446744073709552e+19"},
        {"3.0", &kNumber, "f3.0"},
        {"3e0", &kNumber, "f3.0"},
        {"3E+1", &kNumber, "f30.0"},
        {"25e-1", &kNumber, "f2.5"},
        {"0.000001", &kNumber, "f1e-6"},
        {"01", &kNumber, "error: invalid number at line 1 column 2"},
        {"-", &kNumber, "error: EOF while parsing a value at line 1 column 1"},
        {"-a", &kNumber, "error: invalid number at line 1 column 2"},
        {"1.", &kNumber, "error: EOF while parsing a value at line 1 column 2"},
        {"1.e3", &kNumber, "error: invalid number at line 1 column 3"},
        {"1e", &kNumber, "error: EOF while parsing a value at line 1 column 2"},
        {"1e+x", &kNumber, "error: invalid number at line 1 column 4"},
        {"+1", &kNumber, "error: expected value at line 1 column 1"},
        {".5", &kNumber, "error: expected value at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.doc, *c.read), c.expected) << c.doc;
}

TEST(JsonReader, ContainersAndSkipping) {
    // A comma right before the matching bracket has its own message, reported at the bracket:
    // column 4 in `[1,]`. With the wrong bracket, as in `[1,}`, it is only a missing value. The
    // EOF text depends on what was awaited: a list after `[1,`, an object after a finished member,
    // a value after a colon.
    const Case cases[] = {
        {"[]", &kSkip, "ok"},
        {"{}", &kSkip, "ok"},
        {" [ 1 , {\"a\" : [ null , true , \"x\" ] } , -2.5e3 ] ", &kSkip, "ok"},
        {"[1,]", &kSkip, "error: trailing comma at line 1 column 4"},
        {"{\"a\":1,}", &kSkip, "error: trailing comma at line 1 column 8"},
        {"[1 2]", &kSkip, "error: expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", &kSkip, "error: expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", &kSkip, "error: expected `:` at line 1 column 6"},
        {"{1:2}", &kSkip, "error: key must be a string at line 1 column 2"},
        {"[1,", &kSkip, "error: EOF while parsing a list at line 1 column 3"},
        {"{\"a\":1", &kSkip, "error: EOF while parsing an object at line 1 column 6"},
        {"{\"a\":", &kSkip, "error: EOF while parsing a value at line 1 column 5"},
        {"[1,}", &kSkip, "error: expected value at line 1 column 4"},
        {"[] []", &kSkip, "error: trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.doc, *c.read), c.expected) << c.doc;
}

TEST(JsonReader, NestingBudgetAllows127Levels) {
    // Lists and objects draw on the same limit. 127 and 128 sit on either side of it, and the 0 in
    // the middle adds no level.
    for (const char* open : {"[", "{\"k\":"}) {
        for (int levels : {1, 127, 128, 500}) {
            std::string doc;
            for (int i = 0; i < levels; ++i) doc += open;
            doc += "0";
            // The brackets of one document are all of one kind, so the closing ones can be added
            // without tracking their order.
            for (int i = 0; i < levels; ++i) doc += open[0] == '[' ? "]" : "}";
            std::string got = run(doc, kSkip);
            if (levels <= 127) {
                EXPECT_EQ(got, "ok") << open << levels;
            } else {
                EXPECT_NE(got.find("error: recursion limit exceeded"), std::string::npos) << got;
            }
        }
    }
    // Siblings do not add up: the budget is for levels open at once.
    std::string doc = "[";
    // 300 siblings open 600 arrays in total but never more than three at once, outer one included.
    // It passes only if closing an array gives its level back.
    for (int i = 0; i < 300; ++i) doc += std::string(i ? "," : "") + "[[]]";
    doc += "]";
    EXPECT_EQ(run(doc, kSkip), "ok");
}

TEST(JsonReader, StructuredReadAndTupleEnd) {
    // A two-element tuple followed by more elements, and a two-member record walked by keys.
    const ReadFn pair = [](Reader& r) -> JsonResult<std::string> {
        // The argument is the phrase for the error text: for `null` it appears after "expected".
        KORVEL_TRY(r.begin_array("a tuple of size 2"));
        std::string out;
        for (int i = 0; i < 2; ++i) {
            // A false result means that the list has closed, so i is the number of elements found:
            // `[1]` fails with length 1 and `[]` with length 0.
            if (!KORVEL_TRY(r.next_element())) return err(r.invalid_length(i, "a tuple of size 2"));
            out += std::to_string(KORVEL_TRY(r.read_u64())) + ";";
        }
        // Needed because the loop stops after two elements without looking for the bracket. This
        // call consumes it, and refuses a third element or a trailing comma.
        KORVEL_TRY(r.end_array());
        return out;
    };
    const ReadFn record = [](Reader& r) -> JsonResult<std::string> {
        KORVEL_TRY(r.begin_object("struct R"));
        std::string out;
        // KORVEL_TRY takes the error out, so the loop condition tests only whether there is
        // another key; an empty result means that the object has closed.
        while (auto k = KORVEL_TRY(r.next_key())) {
            if (*k == "a") {
                out += "a=" + std::to_string(KORVEL_TRY(r.read_u64())) + ";";
            } else {
                out += "skip " + *k + ";";
                // The value of an unwanted key still has to be consumed before the next
                // next_key(). It is checked on the way, so the stray brace in `[1,}` is reported
                // although the member is ignored.
                KORVEL_TRY(r.skip_value());
            }
        }
        return out;
    };
    const Case cases[] = {
        {"[1,2]", &pair, "1;2;"},
        {"[1]", &pair, "error: invalid length 1, expected a tuple of size 2 at line 1 column 3"},
        {"[]", &pair, "error: invalid length 0, expected a tuple of size 2 at line 1 column 2"},
        {"[1,2,3]", &pair, "error: trailing characters at line 1 column 6"},
        {"[1,2,]", &pair, "error: trailing comma at line 1 column 6"},
        {"null", &pair, "error: invalid type: null, expected a tuple of size 2 at line 1 column 4"},
        {"{\"b\":[1,{\"c\":2}],\"a\":5,\"\\u0061\":6}", &record, "skip b;a=5;a=6;"},
        {"{\"b\":[1,}", &record, "error: expected value at line 1 column 9"},
        {"[]", &record, "error: invalid type: sequence, expected struct R at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.doc, *c.read), c.expected) << c.doc;
}

TEST(JsonReader, MarkResetAndCapture) {
    Reader r(R"({"x":[1, {"y":2}], "kind":"t"})");
    ASSERT_TRUE(r.begin_object("a map"));
    auto k = r.next_key();
    // The first dereference opens the result and the second the optional key.
    ASSERT_TRUE(k && **k == "x");
    // The mark is taken after the key and before its value, so the same value can be read twice:
    // first captured as raw text with its spacing, then walked element by element.
    Reader::Mark m = r.mark();
    auto text = r.capture_value();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"([1, {"y":2}])");
    // Goes back to just before the list; without it the reader would stand after the value and
    // begin_array would fail.
    r.reset(m);
    ASSERT_TRUE(r.begin_array("a sequence"));
    ASSERT_TRUE(*r.next_element());
    EXPECT_EQ(*r.read_u64(), 1u);
    ASSERT_TRUE(*r.next_element());
    ASSERT_TRUE(r.skip_value());
    // The false result also consumes the closing bracket, so next_key() on the outer object can
    // follow without end_array().
    ASSERT_FALSE(*r.next_element());
    k = r.next_key();
    ASSERT_TRUE(k && **k == "kind");
    EXPECT_EQ(*r.read_string(), "t");
    EXPECT_FALSE(*r.next_key());
    EXPECT_TRUE(r.finish());
}

// The phrase depends on the number of names: one stands alone, two are joined by "or", three
// follow "one of". `message` holds the bare text, without the line and column that display() shows
// in the tables.
TEST(JsonReader, ListTexts) {
    Reader r("{}");
    EXPECT_EQ(r.unknown_field("x", {"a", "b", "c"}).message,
              "unknown field `x`, expected one of `a`, `b`, `c`");
    EXPECT_EQ(r.unknown_variant("x", {"a", "b"}).message,
              "unknown variant `x`, expected `a` or `b`");
    EXPECT_EQ(r.unknown_variant("x", {"a"}).message, "unknown variant `x`, expected `a`");
    EXPECT_EQ(r.duplicate_field("labels").message, "duplicate field `labels`");
    EXPECT_EQ(r.missing_field("version").message, "missing field `version`");
}

// Random bit patterns, not random values, spread the samples over the whole exponent range and
// both signs.
TEST(JsonReader, FloatTextsReadBackExactly) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Infinities and NaN have no JSON number form, so such patterns are left out; the float
        // half below does the same.
        if (!std::isfinite(d)) continue;
        std::string t = f64_text(d);
        auto back = Reader(t).read_f64();
        ASSERT_TRUE(back) << t;
        // Compares the bits because == would treat 0.0 and -0.0 as equal.
        EXPECT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << t;

        // The low half of the same pattern serves as the float sample.
        auto fbits = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &fbits, sizeof f);
        if (!std::isfinite(f)) continue;
        t = f32_text(f);
        auto fback = Reader(t).read_f32();
        ASSERT_TRUE(fback) << t;
        EXPECT_EQ(std::memcmp(&*fback, &f, sizeof f), 0) << t;
    }
}

TEST(JsonReader, StringsReadBackExactly) {
    // The pool includes the first and last characters of the two-, three- and four-byte UTF-8
    // classes. Its NUL entry is built by count, because a "\0" literal would become an empty
    // string.
    std::mt19937 rng(11);
    // Characters from every UTF-8 length class, controls and the escaped characters included.
    const std::string pool[] = {std::string(1, '\0'), "\x01", "\b", "\t", "\n", "\x1f", " ",
                                "\"", "\\", "/", "a", "\x7f", "\xc2\x80", "\xdf\xbf",
                                "\xe0\xa0\x80", "\xef\xbf\xbd", "\xef\xbf\xbf",
                                "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"};
    for (int i = 0; i < 2000; ++i) {
        std::string s;
        // Joins 0 to 11 pieces, so empty strings occur as well.
        for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += pool[rng() % std::size(pool)];
        std::string text;
        append_string(text, s);
        // run() also calls finish(), so stray output after the closing quote would fail here.
        EXPECT_EQ(run(text, kStr), s);
    }
}

}  // namespace
}  // namespace korvel::json
