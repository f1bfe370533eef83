// Committing a successor manifest: the body is created under its own version's key, then the
// pointer object of that version; whoever creates the pointer owns the version. No locks:
// exclusion rests on create-only writes and epochs. The caller serializes its own commits.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/uuid.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/namespace_store.h"

namespace korvel {

// The identity under which a writer commits. Only the epoch is checked.
struct WriterIdentity {
    uuid::Bytes writer_id{};
    uint64_t epoch = 0;
};

namespace manifest {

// write_body, then publish_pointer with the pointer it returned.
StorageResult<LoadedManifest> commit(const NamespaceStore& store, const WriterIdentity& writer,
                                     const LoadedManifest& base, const Manifest& next);
StorageResult<LoadedManifest> commit_inner(const NamespaceStore& store,
                                           const WriterIdentity& writer,
                                           const LoadedManifest& base, const Manifest& next);

// The text of `next` (checked against `base` and `writer` as write_body checks it) and the
// pointer that will name it.
struct EncodedBody {
    std::shared_ptr<const std::string> bytes;
    ManifestPointer pointer;
};
StorageResult<EncodedBody> encode_body(const NamespaceStore& store, const WriterIdentity& writer,
                                       const LoadedManifest& base, const Manifest& next,
                                       WalListText* list_text = nullptr, SstListText* ssts_text = nullptr);
// The storing half of write_body.
StorageResult<ManifestPointer> store_body(const NamespaceStore& store,
                                          const WriterIdentity& writer,
                                          const LoadedManifest& base, const Manifest& next,
                                          EncodedBody body);

// Stores `next` create-only at its body key and returns the pointer that names it. An equal
// body already there is accepted; any other taken slot is Fenced (a higher epoch is current)
// or ManifestCommitCas {base version, next version}.
// `list_text` and `ssts_text`, when given, are the segment and table lists' texts the writer
// kept from its last body.
StorageResult<ManifestPointer> write_body(const NamespaceStore& store,
                                          const WriterIdentity& writer,
                                          const LoadedManifest& base, const Manifest& next,
                                          WalListText* list_text = nullptr, SstListText* ssts_text = nullptr);

// Creates the pointer object (the commit point), then overwrites the hint. Once the pointer
// exists the commit is durable: a failed hint write is not reported, since loading prefers the
// listed pointers and the next commit rewrites the hint. A taken pointer slot is Fenced or
// ManifestCommitCas {base version, current version}.
StorageResult<LoadedManifest> publish_pointer(const NamespaceStore& store,
                                              const WriterIdentity& writer,
                                              const LoadedManifest& base, const Manifest& next,
                                              const ManifestPointer& pointer);
// publish_pointer without building the published state: what the store reported for the
// created pointer object, so a caller that owns `next` can move it into the state. `prepared`,
// when given, is the pointer object prepared by prepare_pointer, published instead of a put.
StorageResult<PutResult> create_pointer(const NamespaceStore& store, const WriterIdentity& writer,
                                        const LoadedManifest& base,
                                        const ManifestPointer& pointer,
                                        PreparedCreate* prepared = nullptr);
// The pointer object prepared ahead of its publication (see ObjectStore::prepare_create): it
// may be written while the segment and body it names are still being made durable.
StoreResult<std::unique_ptr<PreparedCreate>> prepare_pointer(const NamespaceStore& store,
                                                             const ManifestPointer& pointer);

// The pointer at `ours.version` when it names the body `ours` names with the same digest (an
// earlier attempt whose answer was lost, or a claim that adopted that body), loaded with
// `next`, the manifest of that body; nothing when the slot is empty or holds another pointer.
StorageResult<std::optional<LoadedManifest>> find_own_pointer(const NamespaceStore& store,
                                                              const ManifestPointer& ours,
                                                              const Manifest& next);

// True for a refusal that proves a body or pointer of ours is not, and will never be, the one
// published at its version: another holds the slot (lost race, fenced), or nothing was written.
bool commit_refused(const StorageError& e);
// `e` as CommitOutcomeUnknown (unchanged when it already is one): the commit may yet be published.
StorageError outcome_unknown(const StorageError& e);

// One create-only put; any failure is ObjectStore with the client's error unchanged.
StorageResult<PutResult> put_if_absent(const NamespaceStore& store, const std::string& key,
                                       std::string_view bytes);

// Overwrites "manifest/current.json" with the pointer bytes.
StorageResult<void> write_current_hint(const NamespaceStore& store, std::string_view bytes);

}  // namespace manifest
}  // namespace korvel
