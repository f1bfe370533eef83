/*
 * Publishes a successor manifest in two create-only steps, first the body and then the pointer
 * that names it. The body is checked against the base and the writer's epoch, encoded and hashed
 * before anything is stored, and its digest travels in the pointer. When a slot is already taken,
 * the code either recognizes an equal body or reloads the current state to tell a fenced writer
 * from a lost race. The remaining helpers settle attempts whose result is unclear, by looking for
 * the pointer in its slot and by sorting errors into refusals and unknown outcomes.
 */
#include "storage/protocol/manifest_commit.h"

#include <optional>

#include "core/blake3.h"
#include "storage/protocol/manifest_codec.h"
#include "storage/protocol/manifest_load.h"

namespace korvel::manifest {
namespace {

bool is_store_kind(const StorageError& e, ObjectStoreError::Kind kind) { return e.is_store(kind); }

// A lost create-only race: reload and tell a fenced writer from a moved base.
StorageError classify_loss(const NamespaceStore& store, const WriterIdentity& writer,
                           uint64_t expected, std::optional<uint64_t> found) {
    // If the reload fails, its error replaces the loss, so the caller gets a result that does not
    // claim to know who won.
    auto current = load_current(store);
    if (!current.ok()) return std::move(current).error();
    // A writer at epoch 3 that finds epoch 4 current is fenced. At an equal or lower current
    // epoch, the loss is reported as a moved base.
    if (current->manifest.epoch > writer.epoch) {
        return storage_error::Fenced{writer.epoch, current->manifest.epoch};
    }
    return storage_error::ManifestCommitCas{expected, found.value_or(current->pointer.version)};
}

}  // namespace

StorageResult<PutResult> put_if_absent(const NamespaceStore& store, const std::string& key,
                                       std::string_view bytes) {
    auto put = store.store->put(key, bytes, PutMode::create());
    if (!put.ok()) return err(StorageError(std::move(put).error()));
    return std::move(put).value();
}

StorageResult<void> write_current_hint(const NamespaceStore& store, std::string_view bytes) {
    // Advisory: loading lists the pointers and reads the hint only when none can be listed,
    // so a hint lost or torn by a crash costs nothing and it is never flushed.
    auto put = store.store->put(store.paths.current_pointer_path(), bytes,
                                PutMode::overwrite_advisory());
    if (!put.ok()) return err(StorageError(std::move(put).error()));
    return {};
}

StorageResult<EncodedBody> encode_body(const NamespaceStore& store, const WriterIdentity& writer,
                                       const LoadedManifest& base, const Manifest& next,
                                       WalListText* list_text, SstListText* ssts_text) {
    const uint64_t base_epoch = base.manifest.epoch;
    // Checked before the version, so a writer whose base already carries a higher epoch is told it
    // is fenced and not that its manifest is malformed.
    if (base_epoch > writer.epoch) {
        return err(StorageError(storage_error::Fenced{writer.epoch, base_epoch}));
    }
    // Versions must have no gaps, because loading probes forward one pointer at a time and stops
    // at the first missing one. From base version 7 only 8 is accepted.
    const uint64_t want = base.manifest.version + 1;
    if (next.version != want) {
        return err(StorageError::invariant("new manifest version " + std::to_string(next.version) +
                                           " must be " + std::to_string(want) + " (base + 1)"));
    }
    // An equal epoch is an ordinary commit and a higher one is allowed; only going backwards is
    // refused.
    if (next.epoch < base_epoch) {
        return err(StorageError::invariant("new epoch " + std::to_string(next.epoch) +
                                           " cannot regress below base epoch " +
                                           std::to_string(base_epoch)));
    }
    // `ssts_text` takes effect only together with `list_text`; without the latter the whole
    // manifest is encoded afresh. The text is held by shared pointer so that store_body can pass
    // it to the store without copying.
    auto shared = std::make_shared<const std::string>(
        KORVEL_TRY(list_text ? manifest_codec::encode_manifest(next, *list_text, ssts_text)
                             : manifest_codec::encode_manifest(next)));
    // The pointer records the digest of the body bytes it names, so a damaged body is refused
    // on load rather than read as a different state.
    std::string digest = blake3::to_hex(blake3::hash(*shared));
    return EncodedBody{std::move(shared),
                       ManifestPointer{next.version, next.epoch,
                                       store.paths.manifest_body_path(next.version),
                                       std::move(digest)}};
}

StorageResult<ManifestPointer> write_body(const NamespaceStore& store,
                                          const WriterIdentity& writer,
                                          const LoadedManifest& base, const Manifest& next,
                                          WalListText* list_text, SstListText* ssts_text) {
    // A failed check or encoding returns here, before anything has been written.
    EncodedBody body = KORVEL_TRY(encode_body(store, writer, base, next, list_text, ssts_text));
    return store_body(store, writer, base, next, std::move(body));
}

StorageResult<ManifestPointer> store_body(const NamespaceStore& store,
                                          const WriterIdentity& writer,
                                          const LoadedManifest& base, const Manifest& next,
                                          EncodedBody body) {
    const std::string& bytes = *body.bytes;
    ManifestPointer& pointer = body.pointer;
    const std::string& body_key = pointer.manifest_path;
    // Handed over whole: a store that keeps buffers keeps this one instead of a copy.
    auto put = store.store->put_shared(body_key, body.bytes, PutMode::create());
    if (put.ok()) return pointer;
    // Only a taken slot is examined further. Another failure does not show who holds the key, so
    // it is passed on as a store error.
    if (put.error().kind != ObjectStoreError::Kind::AlreadyExists) {
        return err(StorageError(std::move(put).error()));
    }
    // The slot is taken. Our own earlier attempt (same body) may pass on to the pointer.
    auto existing = store.store->get(body_key);
    if (existing.ok()) {
        const std::string& found = existing.value().bytes;
        if (found == bytes) return pointer;
        auto parsed = manifest_codec::decode_manifest(found);
        // The stored text may differ while decoding to the same manifest. The pointer must then
        // carry the digest of the stored bytes, since loading hashes those and would refuse the
        // body under the digest of our own text.
        if (parsed.ok() && *parsed == next) {
            pointer.body_blake3 = blake3::to_hex(blake3::hash(found));
            return pointer;
        }
    } else if (existing.error().kind != ObjectStoreError::Kind::NotFound) {
        // A body that is not found after the put reported it as existing falls through and is
        // classified as a loss; other read errors are returned as they are.
        return err(StorageError(std::move(existing).error()));
    }
    // With base version 7 and next version 8, a loss without fencing reads as expected 7, found 8.
    return err(classify_loss(store, writer, base.pointer.version, next.version));
}

StoreResult<std::unique_ptr<PreparedCreate>> prepare_pointer(const NamespaceStore& store,
                                                             const ManifestPointer& pointer) {
    // Key and bytes are the same as create_pointer would put, so publishing the prepared object
    // claims the same slot with the same content.
    return store.store->prepare_create(store.paths.manifest_pointer_path(pointer.version),
                                       manifest_codec::encode_pointer(pointer));
}

StorageResult<PutResult> create_pointer(const NamespaceStore& store, const WriterIdentity& writer,
                                        const LoadedManifest& base,
                                        const ManifestPointer& pointer,
                                        PreparedCreate* prepared) {
    std::string bytes = manifest_codec::encode_pointer(pointer);
    // Both ways of creating the pointer yield one result type, so a lost race is classified the
    // same way below whether or not the object was prepared.
    auto put = [&]() -> StorageResult<PutResult> {
        if (!prepared) return put_if_absent(store, store.paths.manifest_pointer_path(pointer.version), bytes);
        auto published = prepared->publish();
        if (!published.ok()) return err(StorageError(std::move(published).error()));
        return std::move(published).value();
    }();
    if (!put.ok()) {
        if (is_store_kind(put.error(), ObjectStoreError::Kind::AlreadyExists)) {
            // No found version is passed, so the error reports the version that the reload shows
            // as current, which may be well past the contested one.
            return err(classify_loss(store, writer, base.pointer.version, std::nullopt));
        }
        return err(std::move(put).error());
    }
    // The pointer is the commit point: from here on the commit is durable whatever the hint
    // write does. A stale hint is only consulted when no pointer can be listed, and the next
    // commit rewrites it. Unsynced, it costs a write and a rename, not a flush.
    (void)write_current_hint(store, bytes);
    return std::move(put).value();
}

StorageResult<LoadedManifest> publish_pointer(const NamespaceStore& store,
                                              const WriterIdentity& writer,
                                              const LoadedManifest& base, const Manifest& next,
                                              const ManifestPointer& pointer) {
    // The table index is built only after the pointer exists, so a lost race does not pay for it.
    // The tag and version the store returned describe the pointer object, not the body.
    PutResult created = KORVEL_TRY(create_pointer(store, writer, base, pointer));
    return build_sst_level_index(pointer, std::move(created.e_tag), std::move(created.version),
                                 next);
}

StorageResult<std::optional<LoadedManifest>> find_own_pointer(const NamespaceStore& store,
                                                              const ManifestPointer& ours,
                                                              const Manifest& next) {
    using Found = std::optional<LoadedManifest>;
    const std::string key = store.paths.manifest_pointer_path(ours.version);
    auto got = store.store->get(key);
    if (!got.ok()) {
        // An empty slot is an answer, while any other read failure is an error, because it leaves
        // open whether our pointer is there.
        if (got.error().kind == ObjectStoreError::Kind::NotFound) return Found();
        return err(StorageError(std::move(got).error()));
    }
    auto found = manifest_codec::decode_pointer(got->bytes);
    // An unreadable pointer counts as not ours. Without a digest in `ours` there is nothing to
    // compare the body with, so no match is claimed even if version, epoch and path agree.
    if (!found.ok() || found->version != ours.version || found->epoch != ours.epoch ||
        found->manifest_path != ours.manifest_path || !ours.body_blake3) {
        return Found();
    }
    std::optional<std::string> digest = found->body_blake3;
    if (!digest) {
        // A pointer without a digest: judge the body it names.
        auto body = store.store->get(found->manifest_path);
        if (!body.ok()) {
            if (body.error().kind == ObjectStoreError::Kind::NotFound) return Found();
            return err(StorageError(std::move(body).error()));
        }
        digest = blake3::to_hex(blake3::hash(body->bytes));
    }
    // Matching version, epoch and path is not enough, since another writer's body could stand
    // under the same key; the digest decides.
    if (*digest != *ours.body_blake3) return Found();
    return Found(build_sst_level_index(std::move(found).value(), std::move(got->meta.e_tag),
                                       std::move(got->meta.version), next));
}

bool commit_refused(const StorageError& e) {
    // Invariant belongs here because encode_body raises it before any write. A plain store error
    // does not, as a put can take effect even though its answer was lost.
    return e.is<storage_error::ManifestCommitCas>() || e.is<storage_error::Fenced>() ||
           e.is<storage_error::Invariant>();
}

StorageError outcome_unknown(const StorageError& e) {
    // An error that is already of this kind keeps its message as it is; from others only the
    // message text survives, not the kind.
    if (e.is<storage_error::CommitOutcomeUnknown>()) return e;
    return storage_error::CommitOutcomeUnknown{e.message()};
}

StorageResult<LoadedManifest> commit_inner(const NamespaceStore& store,
                                           const WriterIdentity& writer,
                                           const LoadedManifest& base, const Manifest& next) {
    // The body goes first so that a visible pointer has a body to name. A crash between the steps
    // leaves a body that no pointer names, and a retry with an equal manifest is accepted by
    // store_body and goes on to the pointer.
    ManifestPointer pointer = KORVEL_TRY(write_body(store, writer, base, next));
    return publish_pointer(store, writer, base, next, pointer);
}

StorageResult<LoadedManifest> commit(const NamespaceStore& store, const WriterIdentity& writer,
                                     const LoadedManifest& base, const Manifest& next) {
    return commit_inner(store, writer, base, next);
}

}  // namespace korvel::manifest
