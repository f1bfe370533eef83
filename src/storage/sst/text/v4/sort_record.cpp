#include "storage/sst/text/v4/sort_record.h"

#include <cstring>

namespace korvel::text_v4 {

std::strong_ordering compare_fields(const SortFields& x, const SortFields& y) {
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

std::strong_ordering compare_records(std::string_view xt, const SortFields& xf, std::string_view yt,
                                     const SortFields& yf) {
    const size_t n = std::min(xt.size(), yt.size());
    const int c = n == 0 ? 0 : std::memcmp(xt.data(), yt.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (xt.size() != yt.size()) return xt.size() <=> yt.size();
    return compare_fields(xf, yf);
}

}  // namespace korvel::text_v4
