/*
 * Checks the JSON form in which a Value is stored, its debug text, and check_storable, the gate
 * that decides what may be stored. Tables pin the exact text the writer gives and the exact value
 * or error the reader gives. The gate is then held to the reader: a value passes it exactly when
 * its JSON reads back, for bad floats and strings as well as for deep nesting. Last, a seeded
 * generator builds nested values that go through writer and reader and must return bit for bit in
 * their doubles.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/record_json.h"
#include "core/write_records.h"

namespace korvel {
namespace {

// Starts from an empty string because serialize writes into the string it is given.
std::string json_of(const Value& v) {
    std::string out;
    v.serialize(out);
    return out;
}

// Gives braced pairs a definite type, since check_storable and same_bits are called here with a
// PropertyMap as well as with a Value.
PropertyMap props(std::initializer_list<std::pair<const std::string, Value>> kv) {
    return PropertyMap(kv);
}

constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ValueJson, WriterTextOfEveryVariant) {
    struct Case {
        Value v;
        const char* text;
    };
    // A bare JSON array means a float vector, so the other compound kinds carry a one-key tag such
    // as $list. JSON has no NaN or infinity, and both are written as null. Map keys come out in
    // byte order, which puts B before a. Vector elements use the shortest float text: 0.1f gives
    // 0.1, not the longer digits of its double.
    const Case cases[] = {
        {Value::null(), "null"},
        {Value::boolean(true), "true"},
        {Value::boolean(false), "false"},
        {Value::i64(-42), "-42"},
        {Value::i64(0), "0"},
        {Value::i64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Value::f64(2.5), "2.5"},
        {Value::f64(3.0), "3.0"},
        {Value::f64(-0.0), "-0.0"},
        {Value::f64(1e16), "1e+16"},
        {Value::f64(std::nan("")), "null"},
        {Value::f64(-kInf), "null"},
        {Value::str("ab"), "\"ab\""},
        {Value::str(std::string("q\"\\\t\x01/\xc3\xa9\x7f", 9)),
         "\"q\\\"\\\\\\t\\u0001/\xc3\xa9\x7f\""},
        {Value::bytes(std::string("\x00\xff", 2)), "{\"$bytes\":[0,255]}"},
        {Value::bytes(""), "{\"$bytes\":[]}"},
        {Value::vec({0.5f, 1.0f}), "[0.5,1.0]"},
        {Value::vec({0.1f, 1e13f, kInfF}), "[0.1,1e+13,null]"},
        {Value::vec({}), "[]"},
        {Value::vec_i8({1, -2}, 0.5f), "{\"$i8vec\":[0.5,[1,-2]]}"},
        {Value::vec_i8({}, std::nanf("")), "{\"$i8vec\":[null,[]]}"},
        {Value::date(19000), "{\"$date\":19000}"},
        {Value::date_time(1700000000000000), "{\"$datetime\":1700000000000000}"},
        {Value::list({Value::i64(1), Value::str("a")}), "{\"$list\":[1,\"a\"]}"},
        {Value::list({}), "{\"$list\":[]}"},
        {Value::map(props({{"b", Value::null()}, {"a", Value::i64(1)}, {"B", Value::i64(2)}})),
         "{\"$map\":{\"B\":2,\"a\":1,\"b\":null}}"},
        {Value::map({}), "{\"$map\":{}}"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_of(c.v), c.text) << c.text;
}

// A read's outcome: the value's debug text or the error's message (position left out).
std::string read_outcome(std::string_view text) {
    auto v = record_json::value_from_slice(text);
    if (!v) return "error: " + v.error().message;
    // The debug text names the kind, so I64(3) and F64(3.0) stay apart in the tables.
    return v->debug();
}

TEST(ValueJson, ReaderRules) {
    struct Case {
        const char* text;
        const char* outcome;
    };
    const Case cases[] = {
        {"null", "Null"},
        {" true \n", "Bool(true)"},
        {"\"a\\u0041\"", "Str(\"aA\")"},
        {"3", "I64(3)"},
        {"3.0", "F64(3.0)"},
        {"3e0", "F64(3.0)"},
        {"-0", "F64(-0.0)"},
        {"18446744073709551615", "I64(-1)"},
        {"9223372036854775808", "I64(-9223372036854775808)"},
        {"-9223372036854775808", "I64(-9223372036854775808)"},
        {"18446744073709551616", "F64(1.8446744073709552e19)"},
        {"-9223372036854775809", "F64(-9.223372036854776e18)"},
        {"1e400", "error: number out of range"},
        {"{}", "Null"},
        {"[]", "Vec([])"},
        {"[1, 2.5, -3e0]", "Vec([1.0, 2.5, -3.0])"},
        // Beyond the float range an element would narrow to an infinity: refused like one.
        {"[3.4028235e38]", "Vec([3.4028235e38])"},
        {"[1, 4e38]", "error: float vector element 1 is infinity; stored vector elements must be finite"},
        {"[-1e300]", "error: float vector element 0 is -infinity; stored vector elements must be finite"},
        {"{\"$i8vec\":[4e38,[1]]}", "error: int8 vector scale is infinity; a stored scale must be finite"},
        {"[1,null]", "error: invalid type: null, expected f64"},
        {"[\"a\"]", "error: invalid type: string \"a\", expected f64"},
        {"[[1]]", "error: invalid type: sequence, expected f64"},
        {"{\"$map\":{}}", "Map({})"},
        {"{\"$map\":{\"b\":{},\"a\":[0.5]}}", "Map({\"a\": Vec([0.5]), \"b\": Null})"},
        {"{\"$map\":[]}", "error: invalid type: sequence, expected a map"},
        {"{\"$list\":[]}", "List([])"},
        {"{\"$list\":[1,{\"$list\":[null]},[2]]}", "List([I64(1), List([Null]), Vec([2.0])])"},
        {"{\"$list\":{}}", "error: invalid type: map, expected a sequence"},
        {"{\"$date\":-2147483648}", "Date(-2147483648)"},
        {"{\"$date\":2147483648}", "error: invalid value: integer `2147483648`, expected i32"},
        {"{\"$date\":1.5}", "error: invalid type: floating point `1.5`, expected i32"},
        {"{\"$date\":\"1\"}", "error: invalid type: string \"1\", expected i32"},
        {"{\"$datetime\":-9223372036854775808}", "DateTime(-9223372036854775808)"},
        {"{\"$datetime\":9223372036854775808}",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {"{\"$bytes\":[0,255]}", "Bytes([0, 255])"},
        {"{\"$bytes\":[256]}", "error: invalid value: integer `256`, expected u8"},
        {"{\"$bytes\":[-1]}", "error: invalid value: integer `-1`, expected u8"},
        {"{\"$bytes\":null}", "error: invalid type: null, expected a sequence"},
        {"{\"$i8vec\":[0.5,[1,-128,127]]}", "VecI8 { codes: [1, -128, 127], scale: 0.5 }"},
        {"{\"$i8vec\":[2,[]]}", "VecI8 { codes: [], scale: 2.0 }"},
        {"{\"$i8vec\":[0.5,[128]]}", "error: invalid value: integer `128`, expected i8"},
        {"{\"$i8vec\":[0.5]}", "error: invalid length 1, expected a tuple of size 2"},
        {"{\"$i8vec\":[]}", "error: invalid length 0, expected a tuple of size 2"},
        {"{\"$i8vec\":[0.5,[1],2]}", "error: trailing characters"},
        {"{\"$i8vec\":[null,[1]]}", "error: invalid type: null, expected f32"},
        {"{\"$i8vec\":[0.5,3]}", "error: invalid type: integer `3`, expected a sequence"},
        {"{\"$i8vec\":{}}", "error: invalid type: map, expected a tuple of size 2"},
        {"{\"$list\":[1],\"x\":0}", "error: $list map must have exactly one key"},
        {"{\"$date\":1,\"$date\":2}", "error: $date map must have exactly one key"},
        {"{\"$datetime\":1,\"x\":}", "error: $datetime map must have exactly one key"},
        {"{\"$datetime\":1,\"x\"}", "error: $datetime map must have exactly one key"},
        {"{\"$map\":{},\"x\":0}", "error: $map map must have exactly one key"},
        {"{\"$bytes\":[],\"x\":0}", "error: $bytes map must have exactly one key"},
        {"{\"$i8vec\":[1,[]],\"x\":0}", "error: $i8vec map must have exactly one key"},
        {"{\"\\u0024date\":7}", "Date(7)"},
        {"{\"x\":0,\"$list\":[]}",
         "error: unknown field `x`, expected one of `$date`, `$datetime`, `$list`, `$map`, "
         "`$bytes`, `$i8vec`"},
        {"{\"$Date\":1}",
         "error: unknown field `$Date`, expected one of `$date`, `$datetime`, `$list`, `$map`, "
         "`$bytes`, `$i8vec`"},
        {"", "error: EOF while parsing a value"},
        {" \t", "error: EOF while parsing a value"},
        {"1 \r\n\t ", "I64(1)"},
        {"1 x", "error: trailing characters"},
        {"{} {}", "error: trailing characters"},
        {"nul", "error: EOF while parsing a value"},
        {"x", "error: expected value"},
        {"'a'", "error: expected value"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

TEST(ValueJson, ErrorsCarryPositions) {
    auto v = record_json::value_from_slice("{\"$list\":[1,\n  {\"$bytes\":[300]}]}");
    ASSERT_FALSE(v);
    // Lines and columns count from 1. The second line opens with two spaces, so the bracket is
    // column 13 and the last digit of 300 is column 16, where the number has been read in full.
    EXPECT_EQ(v.error().display(),
              "invalid value: integer `300`, expected u8 at line 2 column 16");
}

TEST(ValueJson, PropertyMapReading) {
    // A repeated key keeps its last value, so a is 3, and the rewritten text follows key order
    // instead of input order.
    auto m = record_json::properties_from_slice("{\"b\":1,\"a\":2,\"a\":3}");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, props({{"a", Value::i64(3)}, {"b", Value::i64(1)}}));
    std::string out;
    record_json::serialize_property_map(*m, out);
    EXPECT_EQ(out, "{\"a\":3,\"b\":1}");

    struct Case {
        const char* text;
        const char* error;  // empty: reads fine
    };
    // At the top a property map is a plain object without the $map tag. An empty object is
    // therefore an empty map here, while value_from_slice reads the same text as Null.
    const Case cases[] = {
        {"{}", ""},
        {" {\"\":null} \n", ""},
        {"[]", "invalid type: sequence, expected a map"},
        {"null", "invalid type: null, expected a map"},
        {"1", "invalid type: integer `1`, expected a map"},
        {"{\"a\":1} x", "trailing characters"},
        {"{\"a\":[1,null]}", "invalid type: null, expected f64"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        auto r = record_json::properties_from_slice(c.text);
        // Success is turned into an empty string, so one comparison covers both the readable and
        // the refused rows.
        EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.text;
    }
}

// Wraps `inner` in `lists` tagged lists.
std::string nested_lists(int lists, std::string_view inner) {
    std::string s;
    // Each round opens an object and an array, which is why a tagged list costs two levels; the
    // second loop closes them in reverse order.
    for (int i = 0; i < lists; ++i) s += "{\"$list\":[";
    s += inner;
    for (int i = 0; i < lists; ++i) s += "]}";
    return s;
}

TEST(ValueJson, NestingBudget) {
    // A tagged list costs two levels, a float vector one, an int8 vector three; 127 fit.
    struct Case {
        int lists;
        const char* inner;
        bool ok;
    };
    // With 63 lists 126 levels are used: a date tag adds one and fits, while an empty map adds its
    // tag object and its inner object and reaches 128. An int8 vector opens the tag object, the
    // pair and the codes, so it fits below 62 lists (124 + 3) but not below 63.
    const Case cases[] = {
        {63, "1", true},                       // 126 levels
        {63, "[1.0]", true},                   // 127
        {63, "{\"$date\":1}", true},           // 127
        {64, "1", false},                      // 128
        {63, "{\"$map\":{}}", false},          // 128
        {62, "{\"$i8vec\":[1.0,[]]}", true},     // 127
        {63, "{\"$i8vec\":[1.0,[]]}", false},    // 129
        {1000, "1", false},
    };
    for (const auto& c : cases) {
        std::string text = nested_lists(c.lists, c.inner);
        auto v = record_json::value_from_slice(text);
        EXPECT_EQ(v.ok(), c.ok) << c.lists << " " << c.inner;
        if (v) {
            // The inner texts are already in the writer's own form, with 1.0 rather than 1, so a
            // value that reads must give back the same text.
            EXPECT_EQ(json_of(*v), text);
        } else {
            EXPECT_EQ(v.error().message, "recursion limit exceeded");
        }
    }
}

TEST(ValueDebug, Texts) {
    struct Case {
        Value v;
        const char* text;
    };
    // Debug text follows other rules than JSON: NaN and the kind stay visible, and exponents have
    // no plus sign, 1e20 here against 1e+16 from the JSON writer.
    const Case cases[] = {
        {Value::null(), "Null"},
        {Value::boolean(true), "Bool(true)"},
        {Value::i64(-5), "I64(-5)"},
        {Value::f64(1.5), "F64(1.5)"},
        {Value::f64(1.0), "F64(1.0)"},
        {Value::f64(1e20), "F64(1e20)"},
        {Value::f64(0.00001), "F64(1e-5)"},
        {Value::f64(std::nan("")), "F64(NaN)"},
        {Value::str("a\"b\\"), "Str(\"a\\\"b\\\\\")"},
        // Control characters of both ranges are escaped; other text stays as it is.
        {Value::str("\x1b\xc2\x85\xc3\xa9\x7f\n"),
         "Str(\"\\u{1b}\\u{85}\xc3\xa9\\u{7f}\\n\")"},
        {Value::bytes("\x01\x02"), "Bytes([1, 2])"},
        {Value::vec({0.5f, 1.0f}), "Vec([0.5, 1.0])"},
        {Value::vec_i8({1, -2}, 0.5f), "VecI8 { codes: [1, -2], scale: 0.5 }"},
        {Value::date(19000), "Date(19000)"},
        {Value::date_time(1700000000000000), "DateTime(1700000000000000)"},
        {Value::list({Value::i64(1), Value::null()}), "List([I64(1), Null])"},
        {Value::map(props({{"b", Value::list({})}, {"a", Value::i64(1)}})),
         "Map({\"a\": I64(1), \"b\": List([])})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.debug(), c.text);
}

TEST(ValueStorable, RefusesVectorsWhoseJsonCannotBeRead) {
    const float nan = std::nanf("");
    struct Case {
        Value v;
        const char* error;  // empty: storable
    };
    // A NaN or infinity in a vector would be written as null, which the reader refuses as an
    // element or a scale, so it has to be stopped before storing. A string or map key must be
    // valid UTF-8 for the same reason. The error names the property when the bad value sits in a
    // map, but gives no path through lists.
    const Case cases[] = {
        {Value::vec({1.0f, 2.0f}), ""},
        {Value::f64(std::nan("")), ""},  // written as null, reads back as Null: allowed
        {Value::vec_i8({1}, 0.5f), ""},
        {Value::vec({1.0f, nan}),
         "type error: float vector element 1 is NaN; stored vector elements must be finite"},
        {Value::vec({-kInfF}),
         "type error: float vector element 0 is -infinity; stored vector elements must be finite"},
        {Value::vec_i8({1}, kInfF),
         "type error: int8 vector scale is infinity; a stored scale must be finite"},
        {Value::list({Value::i64(1), Value::list({Value::vec({nan})})}),
         "type error: float vector element 0 is NaN; stored vector elements must be finite"},
        {Value::map(props({{"emb", Value::vec_i8({}, nan)}})),
         "type error: property `emb`: int8 vector scale is NaN; a stored scale must be finite"},
        {Value::str("caf\xc3\xa9"), ""},
        {Value::str("caf\xe9"), "type error: string value is not valid UTF-8"},
        {Value::list({Value::str("\xed\xa0\x80")}),  // an encoded surrogate
         "type error: string value is not valid UTF-8"},
        {Value::map(props({{"k\xff", Value::i64(1)}})),
         "type error: map key is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        auto r = check_storable(c.v);
        EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.v.debug();
        // Exactly what passes the check reads back from its JSON text.
        EXPECT_EQ(record_json::value_from_slice(json_of(c.v)).ok(), r.ok()) << c.v.debug();
    }
    // The same check on a property map itself: the good entry passes and the message names the one
    // that fails.
    auto r = check_storable(props({{"ok", Value::i64(1)}, {"v", Value::vec({nan})}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "type error: property `v`: float vector element 0 is NaN; stored vector elements "
              "must be finite");
}

// Builds in memory what nested_lists builds as text; zero lists return inner unchanged.
Value nested_values(int lists, Value inner) {
    for (int i = 0; i < lists; ++i) inner = Value::list({std::move(inner)});
    return inner;
}

TEST(ValueStorable, RefusesNestingARecordCannotReadBack) {
    // A record and its property map take two levels; 127 fit.
    struct Case {
        int lists;
        Value inner;
        bool ok;
    };
    // Sum for a row: 2 for the record, 2 for each list, then the inner value. Sixty lists around a
    // map holding bytes give 2 + 120 + 2 + 2 = 126, and one more list gives 128, so no row of that
    // shape lands on 127.
    const Case cases[] = {
        {62, Value::i64(1), true},                                  // 126 levels
        {62, Value::vec({1.0f}), true},                             // 127
        {62, Value::date(1), true},                                 // 127
        {62, Value::map({}), false},                                // 128
        {63, Value::i64(1), false},                                 // 128
        {61, Value::vec_i8({1}, 1.0f), true},                       // 127
        {62, Value::vec_i8({1}, 1.0f), false},                      // 128
        {60, Value::map(props({{"k", Value::bytes("x")}})), true},  // 126
        {61, Value::map(props({{"k", Value::bytes("x")}})), false}, // 128
        {1000, Value::i64(1), false},
    };
    for (const auto& c : cases) {
        Value v = nested_values(c.lists, c.inner);
        auto r = check_storable(props({{"p", v}}));
        EXPECT_EQ(r.ok(), c.ok) << c.lists << " " << c.inner.debug();
        if (!r.ok()) {
            const std::string tail = "value nested too deeply: a stored record opens at most 127 JSON levels";
            std::string m = r.error().message();
            // The prefix is 26 characters long. It and the tail are compared separately, so text
            // between them would not fail the test.
            EXPECT_EQ(m.substr(0, 26), "type error: property `p`: ") << m;
            // The min keeps the subtraction from wrapping below zero when a message is shorter
            // than the expected tail; the comparison then fails normally instead of substr
            // throwing.
            EXPECT_EQ(m.substr(m.size() - std::min(m.size(), tail.size())), tail) << m;
        }
        // A bare value is held to the same limit as one inside a record. 63 lists around an
        // integer fail here, although value_from_slice accepts that depth on its own.
        EXPECT_EQ(check_storable(v).ok(), c.ok);
        // Exactly what passes the check reads back as a record.
        NodeWriteRecord rec{props({{"p", v}}), 1, {}};
        // The record is written even when it is too deep, so that the refusal has to come from the
        // reader.
        auto back = NodeWriteRecord::from_json(rec.to_json());
        EXPECT_EQ(back.ok(), c.ok) << c.lists << " " << c.inner.debug();
        if (back.ok()) {
            EXPECT_TRUE(*back == rec);
        }
    }
}

// Random values whose JSON form round-trips exactly (finite floats, no NaN F64).
class ValueGen {
public:
    // A fixed seed repeats the same values on each run, so a failing round can be reproduced.
    explicit ValueGen(uint64_t seed) : rng_(seed) {}

    Value value(int depth) {
        // Kinds 10 and 11 are the list and the map. At depth 0 they are left out, which ends the
        // recursion: a start depth of 4 gives at most four nested containers, far below the
        // reader's limit.
        int kinds = depth > 0 ? 12 : 10;
        switch (pick(kinds)) {
            case 0: return Value::null();
            case 1: return Value::boolean(pick(2));
            // Unshifted random bits would nearly always be huge numbers. The random shift spreads
            // the magnitudes, down to 0 or -1 at a shift of 63.
            case 2: return Value::i64(static_cast<int64_t>(rng_()) >> pick(64));
            case 3: return Value::f64(finite_double());
            case 4: return Value::str(text());
            case 5: return Value::bytes(text());
            case 6: {
                // Sizes run from 0 to 4, so empty vectors are covered too.
                std::vector<float> v(pick(5));
                for (float& f : v) f = finite_float();
                return Value::vec(std::move(v));
            }
            case 7: {
                std::vector<int8_t> c(pick(5));
                // Keeping the low eight bits reaches the whole range from -128 to 127.
                for (int8_t& x : c) x = static_cast<int8_t>(rng_());
                return Value::vec_i8(std::move(c), finite_float());
            }
            case 8: return Value::date(static_cast<int32_t>(rng_()));
            case 9: return Value::date_time(static_cast<int64_t>(rng_()));
            case 10: {
                ValueList l(pick(4));
                for (Value& v : l) v = value(depth - 1);
                return Value::list(std::move(l));
            }
            default: {
                PropertyMap m;
                // Keys may repeat or be empty. A repeated key overwrites the earlier entry, so the
                // map can end up with fewer than n entries.
                for (int n = pick(4); n > 0; --n) m[text()] = value(depth - 1);
                return Value::map(std::move(m));
            }
        }
    }

private:
    // Returns 0 to n - 1; n must be above zero. The plain remainder is slightly uneven but gives
    // the same sequence with any standard library, which the standard distributions do not
    // promise.
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    double finite_double() {
        for (;;) {
            // Raw bits reach subnormals, both zeros and extreme exponents. They also hit NaN and
            // infinity, which would be written as null and read back as another kind, so those are
            // drawn again.
            uint64_t bits = rng_();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            // One draw in three is replaced by a multiple of 1/8 such as 2.5 or 3.0. Random bits
            // rarely give an integral value of ordinary size, and those must keep their .0 to stay
            // an F64.
            if (pick(3) == 0) d = static_cast<double>(pick(1000)) / 8;  // short, integral texts
            if (std::isfinite(d)) return d;
        }
    }
    float finite_float() {
        for (;;) {
            // Drawn directly as float bits, so a vector element needs no narrowing from a double.
            auto bits = static_cast<uint32_t>(rng_());
            float f;
            std::memcpy(&f, &bits, sizeof f);
            if (pick(3) == 0) f = static_cast<float>(pick(1000)) / 8;
            if (std::isfinite(f)) return f;
        }
    }
    std::string text() {
        // Each piece is complete UTF-8, so any joining of them is valid and storable. They aim at
        // the escaping rules, and $list as a key inside a map must not be taken for a tag.
        static const char* pieces[] = {"a", "Z", "\"", "\\", "\t", "\x01", "/", "\x7f",
                                       "\xc3\xa9", "\xf0\x9f\x98\x80", "$list", " "};
        std::string s;
        for (int n = pick(5); n > 0; --n) s += pieces[pick(std::size(pieces))];
        return s;
    }
    // Shared by all draws, so adding or reordering a draw changes the values that come after it
    // for the same seed.
    std::mt19937_64 rng_;
};

// Declared early because the map and value forms call each other.
bool same_bits(const Value& a, const Value& b);

bool same_bits(const PropertyMap& a, const PropertyMap& b) {
    if (a.size() != b.size()) return false;
    // Walking both maps side by side relies on their sorted key order, and on the size check above
    // to keep j within b.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !same_bits(i->second, j->second)) return false;
    }
    return true;
}

// Equality that also tells -0.0 from 0.0.
bool same_bits(const Value& a, const Value& b) {
    // This must come first: equality ensures that b holds the same kind and length as a, so the
    // get_if results and the index into r below are good to use. It treats -0.0 and 0.0 as equal,
    // hence the sign test that follows.
    if (a != b) return false;
    if (auto d = a.get_if<double>()) return std::signbit(*d) == std::signbit(*b.get_if<double>());
    if (auto l = a.get_if<ValueList>()) {
        const auto& r = *b.get_if<ValueList>();
        for (size_t i = 0; i < l->size(); ++i) {
            if (!same_bits((*l)[i], r[i])) return false;
        }
    }
    if (auto m = a.get_if<PropertyMap>()) return same_bits(*m, *b.get_if<PropertyMap>());
    return true;
}

TEST(ValueJson, RandomValuesRoundTrip) {
    ValueGen gen(42);
    for (int i = 0; i < 3000; ++i) {
        Value v = gen.value(4);
        std::string text = json_of(v);
        auto back = record_json::value_from_slice(text);
        // An ASSERT, because the lines below dereference the result.
        ASSERT_TRUE(back) << text << ": " << back.error().display();
        EXPECT_TRUE(same_bits(*back, v)) << text << " read as " << back->debug();
        // Writing again must give the same text, which also checks parts that same_bits leaves to
        // plain equality, such as vector elements.
        EXPECT_EQ(json_of(*back), text);

        PropertyMap m;
        m["k"] = v;
        std::string mtext;
        record_json::serialize_property_map(m, mtext);
        // The added space and newline check that white space around the object is accepted.
        auto mback = record_json::properties_from_slice(" " + mtext + "\n");
        ASSERT_TRUE(mback) << mtext;
        EXPECT_TRUE(same_bits(*mback, m)) << mtext;
    }
}

}  // namespace
}  // namespace korvel
