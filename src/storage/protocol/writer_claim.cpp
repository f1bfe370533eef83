#include "storage/protocol/writer_claim.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/blake3.h"
#include "core/hash.h"
#include "core/runtime/side_work.h"
#include "core/saturating.h"
#include "core/timestamp.h"
#include "storage/protocol/manifest_codec.h"
#include "storage/protocol/manifest_load.h"
#include "storage/wal/wal_frame.h"

namespace korvel::manifest {
namespace {

using Kind = ObjectStoreError::Kind;

// Outcome of one check of an orphan body (a store failure ends the inspection instead).
enum class Check { Pass, Reject };

// HEAD of a table or side object below the namespace root; its size when present.
StorageResult<std::optional<uint64_t>> object_size(const NamespaceStore& store,
                                                   std::string_view relative) {
    std::string key = store.paths.join({relative});
    auto head = store.store->head(key);
    if (head.ok()) return std::optional<uint64_t>(head->size);
    if (head.error().kind == Kind::NotFound) return std::optional<uint64_t>();
    return err(StorageError(std::move(head).error()));
}

// Every table the body adds must exist, and its property pages must belong to it and be
// present at their recorded size.
StorageResult<Check> check_tables(const NamespaceStore& store, const Manifest& body,
                                  const Manifest& current) {
    std::set<std::string, std::less<>> known;
    for (const auto& d : current.ssts) known.insert(d.path);
    for (const auto& d : body.ssts) {
        if (known.contains(d.path)) continue;
        auto size = KORVEL_TRY(object_size(store, d.path));
        if (!size) return Check::Reject;
    }
    for (const auto& d : body.ssts) {
        if (known.contains(d.path)) continue;
        if (!d.node_locator || !d.node_locator->property_pages) continue;
        const auto& pages = *d.node_locator->property_pages;
        if (d.kind != SstKind::Nodes || pages.id != d.id || pages.parent_sst_id != d.id ||
            pages.node_count != d.row_count || pages.size_bytes < kMinPropertyPagesBytes) {
            return Check::Reject;
        }
        auto size = KORVEL_TRY(object_size(store, pages.path));
        if (!size || *size != pages.size_bytes) return Check::Reject;
    }
    return Check::Pass;
}

// Whether the bytes of a segment match its descriptor: digest, frame and last LSN.
bool segment_matches(const WalSegmentDescriptor& d, std::string bytes) {
    if (!d.xxh3 || xxh3_64(bytes) != *d.xxh3) return false;
    auto records = WalFrame::decode(d.seq, std::make_shared<const std::string>(std::move(bytes)));
    return records.ok() && !records->empty() && records->back().lsn == d.last_lsn;
}

// Every segment the body adds must sit at its own key, present and intact. A missing one is
// sealed with an empty segment, so the crashed writer can never complete the body later.
StorageResult<Check> check_segments(const NamespaceStore& store, const Manifest& body,
                                    const Manifest& current) {
    std::set<uint64_t> known;
    for (const auto& d : current.wal_segments) known.insert(d.seq);
    for (const auto& d : body.wal_segments) {
        if (known.contains(d.seq)) continue;
        std::string key = store.paths.wal_segment_path(d.seq);
        if (d.path != key) return Check::Reject;
        auto got = store.store->get(key);
        if (!got.ok()) {
            if (got.error().kind != Kind::NotFound) return err(StorageError(std::move(got).error()));
            auto sealed = store.store->put(key, *WalFrame::encode({}), PutMode::create());
            if (sealed.ok()) return Check::Reject;
            if (sealed.error().kind != Kind::AlreadyExists) {
                return err(StorageError(std::move(sealed).error()));
            }
            // Someone created it meanwhile: judge what is there now.
            got = store.store->get(key);
            if (!got.ok()) {
                if (got.error().kind == Kind::NotFound) return Check::Reject;
                return err(StorageError(std::move(got).error()));
            }
        }
        if (!segment_matches(d, std::move(got.value().bytes))) return Check::Reject;
    }
    return Check::Pass;
}

// The body at version v if it is adoptable, nothing if it is not.
StorageResult<std::optional<Manifest>> adoptable_body(const NamespaceStore& store, uint64_t v,
                                                      const Manifest& current,
                                                      const std::string& bytes) {
    auto parsed = manifest_codec::decode_manifest(bytes);
    if (!parsed.ok() || parsed->version != v || parsed->epoch < current.epoch) {
        return std::optional<Manifest>();
    }
    if (KORVEL_TRY(check_tables(store, *parsed, current)) == Check::Reject ||
        KORVEL_TRY(check_segments(store, *parsed, current)) == Check::Reject) {
        return std::optional<Manifest>();
    }
    return std::optional<Manifest>(std::move(parsed).value());
}

// A body at version v whose pointer never appeared: publish it if everything it references
// is present and intact, delete it otherwise.
StorageResult<void> inspect_orphan(const NamespaceStore& store, uint64_t v,
                                   const LoadedManifest& current) {
    auto head = store.store->head(store.paths.manifest_pointer_path(v));
    if (head.ok()) return {};  // published meanwhile; the next attempt loads it
    if (head.error().kind != Kind::NotFound) return err(StorageError(std::move(head).error()));

    std::string body_key = store.paths.manifest_body_path(v);
    auto body = store.store->get(body_key);
    if (!body.ok()) {
        if (body.error().kind == Kind::NotFound) return {};
        return err(StorageError(std::move(body).error()));
    }
    std::optional<Manifest> adopted =
        KORVEL_TRY(adoptable_body(store, v, current.manifest, body.value().bytes));
    if (adopted) {
        std::string bytes =
            manifest_codec::encode_pointer(ManifestPointer{
                v, adopted->epoch, body_key, blake3::to_hex(blake3::hash(body.value().bytes))});
        auto put = put_if_absent(store, store.paths.manifest_pointer_path(v), bytes);
        if (!put.ok()) {
            if (put.error().is_store(Kind::AlreadyExists)) return {};
            return err(std::move(put).error());
        }
        // The pointer now exists, so the adoption is durable whatever the hint write does; the
        // claim's own commit rewrites the hint next.
        (void)write_current_hint(store, bytes);
        return {};
    }
    auto removed = store.store->remove(body_key);
    if (!removed.ok() && removed.error().kind != Kind::NotFound) {
        return err(StorageError(std::move(removed).error()));
    }
    return {};
}

// The claim's manifest commit. On a store that prepares creates ahead, the pointer is written
// and flushed beside this thread while the body is stored, and made visible only once the
// body is durable, as a commit does: the claim then waits on two flushes in a row, not three.
StorageResult<LoadedManifest> commit_claim(const NamespaceStore& store, const WriterIdentity& as,
                                           const LoadedManifest& base, Manifest next) {
    EncodedBody encoded = KORVEL_TRY(encode_body(store, as, base, next));
    std::optional<StoreResult<std::unique_ptr<PreparedCreate>>> prepared;
    SideWork preparing;
    if (store.store->prepares_ahead()) {
        preparing = SideWork([&] { prepared = prepare_pointer(store, encoded.pointer); });
    }
    auto pointer = store_body(store, as, base, next, encoded);
    preparing.join();
    // An unpublished prepared pointer is dropped with `prepared`, leaving nothing behind.
    if (!pointer.ok()) return err(std::move(pointer).error());
    // A body found already stored may carry another digest: then the pointer is put anew.
    PreparedCreate* ready = nullptr;
    if (prepared && prepared->ok() && *pointer == encoded.pointer) ready = prepared->value().get();
    PutResult created = KORVEL_TRY(create_pointer(store, as, base, *pointer, ready));
    return build_sst_level_index(std::move(pointer).value(), std::move(created.e_tag),
                                 std::move(created.version), std::move(next));
}

// Sleeps a random time up to `bound`, so that rival claims and commits spread out.
void jittered_sleep(std::chrono::microseconds bound) {
    if (bound.count() <= 0) return;
    uint64_t r = 0;
    uuid::fill_random(&r, sizeof r);
    std::this_thread::sleep_for(
        std::chrono::microseconds(static_cast<int64_t>(r % static_cast<uint64_t>(bound.count())) + 1));
}

}  // namespace

StorageResult<LoadedManifest> bootstrap(const NamespaceStore& store, const uuid::Bytes& writer_id) {
    Manifest first;
    first.version = 0;
    first.epoch = 0;
    first.writer_id = writer_id;
    first.created_at = Timestamp::now();
    std::string bytes = KORVEL_TRY(manifest_codec::encode_manifest(first));
    std::string body_key = store.paths.manifest_body_path(0);
    // A body left by an earlier attempt is accepted unread: only the pointer decides.
    auto body = put_if_absent(store, body_key, bytes);
    if (!body.ok() && !body.error().is_store(Kind::AlreadyExists)) return err(std::move(body).error());

    // No digest: the body may be an earlier attempt's, whose bytes differ from ours.
    ManifestPointer pointer{0, 0, body_key, std::nullopt};
    std::string pointer_bytes = manifest_codec::encode_pointer(pointer);
    std::string pointer_key = store.paths.manifest_pointer_path(0);
    auto created = put_if_absent(store, pointer_key, pointer_bytes);
    if (!created.ok()) {
        if (created.error().is_store(Kind::AlreadyExists)) {
            return err(StorageError::precondition("namespace '" + store.paths.namespace_name() +
                                                  "' already bootstrapped: pointer " +
                                                  pointer_key + " exists"));
        }
        return err(std::move(created).error());
    }
    // Pointer 0 exists: the namespace is bootstrapped whatever the hint write does.
    (void)write_current_hint(store, pointer_bytes);
    return build_sst_level_index(std::move(pointer), std::move(created->e_tag),
                                 std::move(created->version), std::move(first));
}

StorageResult<std::pair<LoadedManifest, WriterIdentity>> claim_writer(const NamespaceStore& store,
                                                                       const ClaimRetry& retry) {
    LoadedManifest current = KORVEL_TRY(load_current(store));
    return claim_writer(store, std::move(current), retry);
}

StorageResult<std::pair<LoadedManifest, WriterIdentity>> claim_writer(const NamespaceStore& store,
                                                                       LoadedManifest loaded,
                                                                       const ClaimRetry& retry) {
    std::optional<uint64_t> lost_base;
    uint32_t losses = 0;
    uint32_t inspections = 0;
    std::chrono::microseconds backoff = retry.first_backoff;
    std::optional<LoadedManifest> given(std::move(loaded));
    for (uint32_t attempt = 1;; ++attempt) {
        LoadedManifest current;
        if (given) {
            current = std::move(*given);
            given.reset();
        } else {
            current = KORVEL_TRY(load_current(store));
        }
        const uint64_t b = current.pointer.version;
        const uint64_t e = current.manifest.epoch;

        Manifest next = current.manifest;
        next.version = b + 1;
        next.writer_id = uuid::new_v7();
        next.created_at = Timestamp::now();
        next.epoch = e + 1;
        // Committing under the current epoch makes a rival claim that already published e + 1
        // show up as Fenced.
        WriterIdentity commit_as{uuid::new_v7(), e};
        auto committed = commit_claim(store, commit_as, current, std::move(next));
        if (committed.ok()) {
            return std::make_pair(std::move(committed).value(),
                                  WriterIdentity{commit_as.writer_id, e + 1});
        }
        if (!committed.error().is<storage_error::ManifestCommitCas>()) {
            return err(std::move(committed).error());
        }
        if (attempt >= retry.max_attempts) {
            return err(StorageError::precondition(
                "writer claim gave up after " + std::to_string(attempt) +
                " attempts: the manifest kept advancing (last base version " + std::to_string(b) +
                "); another writer is committing, retry later"));
        }
        if (lost_base != b) {
            // Another writer moved the base: wait before racing it again.
            if (lost_base) {
                jittered_sleep(backoff);
                backoff = std::min(backoff * 2, retry.max_backoff);
            }
            lost_base = b;
            losses = 0;
            continue;
        }
        if (++losses < kLossesBeforeInspection) continue;
        if (inspections == kMaxInspections) {
            return err(StorageError(storage_error::OrphanManifestBody{saturating_inc(b)}));
        }
        ++inspections;
        KORVEL_TRY(inspect_orphan(store, saturating_inc(b), current));
        losses = 0;
    }
}

}  // namespace korvel::manifest
