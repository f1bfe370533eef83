// Pruning: with `prune`, every node of the note label or "Tag" and every edge of the four
// loader edge types that the current vault does not produce is tombstoned, by id. It acts on
// the whole namespace as last committed, not only on what earlier loads wrote.
#pragma once

#include <string>
#include <unordered_set>
#include <utility>

#include "core/node_id.h"
#include "markdown/vault_load.h"

namespace korvel::markdown {

using IdPair = std::pair<NodeId, NodeId>;
struct IdPairHash {
    size_t operator()(const IdPair& p) const noexcept {
        return std::hash<NodeId>{}(p.first) * 31 + std::hash<NodeId>{}(p.second);
    }
};
using IdSet = std::unordered_set<NodeId>;
using PairSet = std::unordered_set<IdPair, IdPairHash>;

// The label and edge types the loader writes besides the caller's note label and link type.
inline const std::string kTagLabel = "Tag";
inline const std::string kEmbedsType = "EMBEDS";
inline const std::string kTaggedType = "TAGGED";
inline const std::string kSubtagOfType = "SUBTAG_OF";

// What the current vault produces.
struct VaultKeepSets {
    IdSet notes;  // note ids and placeholder ids
    PairSet links;
    PairSet embeds;
    IdSet tags;  // tag texts and their nested prefixes
    PairSet tag_links;
    PairSet subtags;
};

// Runs six scans of the committed state, then tombstones what the keep sets lack, applying the
// batching rule after each. The error is the load error's text.
Result<void, std::string> prune_vault_graph(WriterSession& session, const VaultLoadOptions& options,
                                            const VaultKeepSets& keep, uint64_t& staged,
                                            VaultLoadReport& report);

}  // namespace korvel::markdown
