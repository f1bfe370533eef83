#include "core/term_counts.h"

#include <limits>

namespace korvel {

void TermCounts::add(std::string_view term) {
    auto [it, inserted] = counts.try_emplace(std::string(term), 1);
    if (!inserted && it->second != std::numeric_limits<uint32_t>::max()) ++it->second;
}

}  // namespace korvel
