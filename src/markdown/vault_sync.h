// The graph of a vault: resolves every name in memory, lets the prune step tombstone what the
// vault no longer holds, then stages notes, placeholders, links, embeds, tags and nested tags
// in a fixed order, applying the batching rule after each write.
#pragma once

#include <string>
#include <vector>

#include "markdown/note_parser.h"
#include "markdown/vault_load.h"

namespace korvel::markdown {

// `notes` in path order. The error is the load error's text.
Result<VaultLoadReport, std::string> sync_vault_graph(const std::vector<ParsedNote>& notes,
                                                      WriterSession& session,
                                                      const VaultLoadOptions& options);

}  // namespace korvel::markdown
