// Narrowing a node pattern to a few candidate nodes before any label scan: the unique keys the
// pattern's properties cover, the value forms equality treats as one key, their owners, and an
// indexed string property to look up when no unique key decides. All of it only reads.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/runtime_value.h"
#include "core/value.h"
#include "storage/manifest/schema.h"
#include "query/exec/writer/pattern_properties.h"
#include "storage/unique_index/mem_unique_index.h"

namespace korvel::walker {

// An indexed, non-unique property of a pattern label whose pattern value is a string.
struct IndexedKey {
    std::string label, property, value;
    friend bool operator==(const IndexedKey&, const IndexedKey&) = default;
};

// The first (pattern label in written order, declared property in declaration order) that is
// indexed and not unique and holds a string in `runtime`; none otherwise.
std::optional<IndexedKey> indexed_lookup_keys(
    const std::map<std::string, LabelDef, std::less<>>& label_defs,
    const std::vector<std::string>& labels, const RuntimeMap& runtime);

}  // namespace korvel::walker

namespace korvel::writer {

using KeyPairs = std::vector<std::pair<std::string, Value>>;

// A unique rule of a pattern label whose properties the pattern gives in full, with its values.
struct CoveredUniqueKey {
    std::string label;
    KeyPairs pairs;  // names ascending
    friend bool operator==(const CoveredUniqueKey&, const CoveredUniqueKey&) = default;
};

// The covered keys in order of preference: one-property string keys first, then more properties
// before fewer, then by label; each (label, names) once. Composite constraints come from the
// schema's constraint list, single ones from the labels' unique flags.
std::vector<CoveredUniqueKey> covered_unique_keys(const Schema& schema,
                                                  const std::vector<std::string>& labels,
                                                  const PropertyMap& stored);

// Every combination of the forms equality treats as the same key value (an integer and the float
// of its value), in order; none when a value has no lookup form (NaN, an integral float of 2^53
// or more) or the combinations exceed 256.
std::optional<std::vector<KeyPairs>> unique_key_variants(const KeyPairs& pairs);

// Who owns a unique key of a label among committed and staged nodes (Taken with the holder,
// Free), or Undecided when the values form no key. Answered by the writer session.
using UniqueOwnerFn =
    std::function<StorageResult<UniqueProbe>(const std::string& label, const KeyPairs& pairs)>;

// The nodes a pattern can match, decided by its first covered unique key whose variants are all
// answered: the key's label and the owners, ascending (empty: no node can match).
struct MergeCandidates {
    std::string label;
    std::set<NodeId> ids;
};

// Asks `owner` for every variant of the covered keys in order; an undecided variant abandons its
// key, an error ends the call. None when no key decides.
ExecResult<std::optional<MergeCandidates>> prepare_merge_candidates(
    const Schema& schema, const UniqueOwnerFn& owner, const std::vector<std::string>& labels,
    const walker::PatternProperties& props);

}  // namespace korvel::writer
