// Keys: the normalised form under which notes, links and aliases find each other, and the ids
// derived from them. Reloading a vault derives the same ids, so it overwrites the same nodes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/node_id.h"

namespace korvel::markdown {

// Trimmed; runs of White_Space, '-' and '_' become one '-' (none before the first character
// written, none at the end); everything else lower-cased per code point with the full mapping.
std::string normalize_key(std::string_view text);

// The key a wikilink target names: before '|', before '#', trimmed, after the last '/',
// normalised. Nothing when that is empty.
std::optional<std::string> split_wikilink_target(std::string_view target);

// A front-matter string that is exactly one wikilink ("[[...]]" once trimmed) adds its key to
// `list` unless `seen` holds it already.
void front_matter_wikilink(std::string_view value, std::unordered_set<std::string>& seen,
                           std::vector<std::string>& list);

// The id of a note key (or link target key): the first 16 bytes of its BLAKE3 digest.
NodeId key_id(std::string_view key);
// The id of a tag text; tags hash under their own prefix, so no tag shares an id with a note.
NodeId tag_id(std::string_view tag);

}  // namespace korvel::markdown
