// Finding and reading the current manifest of a namespace. Reads only.
#pragma once

#include "core/error.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/namespace_store.h"

namespace korvel::manifest {

// Resolves the newest pointer (listing, then forward probing; the hint only when no pointer
// can be listed), reads the body it names and checks that their versions agree.
// A namespace with no listed pointer, no pointer 0 and no hint fails with the store's
// not-found error (ObjectStore of kind NotFound): the one sign that it was never bootstrapped.
// When pointer 0 could not be checked, that failure is reported instead of the not-found.
// A missing body behind an existing pointer is Corrupted naming the body key.
StorageResult<LoadedManifest> load_current(const NamespaceStore& store);
StorageResult<LoadedManifest> load_current_inner(const NamespaceStore& store);
// The same load for an open: the body the hint names is read and decoded while the pointers
// are listed, and used when the current pointer's bytes equal the hint's (a pointer's digest
// fixes its body); otherwise the body is read as load_current reads it.
StorageResult<LoadedManifest> load_for_open(const NamespaceStore& store);

// The most forward probes made from a start version before the load gives up as stale.
inline constexpr uint32_t kMaxPointerProbes = 8192;

}  // namespace korvel::manifest
