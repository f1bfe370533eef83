#include "storage/protocol/manifest_load.h"

#include <functional>
#include <optional>

#include "core/blake3.h"
#include "core/runtime/side_work.h"
#include "core/saturating.h"
#include "storage/protocol/manifest_codec.h"

namespace korvel::manifest {
namespace {

// The highest pointer version the listing shows, or nothing.
StorageResult<std::optional<uint64_t>> listed_pointer_version(const NamespaceStore& store) {
    // Names only: one pointer per commit accumulates here, and nothing but the name is used.
    auto listed = store.store->list_keys(store.paths.manifest_pointer_dir());
    if (!listed.ok()) return err(StorageError(std::move(listed).error()));
    std::optional<uint64_t> best;
    for (const auto& key : listed.value()) {
        auto v = paths::pointer_version(paths::last_segment(key));
        if (v && (!best || *v > *best)) best = v;
    }
    return best;
}

// With nothing listed: pointer 0 if it exists, else the hint's version if its pointer exists.
// Every failure here only means "no start version"; a failed HEAD of pointer 0 is kept in
// `pointer_zero_error`, since it leaves open whether the namespace exists.
std::optional<uint64_t> start_without_listing(const NamespaceStore& store,
                                              std::optional<ObjectStoreError>& pointer_zero_error) {
    auto zero = store.store->head(store.paths.manifest_pointer_path(0));
    if (zero.ok()) return 0;
    if (zero.error().kind != ObjectStoreError::Kind::NotFound) {
        pointer_zero_error = std::move(zero).error();
    }
    auto hint = store.store->get(store.paths.current_pointer_path());
    if (!hint.ok()) return std::nullopt;
    auto pointer = manifest_codec::decode_pointer(hint.value().bytes);
    if (!pointer.ok()) return std::nullopt;
    if (!store.store->head(store.paths.manifest_pointer_path(pointer->version)).ok()) {
        return std::nullopt;
    }
    return pointer->version;
}

// Walks forward from `v` while the next pointer object exists; listings may lag behind the
// create-only writes, but pointer versions are consecutive so HEAD finds every one.
StorageResult<uint64_t> probe_forward(const NamespaceStore& store, uint64_t v) {
    for (uint32_t i = 0; i < kMaxPointerProbes; ++i) {
        uint64_t next = saturating_inc(v);
        auto head = store.store->head(store.paths.manifest_pointer_path(next));
        if (!head.ok()) {
            if (head.error().kind == ObjectStoreError::Kind::NotFound) return v;
            return err(StorageError(std::move(head).error()));
        }
        v = next;
    }
    return err(StorageError(storage_error::PointerResolveStale{}));
}

// The state the hint names, read and checked apart from the pointer listing: the hint's bytes
// (a copy of a pointer object's) and the body that pointer's digest vouches for, decoded.
struct HintedState {
    std::string pointer_bytes;
    Manifest manifest;
};

std::optional<HintedState> read_hinted(const NamespaceStore& store) {
    auto hint = store.store->get(store.paths.current_pointer_path());
    if (!hint.ok()) return std::nullopt;
    auto pointer = manifest_codec::decode_pointer(hint.value().bytes);
    // Only a digest binds a pointer to one body's bytes.
    if (!pointer.ok() || !pointer->body_blake3) return std::nullopt;
    auto body = store.store->get(paths::normalize_key(pointer->manifest_path));
    if (!body.ok() || blake3::to_hex(blake3::hash(body.value().bytes)) != *pointer->body_blake3) {
        return std::nullopt;
    }
    auto manifest = manifest_codec::decode_manifest(body.value().bytes);
    if (!manifest.ok() || manifest->version != pointer->version) return std::nullopt;
    return HintedState{std::move(hint.value().bytes), std::move(manifest).value()};
}

// Which object a failed body read is the fault of. The body key comes from the pointer, so a
// damaged pointer (its version, body path or digest) looks like a damaged or missing body; the
// pointer is blamed when it disagrees with its own key, with the body key of its own version,
// or with the hint's copy of it whose digest the body matches. Otherwise the body is.
StorageError blame(const NamespaceStore& store, const std::string& pointer_key,
                   const ManifestPointer& pointer, const std::string& body_key,
                   const std::optional<std::string>& body_digest, StorageError body_fault) {
    auto on_pointer = [&](const std::string& why) {
        return StorageError::corrupted(pointer_key,
                                       "manifest pointer " + why + " (" + body_fault.message() + ")");
    };
    const bool listed_pointer = pointer_key != store.paths.current_pointer_path();
    if (listed_pointer) {
        auto keyed = paths::pointer_version(paths::last_segment(pointer_key));
        if (keyed && *keyed != pointer.version) {
            return on_pointer("records version " + std::to_string(pointer.version) +
                              " but its key is version " + std::to_string(*keyed));
        }
    }
    const std::string own_body = store.paths.manifest_body_path(pointer.version);
    if (body_key != own_body) return on_pointer("names body " + body_key + ", not " + own_body);
    if (body_digest && pointer.body_blake3 && listed_pointer) {
        auto hint = store.store->get(store.paths.current_pointer_path());
        if (hint.ok()) {
            auto copy = manifest_codec::decode_pointer(hint->bytes);
            if (copy.ok() && copy->version == pointer.version && copy->body_blake3 == body_digest) {
                return on_pointer("digest differs from the hint's copy, which the body matches");
            }
        }
    }
    return body_fault;
}

// Hands over the hinted state once; nothing when there is none or it could not be read.
using TakeHinted = std::function<std::optional<HintedState>()>;

StorageResult<LoadedManifest> load_from(const NamespaceStore& store, const TakeHinted& hinted);

}  // namespace

LoadedManifest build_sst_level_index(ManifestPointer pointer,
                                     std::optional<std::string> pointer_e_tag,
                                     std::optional<std::string> pointer_object_version,
                                     Manifest manifest) {
    auto index = ManifestSstIndex::build(manifest.ssts);
    return LoadedManifest{std::move(pointer), std::move(manifest), std::move(pointer_e_tag),
                          std::move(pointer_object_version), std::move(index)};
}

StorageResult<LoadedManifest> load_current(const NamespaceStore& store) {
    return load_current_inner(store);
}

StorageResult<LoadedManifest> load_current_inner(const NamespaceStore& store) {
    return load_from(store, {});
}

StorageResult<LoadedManifest> load_for_open(const NamespaceStore& store) {
    // The hinted state is read beside this thread while it lists the pointers.
    std::optional<HintedState> hinted;
    SideWork reading([&] { hinted = read_hinted(store); });  // joined before `hinted` goes
    return load_from(store, [&]() -> std::optional<HintedState> {
        reading.join();
        return std::move(hinted);
    });
}

namespace {

StorageResult<LoadedManifest> load_from(const NamespaceStore& store, const TakeHinted& hinted) {
    std::optional<uint64_t> start = KORVEL_TRY(listed_pointer_version(store));
    std::optional<ObjectStoreError> pointer_zero_error;
    if (!start) start = start_without_listing(store, pointer_zero_error);

    std::string pointer_key;
    if (start) {
        uint64_t v = KORVEL_TRY(probe_forward(store, *start));
        pointer_key = store.paths.manifest_pointer_path(v);
    } else {
        // Nothing listed and nothing probed: the hint as it stands. Its absence is the
        // not-found that tells the opener the namespace is new.
        pointer_key = store.paths.current_pointer_path();
    }
    auto fetched = store.store->get(pointer_key);
    if (!fetched.ok()) {
        if (start && fetched.error().kind == ObjectStoreError::Kind::NotFound) {
            // A pointer seen a moment ago cannot vanish (nothing deletes pointers); never let
            // this read as an empty namespace.
            return err(StorageError::corrupted(pointer_key, "manifest pointer disappeared: " +
                                                                fetched.error().message));
        }
        if (pointer_zero_error && fetched.error().kind == ObjectStoreError::Kind::NotFound) {
            // Not-found means "bootstrap me"; without knowing whether pointer 0 exists that
            // would be a guess, so the HEAD's own failure is reported instead.
            return err(StorageError(std::move(*pointer_zero_error)));
        }
        return err(StorageError(std::move(fetched).error()));
    }
    auto decoded = manifest_codec::decode_pointer(fetched.value().bytes);
    if (!decoded.ok()) {
        return err(StorageError::corrupted(pointer_key, "manifest pointer is unreadable: " +
                                                            decoded.error().message()));
    }
    ManifestPointer pointer = std::move(decoded).value();
    auto& meta = fetched.value().meta;

    // The hint held this very pointer, digest included: the body read beside the listing is
    // the one it names.
    if (hinted) {
        if (auto h = hinted(); h && h->pointer_bytes == fetched.value().bytes) {
            return build_sst_level_index(std::move(pointer), std::move(meta.e_tag),
                                         std::move(meta.version), std::move(h->manifest));
        }
    }

    std::string body_key = paths::normalize_key(pointer.manifest_path);
    auto body = store.store->get(body_key);
    if (!body.ok()) {
        if (body.error().kind == ObjectStoreError::Kind::NotFound) {
            // The pointer exists, so the namespace does: a missing body is damage, not a new
            // namespace to bootstrap over.
            StorageError missing = StorageError::corrupted(
                body_key, "manifest body named by pointer version " +
                              std::to_string(pointer.version) + " is missing");
            return err(blame(store, pointer_key, pointer, body_key, std::nullopt, std::move(missing)));
        }
        return err(StorageError(std::move(body).error()));
    }
    const std::string& body_bytes = body.value().bytes;
    if (pointer.body_blake3) {
        std::string found = blake3::to_hex(blake3::hash(body_bytes));
        if (found != *pointer.body_blake3) {
            StorageError mismatch = StorageError::corrupted(
                body_key, "manifest body digest " + found + " does not match " +
                              *pointer.body_blake3 + " recorded by pointer version " +
                              std::to_string(pointer.version));
            return err(blame(store, pointer_key, pointer, body_key, found, std::move(mismatch)));
        }
    }
    auto decoded_body = manifest_codec::decode_manifest(body_bytes);
    if (!decoded_body.ok()) {
        return err(StorageError::corrupted(body_key, "manifest body is unreadable: " +
                                                         decoded_body.error().message()));
    }
    Manifest manifest = std::move(decoded_body).value();
    if (manifest.version != pointer.version) {
        StorageError mismatch = StorageError::corrupted(
            body_key, "manifest version " + std::to_string(manifest.version) +
                          " does not match pointer version " + std::to_string(pointer.version));
        return err(blame(store, pointer_key, pointer, body_key, std::nullopt, std::move(mismatch)));
    }
    return build_sst_level_index(std::move(pointer), std::move(meta.e_tag),
                                 std::move(meta.version), std::move(manifest));
}

}  // namespace

}  // namespace korvel::manifest
