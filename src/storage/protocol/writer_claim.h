// Opening a namespace as its writer: bootstrapping a new one, or claiming the next epoch of an
// existing one so that every older writer is fenced at its next commit.
#pragma once

#include <chrono>
#include <cstdint>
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

// How often a claim tries, and how long it waits after losing to a base that moved (another
// writer committing): a random time up to a bound that doubles from `first_backoff` up to
// `max_backoff`.
struct ClaimRetry {
    uint32_t max_attempts = 64;
    std::chrono::microseconds first_backoff{1000};
    std::chrono::microseconds max_backoff{100000};
};

// Commits a successor under the next epoch and returns it with the identity to commit under.
// Lost races are retried; at an unchanged base, every 8th further loss inspects the body at
// the next version (adopting it if complete, deleting it otherwise), and after 4 inspections
// the claim ends with OrphanManifestBody. After `max_attempts` commits lost in all the claim
// ends with Precondition "writer claim gave up after {} attempts: the manifest kept advancing
// (last base version {}); another writer is committing, retry later".
StorageResult<std::pair<LoadedManifest, WriterIdentity>> claim_writer(
    const NamespaceStore& store, const ClaimRetry& retry = {});
// The same, the first attempt starting from `loaded`, the state the caller has just loaded
// (an open loads it anyway); a base that moved since is lost like any race and reloaded.
StorageResult<std::pair<LoadedManifest, WriterIdentity>> claim_writer(
    const NamespaceStore& store, LoadedManifest loaded, const ClaimRetry& retry = {});

// Lost races at one base version between inspections, and inspections per claim.
inline constexpr uint32_t kLossesBeforeInspection = 8;
inline constexpr uint32_t kMaxInspections = 4;
// Smallest valid node property pages object.
inline constexpr uint64_t kMinPropertyPagesBytes = 272;

}  // namespace korvel::manifest
