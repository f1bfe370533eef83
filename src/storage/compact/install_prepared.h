// The install of a prepared compaction: proves the basis still holds in the current manifest,
// builds the successor from the current manifest (keeping tables flushed meanwhile), writes the
// rebased barrier objects and commits. Must be called with the writer mutex held. An abandoned
// install is a precondition error; its prepared objects stay in the store, unreferenced.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "storage/compact/prepared_compaction.h"
#include "storage/compact/search_hooks.h"
#include "storage/namespace_store.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/protocol/manifest_commit.h"

namespace korvel::compact {

struct InstallOutcome {
    LoadedManifest state;  // newly committed, or `current` unchanged when nothing changed
    uint64_t source_ssts_removed = 0;
    uint64_t new_ssts_written = 0;
    uint64_t bloom_sidecars_written = 0;
};

// A commit whose answer was lost is settled before returning: our pointer at the successor's
// version is adopted, a free slot is published once more, anything else fails.
StorageResult<InstallOutcome> install_prepared(PreparedCompaction prepared, const LoadedManifest& current,
                                               const WriterIdentity& writer, const NamespaceStore& store,
                                               const SearchCompactionHooks& hooks = default_search_hooks());

// The commit of an install's successor, settled as above.
StorageResult<LoadedManifest> commit_settled(const NamespaceStore& store, const WriterIdentity& writer,
                                             const LoadedManifest& base, const Manifest& next);

}  // namespace korvel::compact
