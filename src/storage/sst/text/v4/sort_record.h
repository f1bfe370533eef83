// The unit of the version 4 full-text external sort: one token occurrence, one document
// frequency event, one reconciled term statistic or one filter membership, keyed by its term.
// Their order is what the postings assembler relies on: all records of a term together, filter
// keys (which start with a zero byte) before every token, df events before occurrences, and
// occurrences by document, then position.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::text_v4 {

// In sort rank order; the run tags differ (see run_tag).
enum class SortKind : uint8_t { FilterMember = 0, DerivedDf = 1, ExplicitDf = 2, Occurrence = 3 };

// The fields of a record besides its term, by kind:
//   FilterMember: a = document ordinal
//   DerivedDf:    a = mutation ordinal, sign = +1 or -1
//   ExplicitDf:   a = df delta as two's complement (compared signed)
//   Occurrence:   a = document ordinal, position, token_count (position < token_count)
struct SortFields {
    SortKind kind = SortKind::Occurrence;
    int8_t sign = 0;
    uint32_t position = 0;
    uint32_t token_count = 0;
    uint64_t a = 0;
    friend bool operator==(const SortFields&, const SortFields&) = default;
};

// Orders the fields of two records with equal terms. Inline: sorts and merges call it for
// nearly every record.
inline std::strong_ordering compare_fields(const SortFields& x, const SortFields& y) {
    if (x.kind != y.kind) return x.kind <=> y.kind;
    switch (x.kind) {
        case SortKind::FilterMember:
            return x.a <=> y.a;
        case SortKind::DerivedDf:
            if (x.a != y.a) return x.a <=> y.a;
            return x.sign <=> y.sign;
        case SortKind::ExplicitDf:
            return static_cast<int64_t>(x.a) <=> static_cast<int64_t>(y.a);
        case SortKind::Occurrence:
            if (x.a != y.a) return x.a <=> y.a;
            if (x.position != y.position) return x.position <=> y.position;
            return x.token_count <=> y.token_count;
    }
    return std::strong_ordering::equal;
}

struct SortRecord {
    std::string term;
    SortFields fields;

    static SortRecord filter_member(std::string key, uint64_t doc) {
        return {std::move(key), {SortKind::FilterMember, 0, 0, 0, doc}};
    }
    static SortRecord derived_df(std::string term, uint64_t mutation, int8_t sign) {
        return {std::move(term), {SortKind::DerivedDf, sign, 0, 0, mutation}};
    }
    static SortRecord explicit_df(std::string term, int64_t delta) {
        return {std::move(term), {SortKind::ExplicitDf, 0, 0, 0, static_cast<uint64_t>(delta)}};
    }
    static SortRecord occurrence(std::string term, uint64_t doc, uint32_t position, uint32_t count) {
        return {std::move(term), {SortKind::Occurrence, 0, position, count, doc}};
    }
    int64_t df_delta() const { return static_cast<int64_t>(fields.a); }
    friend bool operator==(const SortRecord&, const SortRecord&) = default;
};

// Term bytes (unsigned, a prefix first), then kind rank, then the kind's fields.
std::strong_ordering compare_records(std::string_view xt, const SortFields& xf, std::string_view yt,
                                     const SortFields& yf);
inline std::strong_ordering operator<=>(const SortRecord& x, const SortRecord& y) {
    return compare_records(x.term, x.fields, y.term, y.fields);
}

// What one record counts against the sort buffer besides its term bytes.
inline constexpr uint64_t kSortRecordOverhead = 48;

}  // namespace korvel::text_v4
