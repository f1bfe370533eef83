// Prefix rules shared by the stores' listings, so every back end lists alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/store/object_store.h"

namespace korvel::listing {

// The prefix without trailing "/" ("a/b/" lists like "a/b").
std::string_view normalize_prefix(std::string_view prefix);

// True when the key lies below the (normalized) prefix by whole parts; an empty prefix holds
// every key, and a key equal to the prefix is not below it.
bool under_prefix(std::string_view key, std::string_view prefix);

// One level of a listing from every object below the prefix: objects directly under it, and
// the distinct first parts below it as common prefixes. Both outputs are sorted by key.
ListResult one_level(std::vector<ObjectMeta> below, std::string_view prefix);

}  // namespace korvel::listing
