// Opening a namespace as its writer: bootstrapping a new one, or claiming the next epoch of an
// existing one so that every older writer is fenced at its next commit.
#pragma once

#include <utility>

#include "core/error.h"
#include "core/uuid.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/namespace_store.h"

namespace korvel::manifest {

// Creates version 0 (epoch 0, empty schema and lists) and its pointer. Only for a namespace
// whose load failed with the store's not-found. A taken pointer 0 is Precondition
// "namespace '{}' already bootstrapped: pointer {} exists".
StorageResult<LoadedManifest> bootstrap(const NamespaceStore& store, const uuid::Bytes& writer_id);

// Commits a successor under the next epoch and returns it with the identity to commit under.
// Lost races are retried; at an unchanged base, every 8th further loss inspects the body at
// the next version (adopting it if complete, deleting it otherwise), and after 4 inspections
// the claim ends with OrphanManifestBody.
StorageResult<std::pair<LoadedManifest, WriterIdentity>> claim_writer(const NamespaceStore& store);

// Lost races at one base version between inspections, and inspections per claim.
inline constexpr uint32_t kLossesBeforeInspection = 8;
inline constexpr uint32_t kMaxInspections = 4;
// Smallest valid node property pages object.
inline constexpr uint64_t kMinPropertyPagesBytes = 272;

}  // namespace korvel::manifest
