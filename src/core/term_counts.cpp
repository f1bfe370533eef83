/*
 * Counts terms in a hash map probed by view, building a string only when add meets a new term;
 * count never inserts.
 */
#include "core/term_counts.h"

#include <limits>

namespace korvel {

void TermCounts::add(std::string_view term) {
    auto it = counts.find(term);
    if (it == counts.end()) {
        counts.emplace(std::string(term), 1);
    } else if (it->second != std::numeric_limits<uint32_t>::max()) {
        ++it->second;
    }
}

uint32_t TermCounts::count(std::string_view term) const {
    auto it = counts.find(term);
    return it == counts.end() ? 0 : it->second;
}

}  // namespace korvel
