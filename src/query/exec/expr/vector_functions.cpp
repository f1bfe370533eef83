/*
 * Converts query values to float vectors and scores them in pairs, and scores a text against a
 * query by its words. For vectors, both operands go through value_as_vector, their sizes are
 * compared, accumulate gathers the sums in one pass and score picks the formula for the metric.
 * vector_distance returns the score with its direction, while call_vector_metric returns only the
 * number as a query value. Null operands give an empty or null result, whereas wrong kinds and
 * unequal sizes give errors.
 */
#include "query/exec/expr/vector_functions.h"

#include <cmath>
#include <string>
#include <unordered_map>

#include "core/tokenize.h"

namespace korvel::expr {
namespace {

using K = RuntimeValue::Kind;

// Converts a list of numbers; the first other element is reported through `bad`.
bool list_to_floats(const RuntimeList& list, std::vector<float>& out, size_t& bad) {
    // On failure `out` still holds the elements converted before the bad one, so callers must drop
    // it.
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        if (const int64_t* n = list[i].get_if<int64_t>()) {
            // A float holds integers exactly only up to 2^24, so 16777217 is stored as 16777216.
            out.push_back(static_cast<float>(*n));
        } else if (const double* f = list[i].get_if<double>()) {
            out.push_back(static_cast<float>(*f));
        } else {
            bad = i;
            return false;
        }
    }
    return true;
}

// Holds what all three metrics need: the dot product, the two squared norms and the squared
// distance.
struct Sums {
    double dot = 0, na = 0, nb = 0, sq = 0;
};

// Indexes `b` by the length of `a`, so the sizes must be equal; both callers check this first.
Sums accumulate(const std::vector<float>& a, const std::vector<float>& b) {
    Sums s;
    for (size_t i = 0; i < a.size(); ++i) {
        // Widening to double before multiplying makes each product of two floats exact.
        const double x = a[i];
        const double y = b[i];
        s.dot += x * y;
        s.na += x * x;
        s.nb += y * y;
        s.sq += (x - y) * (x - y);
    }
    return s;
}

std::optional<VectorScore> score(VectorMetric metric, const Sums& s) {
    switch (metric) {
        case VectorMetric::Dot: return VectorScore{s.dot, false};
        case VectorMetric::Euclidean: return VectorScore{std::sqrt(s.sq), true};
        case VectorMetric::Cosine:
            // A zero vector has no direction, and the division would be 0/0. Two empty vectors
            // also end here, while their dot product and distance are simply 0.
            if (s.na == 0.0 || s.nb == 0.0) return std::nullopt;
            // For (3,4) and (4,3) the dot product is 24 and both squared norms are 25, giving 24 /
            // (5 * 5) = 0.96.
            return VectorScore{s.dot / (std::sqrt(s.na) * std::sqrt(s.nb)), false};
    }
    return std::nullopt;
}

std::string dimension_pair(size_t a, size_t b) {
    return "(" + std::to_string(a) + " vs " + std::to_string(b) + ")";
}

}  // namespace

// There are three outcomes to tell apart: an error, success with an empty optional for Null, and
// success with a vector. An empty list is the last of these, a vector of size 0.
EvalResult<std::optional<std::vector<float>>> value_as_vector(const RuntimeValue& v,
                                                              std::string_view name,
                                                              cypher::Span span) {
    switch (v.kind()) {
        case K::Null: return std::optional<std::vector<float>>();
        case K::List: {
            std::vector<float> out;
            size_t bad = 0;
            const RuntimeList& list = *v.get_if<RuntimeList>();
            if (!list_to_floats(list, out, bad)) {
                return eval_error(std::string(name) + ": vector elements must be numeric; got " +
                                      std::string(list[bad].type_name()) + " at index " +
                                      std::to_string(bad),
                                  span);
            }
            return std::optional(std::move(out));
        }
        case K::Vector: return std::optional(*v.get_if<std::vector<float>>());
        case K::Vector8: {
            const Int8Vector& q = *v.get_if<Int8Vector>();
            std::vector<float> out;
            out.reserve(q.codes.size());
            // Each 8-bit code is multiplied by the vector's one scale: code -64 with scale 0.5
            // gives -32.
            for (int8_t c : q.codes) out.push_back(static_cast<float>(c) * q.scale);
            return std::optional(std::move(out));
        }
        default:
            return eval_error(std::string(name) + " requires vectors; got " +
                                  std::string(v.type_name()),
                              span);
    }
}

EvalResult<std::optional<VectorScore>> vector_distance(VectorMetric metric, const RuntimeValue& a,
                                                       const RuntimeValue& b, cypher::Span span) {
    auto va = KORVEL_TRY(value_as_vector(a, "vector", span));
    // A Null `a` ends the call before `b` is examined, so a wrong kind in `b` goes unreported in
    // that case.
    if (!va) return std::optional<VectorScore>();
    auto vb = KORVEL_TRY(value_as_vector(b, "vector", span));
    if (!vb) return std::optional<VectorScore>();
    // Must come before accumulate, which would read past the end of a shorter `b`.
    if (va->size() != vb->size()) {
        return eval_error("vector dimension mismatch " + dimension_pair(va->size(), vb->size()),
                          span);
    }
    return score(metric, accumulate(*va, *vb));
}

// The arguments are taken by mutable reference so that a value that is already a Vector can be
// moved out without copying; the caller must not use args[0] afterwards. A Vector8 is refused
// here, although value_as_vector accepts it.
EvalResult<RuntimeValue> call_vector(std::vector<RuntimeValue>& args, cypher::Span span) {
    if (args.size() != 1) return eval_error("`vector` expects exactly 1 argument", span);
    RuntimeValue& v = args[0];
    switch (v.kind()) {
        case K::Null: return RuntimeValue::null();
        case K::Vector: return std::move(v);
        case K::List: {
            std::vector<float> out;
            size_t bad = 0;
            const RuntimeList& list = *v.get_if<RuntimeList>();
            if (!list_to_floats(list, out, bad)) {
                return eval_error("vector() requires numeric elements; got " +
                                      std::string(list[bad].type_name()) + " at index " +
                                      std::to_string(bad),
                                  span);
            }
            return RuntimeValue::vector(std::move(out));
        }
        default:
            return eval_error(
                "vector() requires a list of numbers; got " + std::string(v.type_name()), span);
    }
}

// Follows the same steps as vector_distance, but its errors carry the function's name. Null comes
// back for a Null operand and for a cosine with a zero norm.
EvalResult<RuntimeValue> call_vector_metric(VectorMetric metric, std::string_view name,
                                            const std::vector<RuntimeValue>& args,
                                            cypher::Span span) {
    if (args.size() != 2) {
        return eval_error("`" + std::string(name) + "` expects exactly 2 vectors", span);
    }
    auto va = KORVEL_TRY(value_as_vector(args[0], name, span));
    if (!va) return RuntimeValue::null();
    auto vb = KORVEL_TRY(value_as_vector(args[1], name, span));
    if (!vb) return RuntimeValue::null();
    if (va->size() != vb->size()) {
        return eval_error(std::string(name) + ": vectors must have the same dimension " +
                              dimension_pair(va->size(), vb->size()),
                          span);
    }
    std::optional<VectorScore> s = score(metric, accumulate(*va, *vb));
    return s ? RuntimeValue::float64(s->score) : RuntimeValue::null();
}

double bm25_score(std::string_view document, std::string_view query) {
    std::vector<std::string> doc = text::tokenize(document);
    if (doc.empty()) return 0.0;
    std::vector<std::string> terms = text::tokenize(query);
    if (terms.empty()) return 0.0;
    // The keys are views into the strings of `doc`, so `doc` must stay unchanged while the map is
    // in use.
    std::unordered_map<std::string_view, uint64_t> tf;
    for (const std::string& t : doc) ++tf[t];
    // Longer documents raise this value and so lower each term's score. At 120 tokens it is 1.5 *
    // (0.25 + 0.75) = 1.5.
    const double norm = 1.5 * (0.25 + 0.75 * static_cast<double>(doc.size()) / 120.0);
    double total = 0.0;
    for (const std::string& t : terms) {
        auto it = tf.find(t);
        // A term already scored is marked by zeroing its count: repeats in the query count once.
        if (it == tf.end() || it->second == 0) continue;
        const double f = static_cast<double>(it->second);
        // Repeats in the document add less and less, with 2.5 as the limit. With norm 1.5, one
        // occurrence gives 2.5 / 2.5 = 1 and three give 7.5 / 4.5, about 1.67.
        total += f * 2.5 / (f + norm);
        it->second = 0;
    }
    return total;
}

EvalResult<RuntimeValue> call_bm25(const std::vector<RuntimeValue>& args, cypher::Span span) {
    constexpr const char* kUsage = "bm25(document, query) expects two strings";
    if (args.size() != 2) return eval_error(kUsage, span);
    // Null is tested before the kinds, so bm25(null, 5) is null and not an error.
    if (args[0].is_null() || args[1].is_null()) return RuntimeValue::null();
    const std::string* doc = args[0].get_if<std::string>();
    const std::string* query = args[1].get_if<std::string>();
    if (!doc || !query) return eval_error(kUsage, span);
    return RuntimeValue::float64(bm25_score(*doc, *query));
}

}  // namespace korvel::expr
