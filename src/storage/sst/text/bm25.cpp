/*
 * Scores documents with BM25 and derives upper limits for posting blocks and whole queries from
 * the same formula. Global statistics become a cache of idf values, which feeds the block bounds,
 * and the largest bound of each term is then summed for the query. Bounds are rounded upward so
 * that floating-point error cannot push them below a score they must cover. The order of
 * operations is part of the result: regrouping an expression can change the last bit.
 */
#include "storage/sst/text/bm25.h"

#include <bit>
#include <cmath>
#include <limits>

#include "core/text.h"
#include "storage/sst/text/top_k.h"

namespace korvel::text {
namespace {

constexpr double kK1PlusOne = 2.5;
constexpr double kOneMinusB = 0.25;
constexpr double kB = 0.75;
constexpr double kK1 = 1.5;

// The next double above a finite non-negative value; zero becomes the smallest subnormal.
// None when that is infinity.
std::optional<double> round_up(double v) {
    // Negative zero compares equal to 0.0 and is caught here too; adding one to its bits would
    // give a negative number. For other non-negative values, the next bit pattern is the next
    // larger double.
    if (v == 0.0) return std::numeric_limits<double>::denorm_min();
    const double up = std::bit_cast<double>(std::bit_cast<uint64_t>(v) + 1);
    if (std::isinf(up)) return std::nullopt;
    return up;
}

bool finite_non_negative(double v) { return std::isfinite(v) && !(v < 0.0); }

}  // namespace

StorageResult<void> GlobalBm25Stats::validate() const {
    bool bad = doc_count == 0;
    for (const auto& [term, n] : df) bad = bad || n > doc_count;
    if (bad) return err(StorageError::invariant("global BM25 statistics are inconsistent"));
    return {};
}

double bm25_avgdl(uint64_t doc_count, uint64_t total_len) {
    if (doc_count == 0) return 1.0;
    return static_cast<double>(total_len) / static_cast<double>(doc_count);
}

// Needs df <= N. With N = 10 and df = 10 the logarithm is of 0.5 / 10.5 + 1, about 0.047; a df
// well above N could make it negative or undefined.
double bm25_idf(uint64_t doc_count, uint64_t df) {
    const double n = static_cast<double>(doc_count);
    const double d = static_cast<double>(df);
    const double numerator = (n - d) + 0.5;
    const double divisor = d + 0.5;
    return std::log(numerator / divisor + 1.0);
}

double bm25_term_score(uint32_t tf, uint64_t dl, double idf, double avgdl) {
    if (tf == 0) return 0.0;
    const double t = static_cast<double>(tf);
    const double d = static_cast<double>(dl);
    const double n = (t * kK1PlusOne) * idf;
    // Averages below one count as one, which also rules out division by zero.
    const double r = d / std::max(avgdl, 1.0);
    // With tf = 2 and a document of average length (at least 1), m is (0.75 + 0.25) * 1.5 + 2 =
    // 3.5, so the score is 5 / 3.5 times the idf.
    const double m = ((r * kB) + kOneMinusB) * kK1 + t;
    return n / m;
}

double bm25_document_score(std::span<const double> term_scores) {
    double sum = +0.0;
    for (double s : term_scores) sum += s;
    return sum;
}

bool bm25_eligible(double score) { return score > 0.0 && std::isfinite(score); }

StorageResult<IdfCache> bm25_idf_cache(const GlobalBm25Stats& stats,
                                       std::span<const std::string> terms) {
    IdfCache cache;
    for (const std::string& term : terms) {
        auto it = stats.df.find(term);
        if (it == stats.df.end()) {
            std::string m = "global BM25 statistics omit query term ";
            append_printable_quoted(m, term);
            return err(StorageError::invariant(m));
        }
        // Checked before bm25_idf runs, because that function does not test its arguments.
        if (it->second > stats.doc_count) {
            std::string m = "global BM25 df for ";
            append_printable_quoted(m, term);
            m += " exceeds document count";
            return err(StorageError::invariant(m));
        }
        // A repeated query term keeps its first entry, which holds the same value.
        cache.emplace(term, bm25_idf(stats.doc_count, it->second));
    }
    return cache;
}

StorageResult<std::vector<double>> block_max_upper_bounds(std::string_view term,
                                                          std::span<const BlockBoundInput> blocks,
                                                          const IdfCache& idf, double avgdl,
                                                          bool& unsafe) {
    auto it = idf.find(term);
    if (it == idf.end()) return err(StorageError::invariant("text v4 IDF cache lost a term"));
    const double term_idf = it->second;
    // The flag is only ever raised here, so one variable can gather the outcome of several terms;
    // the caller must start it at false.
    if (blocks.empty()) unsafe = true;
    std::vector<double> bounds;
    bounds.reserve(blocks.size());
    const bool inputs_ok = std::isfinite(avgdl) && avgdl > 0.0 && finite_non_negative(term_idf);
    for (const BlockBoundInput& b : blocks) {
        std::optional<double> bound;
        if (inputs_ok && b.max_tf != 0 && b.min_len != 0) {
            // The score rises with tf and falls with length, so the largest tf paired with the
            // shortest length covers every posting in the block, even if no document has both.
            const double v = bm25_term_score(b.max_tf, b.min_len, term_idf, avgdl);
            if (finite_non_negative(v)) bound = round_up(v);
        }
        if (!bound) unsafe = true;
        // round_up never returns zero, so a stored 0.0 marks an untrusted bound and not a low
        // score.
        bounds.push_back(bound.value_or(0.0));
    }
    return bounds;
}

std::optional<double> sum_max_upper_bounds(std::span<const std::vector<double>> tables) {
    double sum = 0.0;
    bool any = false;
    for (const std::vector<double>& table : tables) {
        // An empty table has no first element to start the maximum from, and it adds nothing to
        // the sum.
        if (table.empty()) continue;
        double max = table[0];
        for (double v : table) {
            if (score_order_key(v) > score_order_key(max)) max = v;
        }
        if (!finite_non_negative(max)) return std::nullopt;
        sum += max;
        if (!finite_non_negative(sum)) return std::nullopt;
        any = true;
        // Rounding up after each addition, not once at the end, keeps every partial sum at or
        // above the exact one. A single table with maximum 2.0 yields the next double above 2.0.
        std::optional<double> up = round_up(sum);
        if (!up) return std::nullopt;
        sum = *up;
    }
    if (!any) return 0.0;
    return sum;
}

}  // namespace korvel::text
