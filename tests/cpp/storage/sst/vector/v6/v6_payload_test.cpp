/*
 * Checks three operations on v6 vector payloads: extracting one from a property map, validating it
 * against a descriptor and the advertised filter properties, and reducing it to a fingerprint.
 * Extraction answers unusable input with an empty optional, while the other two return errors
 * whose exact text is compared. The first two tests walk tables of input and expected outcome. The
 * third rebuilds the hashed bytes by hand, so a change in the encoding or its order shows up as a
 * mismatch.
 */
#include "storage/sst/vector/v6/v6_payload.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/hash.h"
#include "core/little_endian.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "v6_fixture.h"

namespace korvel::vector::v6_external {
namespace {

using search_delta::FilterValue;
using v6::testing::descriptor;

TEST(VectorV6Payload, ExtractionRules) {
    const std::vector<std::string> props = {"city", "n"};
    PropertyMap base;
    base["city"] = Value::str("Oslo");
    // Negative zero goes in here, while the expected filters below are built from 0.0, so the two
    // have to compare equal after extraction.
    base["n"] = Value::f64(-0.0);
    // This property is missing from props and must not reach the extracted filters.
    base["other"] = Value::i64(1);
    auto with = [&](Value v) {
        // Each case gets its own copy of the base row, so an embedding set for one case cannot
        // leak into the next.
        PropertyMap m = base;
        m["emb"] = std::move(v);
        return m;
    };
    const struct {
        const char* name;
        Metric metric;
        bool label;
        PropertyMap row;
        std::optional<std::vector<float>> want;
    } cases[] = {
        {"no label", Metric::Cosine, false, with(Value::vec({1, 2, 3, 4})), std::nullopt},
        {"no property", Metric::Cosine, true, base, std::nullopt},
        {"not a vector", Metric::Cosine, true, with(Value::str("x")), std::nullopt},
        {"wrong dimension", Metric::Dot, true, with(Value::vec({1, 2, 3})), std::nullopt},
        {"nan", Metric::Dot, true, with(Value::vec({1, NAN, 3, 4})), std::nullopt},
        {"infinite", Metric::Euclidean, true, with(Value::vec({1, 2, INFINITY, 4})), std::nullopt},
        {"cosine zero", Metric::Cosine, true, with(Value::vec({0, -0.0f, 0, 0})), std::nullopt},
        {"dot zero", Metric::Dot, true, with(Value::vec({0, 0, 0, 0})), std::vector<float>{0, 0, 0, 0}},
        {"euclidean zero", Metric::Euclidean, true, with(Value::vec({0, 0, 0, 0})), std::vector<float>{0, 0, 0, 0}},
        {"float", Metric::Cosine, true, with(Value::vec({1, 2, 3, 4})), std::vector<float>{1, 2, 3, 4}},
        {"int8", Metric::Cosine, true, with(Value::vec_i8({1, -2, 0, 4}, 0.5f)), std::vector<float>{0.5f, -1.0f, 0, 2}},
    };
    for (const auto& c : cases) {
        auto got = extract_vector_payload(descriptor(4, c.metric), props, c.label, c.row);
        // Stopping here on a mismatch means that a present result implies a present expectation,
        // which the dereference of c.want below relies on.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (!got) continue;
        // Int8 input comes back already multiplied by its scale: codes 1, -2, 0, 4 at 0.5 give
        // 0.5, -1, 0, 2.
        EXPECT_EQ(got->vector, *c.want) << c.name;
        // The accepted cases share one expected filter map, because metric and storage form affect
        // just the vector part.
        search_delta::NativeFilterMap want;
        want.entries["city"] = FilterValue::of_str("Oslo");
        want.entries["n"] = FilterValue::of_f64(0.0);
        EXPECT_EQ(got->filters, want) << c.name;
    }
    // The 2-dimensional int8 case of the rules: [1, -2] x 0.5.
    PropertyMap q;
    q["emb"] = Value::vec_i8({1, -2}, 0.5f);
    EXPECT_EQ(extract_vector_payload(descriptor(2), {}, true, q)->vector, (std::vector<float>{0.5f, -1.0f}));
}

TEST(VectorV6Payload, Validation) {
    const std::vector<std::string> one = {"a"}, many = {"a", "b", "c"}, none;
    // Each named filter gets the same integer value, since these cases turn on property names and
    // vector contents and not on filter values.
    auto p = [](std::vector<float> v, std::initializer_list<std::string> names) {
        VectorV6Payload out;
        out.vector = std::move(v);
        for (const auto& n : names) out.filters.entries[n] = FilterValue::of_i64(1);
        return out;
    };
    // The pair "a" and "d" shows that one advertised name does not excuse another that is not, and
    // "a" with "c" shows that a payload may leave out an advertised property such as "b".
    const struct {
        VectorV6Payload payload;
        std::vector<std::string> props;
        std::string want;
    } cases[] = {
        {p({1, 2, 3}, {}), many, "invariant violation: vector v6 payload dimension 3 != declared 4"},
        {p({1, 2, NAN, 4}, {}), many, "invariant violation: vector v6 payload contains a non-finite component"},
        {p({1, 2, 3, 4}, {""}), many, "invariant violation: native-filter property name is empty"},
        {p({1, 2, 3, 4}, {"a"}), none, "invariant violation: vector v6 payload contains an unadvertised native-filter property"},
        {p({1, 2, 3, 4}, {"b"}), one, "invariant violation: vector v6 payload contains an unadvertised native-filter property"},
        {p({1, 2, 3, 4}, {"a", "d"}), many, "invariant violation: vector v6 payload contains an unadvertised native-filter property"},
        {p({1, 2, 3, 4}, {"a"}), one, "ok"},
        {p({1, 2, 3, 4}, {"a", "c"}), many, "ok"},
    };
    for (const auto& c : cases) {
        auto r = validate_payload(c.payload, descriptor(4), c.props);
        EXPECT_EQ(r.ok() ? "ok" : r.error().message(), c.want);
    }
}

TEST(VectorV6Payload, FingerprintCoversLabelComponentsAndFilters) {
    VectorV6Payload plain;
    plain.vector = {1.5f, -2.0f};
    // The label, u64 2, the two f32, then an empty map (u64 0).
    std::string image(search_delta::kVectorPayloadFingerprintLabel);
    // After the label come 8 + 4 + 4 + 8 = 24 bytes. The component count is hashed before the
    // components, and the filter count is present even when it is zero.
    le::append_u64(image, 2);
    le::append_u32(image, std::bit_cast<uint32_t>(1.5f));
    le::append_u32(image, std::bit_cast<uint32_t>(-2.0f));
    le::append_u64(image, 0);
    EXPECT_EQ(payload_fingerprint(plain).value(), xxh3_64(image));

    VectorV6Payload neg = plain, pos = plain;
    neg.filters.entries["x"] = search_delta::filter_value_from(Value::f64(-0.0)).value();
    pos.filters.entries["x"] = search_delta::filter_value_from(Value::f64(0.0)).value();
    // Both zeros must hash alike, and the next check makes sure that this is not because filters
    // are left out of the hash.
    EXPECT_EQ(payload_fingerprint(neg).value(), payload_fingerprint(pos).value());
    EXPECT_NE(payload_fingerprint(neg).value(), payload_fingerprint(plain).value());
    VectorV6Payload as_datetime = plain, as_i64 = plain;
    as_datetime.filters.entries["x"] = FilterValue::of_datetime(1);
    as_i64.filters.entries["x"] = FilterValue::of_i64(1);
    // The same number 1 under two value types must differ, so the type has to be part of the
    // hashed bytes.
    EXPECT_NE(payload_fingerprint(as_datetime).value(), payload_fingerprint(as_i64).value());

    VectorV6Payload empty_name = plain;
    empty_name.filters.entries[""] = FilterValue::of_i64(1);
    // An empty property name yields an error in place of a hash, with the same text that
    // validation gives.
    EXPECT_EQ(payload_fingerprint(empty_name).error().message(), "invariant violation: native-filter property name is empty");
}

}  // namespace
}  // namespace korvel::vector::v6_external
