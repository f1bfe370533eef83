/*
 * Decides record order from the raw term bytes and leaves ties between equal terms to
 * compare_fields.
 */
#include "storage/sst/text/v4/sort_record.h"

#include <cstring>

namespace korvel::text_v4 {

std::strong_ordering compare_records(std::string_view xt, const SortFields& xf, std::string_view yt,
                                     const SortFields& yf) {
    const size_t n = std::min(xt.size(), yt.size());
    // An empty view may carry a null pointer, which memcmp must not receive.
    const int c = n == 0 ? 0 : std::memcmp(xt.data(), yt.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    if (xt.size() != yt.size()) return xt.size() <=> yt.size();
    return compare_fields(xf, yf);
}

}  // namespace korvel::text_v4
