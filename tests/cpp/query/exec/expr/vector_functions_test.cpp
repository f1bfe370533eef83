/*
 * Checks the vector and BM25 functions both as query expressions and through direct calls. The
 * expression cases cover values, null rules and error texts with their spans. The direct
 * vector_distance calls tell three outcomes apart: a score, a successful call without a score, and
 * an error. The BM25 cases compare scores with the formula worked out in the test.
 */
#include "query/exec/expr/vector_functions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "expr_test_util.h"

namespace korvel::expr {
namespace {

using namespace testing;
using RV = RuntimeValue;

TEST(VectorFunctions, DistancesAndTheirNullRules) {
    // `v` has length 5. `q` stores 2 and 0 with a scale of 0.5, so it reads as [1, 0] and its dot
    // product with [1, 1] is 1.
    Row row{{"v", RV::vector({3, 4})}, {"q", RV::vector8({2, 0}, 0.5f)}};
    // Cosine divides by both lengths, so a zero or empty vector gives Null, while the dot product
    // and Euclidean distance of empty vectors are 0. Arguments are checked from left to right:
    // `dot_product(null, 'x')` is Null before the string is looked at, but `dot_product('x',
    // null)` is an error. Lists and vectors can be mixed. `vector()` takes a list or a plain
    // vector such as `v`, yet refuses the scaled `q`.
    check_all({
        {"cosine_similarity([1, 0], [0, 1])", "Float(0.0)"},
        {"cosine_similarity([0, 0], [1, 1])", "Null"},
        {"cosine_similarity([], [])", "Null"},
        {"cosine_similarity([2, 0], [3, 0])", "Float(1.0)"},
        {"dot_product([], [])", "Float(0.0)"},
        {"dot_product([1, 2], [3, 4.5])", "Float(12.0)"},
        {"euclidean_distance([0, 0], [3, 4])", "Float(5.0)"},
        {"euclidean_distance([], [])", "Float(0.0)"},
        {"euclidean_distance(v, [0, 0])", "Float(5.0)"},
        {"dot_product(q, [1, 1])", "Float(1.0)"},
        {"dot_product(null, 'x')", "Null"},
        {"dot_product([1], null)", "Null"},
        {"dot_product('x', null)", "error: EvalError: dot_product requires vectors; got STRING at [7..29)"},
        {"dot_product([1, 2], [1, 2, 3])",
         "error: EvalError: dot_product: vectors must have the same dimension (2 vs 3) at [7..37)"},
        {"dot_product([1, 'a'], [1, 2])",
         "error: EvalError: dot_product: vector elements must be numeric; got STRING at index 1 at [7..36)"},
        {"cosine_similarity([1])",
         "error: EvalError: `cosine_similarity` expects exactly 2 vectors at [7..29)"},
        {"vector([1, 2.5])", "Vector([1.0, 2.5])"},
        {"vector(null)", "Null"},
        {"vector(v)", "Vector([3.0, 4.0])"},
        {"vector('a')", "error: EvalError: vector() requires a list of numbers; got STRING at [7..18)"},
        {"vector(q)", "error: EvalError: vector() requires a list of numbers; got VECTOR at [7..16)"},
        {"vector([1, null])",
         "error: EvalError: vector() requires numeric elements; got NULL at index 1 at [7..24)"},
        {"size(vector([1, 2, 3]))", "Integer(3)"},
    }, row);
}

TEST(VectorFunctions, VectorDistanceForTheSearch) {
    const cypher::Span span{3, 9};
    // A vector is compared with a list of integers here, so the operands need not be of the same
    // kind.
    auto cos = vector_distance(VectorMetric::Cosine, RV::vector({1, 0}), RV::list({RV::integer(1), RV::integer(0)}), span);
    ASSERT_TRUE(cos.ok());
    ASSERT_TRUE(cos->has_value());
    EXPECT_DOUBLE_EQ((*cos)->score, 1.0);
    // The flag tells a similarity, as here, from a distance, as in the Euclidean case below.
    EXPECT_FALSE((*cos)->is_distance);
    auto euc = vector_distance(VectorMetric::Euclidean, RV::vector({0, 0}), RV::vector({3, 4}), span);
    ASSERT_TRUE(euc.ok() && euc->has_value());
    EXPECT_DOUBLE_EQ((*euc)->score, 5.0);
    EXPECT_TRUE((*euc)->is_distance);
    // A null operand is a success without a score, and so is cosine with a zero vector further
    // down.
    auto none = vector_distance(VectorMetric::Dot, RV::vector({1}), RV(), span);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto zero = vector_distance(VectorMetric::Cosine, RV::vector({0}), RV::vector({1}), span);
    ASSERT_TRUE(zero.ok());
    EXPECT_FALSE(zero->has_value());
    auto bad = vector_distance(VectorMetric::Dot, RV::vector({1}), RV::vector({1, 2}), span);
    ASSERT_FALSE(bad.ok());
    // message_text() adds the error kind and the span to the bare message.
    EXPECT_EQ(bad.error().message_text(), "EvalError: vector dimension mismatch (1 vs 2) at [3..9)");
    auto bad_kind = vector_distance(VectorMetric::Dot, RV::string("x"), RV::vector({1}), span);
    ASSERT_FALSE(bad_kind.ok());
    EXPECT_EQ(bad_kind.error().message, "vector requires vectors; got STRING");
}

TEST(VectorFunctions, Bm25) {
    // One occurrence in a document of three words, with 1.5 and 0.75 as the usual BM25 parameters
    // and 120 dividing the document length: 2.5 / (1 + 1.5 * 0.26875) = 2.5 / 1.403125, about
    // 1.78174. The repeated `cat` in the query counts once and the absent `dog` adds nothing.
    const double expected = 2.5 / (1 + 1.5 * (0.25 + 0.75 * 3.0 / 120.0));
    EXPECT_NEAR(expected, 1.78174, 1e-5);
    EXPECT_DOUBLE_EQ(bm25_score("the cat sat", "cat cat dog"), expected);
    // Case and punctuation do not matter: the analyzer lower-cases words.
    EXPECT_DOUBLE_EQ(bm25_score("The CAT, sat!", "Cat"), expected);
    // Two occurrences of one term.
    const double two = 2 * 2.5 / (2 + 1.5 * (0.25 + 0.75 * 4.0 / 120.0));
    // All four words count toward the length, and the second occurrence adds less than the first:
    // 5 / 2.4125 is about 2.07.
    EXPECT_DOUBLE_EQ(bm25_score("a cat a cat", "cat"), two);
    EXPECT_EQ(bm25_score("", "cat"), 0.0);
    EXPECT_EQ(bm25_score("cat", "!!"), 0.0);
    // Null in either place wins over the type check, even after a wrong first argument, unlike
    // dot_product above.
    check_all({
        {"bm25('', 'cat')", "Float(0.0)"},
        {"bm25(null, 1)", "Null"},
        {"bm25(1, null)", "Null"},
        {"bm25('a', 1)", "error: EvalError: bm25(document, query) expects two strings at [7..19)"},
        {"bm25('a')", "error: EvalError: bm25(document, query) expects two strings at [7..16)"},
    });
    RV v = value_of("bm25('the cat sat', 'cat cat dog')");
    // The kind is asserted first because get_if is dereferenced below.
    ASSERT_EQ(v.kind(), RV::Kind::Float);
    EXPECT_NEAR(*v.get_if<double>(), 1.78174, 1e-5);
}

}  // namespace
}  // namespace korvel::expr
