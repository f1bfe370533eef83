// The quick scanner of plain property documents must give what the general reader gives.
#include "core/property_document.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/record_json.h"

namespace korvel {
namespace {

// Every entry the reader gives, as text, in order: which call and what it carried.
class TraceSink final : public record_json::PropertySink {
public:
    void null(std::string_view key) override { out.push_back(std::string(key) + "=null"); }
    void boolean(std::string_view key, bool v) override { add(key, Value::boolean(v)); }
    void integer(std::string_view key, int64_t v) override { add(key, Value::i64(v)); }
    void real(std::string_view key, double v) override { add(key, Value::f64(v)); }
    void text(std::string_view key, std::string_view v) override { add(key, Value::str(std::string(v))); }
    void value(std::string_view key, Value v) override { add(key, v); }
    std::vector<std::string> out;

private:
    // Each value is rendered by the same serializer, so two traces are equal only if the calls
    // came in the same order with the same keys and the same value text.
    void add(std::string_view key, const Value& v) {
        std::string text;
        v.serialize(text);
        out.push_back(std::string(key) + "=" + text);
    }
};

// The document through the general reader alone.
json::JsonResult<std::vector<std::string>> general(std::string_view doc) {
    TraceSink sink;
    json::Reader r(doc);
    KORVEL_TRY(record_json::read_properties(r, sink));
    // Runs last so that text after the closing brace is judged too, as in {"a":1} x. The overload
    // that takes the whole text needs no such separate step.
    KORVEL_TRY(r.finish());
    return sink.out;
}

// The side under test: this overload is handed the whole document rather than a Reader, and its
// trace is held against that of general().
json::JsonResult<std::vector<std::string>> either(std::string_view doc) {
    TraceSink sink;
    KORVEL_TRY(record_json::read_properties(doc, sink));
    return sink.out;
}

// Compares the two routes with each other, not with a fixed answer: both must accept or both
// refuse, then the entries or the error texts must match. A document that both refuse in the same
// words therefore passes.
void expect_same(std::string_view doc) {
    SCOPED_TRACE(std::string(doc));
    auto a = either(doc);
    auto b = general(doc);
    ASSERT_EQ(a.ok(), b.ok());
    if (a) {
        EXPECT_EQ(*a, *b);
        // The map form keeps the later of repeated keys, as the general reader's map does.
        json::Reader r(doc);
        // No finish() is needed here, since general() has already accepted the text to its end.
        auto m = record_json::deserialize_property_map(r);
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(*record_json::properties_from_slice(doc), *m);
    } else {
        EXPECT_EQ(a.error().display(), b.error().display());
    }
}

TEST(PropertyDocument, QuickScannerAgreesWithGeneralReader) {
    // Chosen around the places where a shortcut could differ: the ends of the signed and unsigned
    // 64-bit ranges and one past the latter, numbers with more digits than a double holds,
    // malformed numbers, escapes and control bytes in strings, repeated keys, nested values, and
    // documents cut short or followed by more text.
    const char* docs[] = {
        "{}", " { } ", "{\"a\":1}", "{\"a\":-1,\"b\":0,\"c\":-0}", "{\"a\":123456789012345678}",
        "{\"a\":1234567890123456789}", "{\"a\":18446744073709551615}", "{\"a\":-9223372036854775808}",
        "{\"a\":18446744073709551616}", "{\"a\":0.1,\"b\":-2.5,\"c\":0.000001}", "{\"a\":1e5,\"b\":1E-3,\"c\":2.5e+3}",
        "{\"a\":01}", "{\"a\":1.}", "{\"a\":.5}", "{\"a\":-}", "{\"a\":1.2.3}",
        "{\"a\":3.14159265358979323846264338327950288}", "{\"a\":12345678901234567890.5}",
        "{\"a\":0.30000000000000004441}", "{\"a\":true,\"b\":false,\"c\":null}", "{\"a\":tru}",
        "{\"a\":\"x\",\"b\":\"\"}", "{\"a\":\"\\n\"}", "{\"a\":\"caf\xc3\xa9\"}", "{\"k\\u0041\":1}",
        "{\"a\":1,\"a\":\"two\"}", "{\"b\":1,\"a\":2}", " \n\t{ \"a\" : 1 , \"b\" : [0.5, 1] }\r\n",
        "{\"a\":{\"$date\":19000}}", "{\"a\":{\"$list\":[1,\"x\"]}}", "{\"a\":{}}", "{\"a\":{\"$nope\":1}}",
        "{\"a\":1,}", "{\"a\":1", "{\"a\" 1}", "{a:1}", "[]", "", "{\"a\":1} x", "{\"a\":1}}", "{\"a\":\"\x01\"}",
    };
    for (const char* doc : docs) expect_same(doc);
}

TEST(PropertyDocument, RandomFlatDocumentsAgree) {
    // A fixed seed makes each run draw the same documents, so a failure can be repeated.
    std::mt19937_64 rng(20261216);
    // Atoms are pasted in unquoted, so 007, which JSON does not allow, makes the whole document
    // malformed. This way the random documents cover agreement on errors as well as on values.
    const std::string atoms[] = {"0", "-0", "7", "-12", "007", "1.5", "-0.25", "1e3", "2.000000000000000000001",
                                 "99999999999999999999", "true", "false", "null", "\"s\"", "\"\"", "\"\\\"q\"",
                                 "[1,2]", "{\"$bytes\":\"AA==\"}"};
    for (int round = 0; round < 2000; ++round) {
        std::string doc = "{";
        const int n = static_cast<int>(rng() % 6);
        for (int i = 0; i < n; ++i) {
            if (i) doc += rng() % 4 ? "," : " , ";
            // Up to five entries share four keys, so repeats are common, and certain with five.
            // They exercise the rule that the map keeps the later value while the trace keeps
            // both.
            doc += "\"k" + std::to_string(rng() % 4) + "\":";
            doc += atoms[rng() % std::size(atoms)];
        }
        doc += "}";
        expect_same(doc);
    }
}

}  // namespace
}  // namespace korvel
