// The ordered name set of projected node reads.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The names in byte order without repeats, as views of the given strings (which must outlive
// the set).
std::set<std::string_view> sorted_name_refs(const std::vector<std::string>& names);

}  // namespace korvel
