// Committer: makes a staged batch durable. It owns the writer's namespace handle and identity,
// the next WAL sequence number, the poisoned flag and the memtable snapshot cadence. A commit
// creates the WAL segment, then the manifest body, then the pointer (the commit point), each
// create-only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/manifest/label_dict.h"
#include "storage/memtable/memtable.h"
#include "storage/namespace_store.h"
#include "storage/protocol/loaded_manifest.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/wal/wal_body.h"
#include "storage/wal/wal_frame.h"

namespace korvel {

// The message of every commit of a poisoned session.
inline constexpr const char* kPoisonedMessage =
    "writer session poisoned by a prior terminal commit failure; drop and reopen";

class Committer {
public:
    // A batch made durable: the WAL seq it used and the manifest state it published.
    struct Durable {
        uint64_t seq;
        LoadedManifest published;
    };

    Committer(NamespaceStore store, WriterIdentity identity, uint64_t next_wal_seq,
              uint64_t snapshot_every);

    // Precondition kPoisonedMessage once a commit failed after its segment may have been taken.
    StorageResult<void> check_usable() const;
    // Writes `records` (not empty, ascending LSNs) as the next segment and publishes the
    // successor of `base` with `label_dict`. A seq taken by someone else is retried once past
    // every listed segment; when that retry fails the committer is poisoned. On success the next
    // seq is past the one used.
    //
    // A failure once the manifest body may exist is CommitOutcomeUnknown: the body may still be
    // published. The committer then keeps that attempt, and a write of the same batch on the
    // same base finishes it (the segment and the body found there are this batch's own, same
    // bytes), so the batch commits exactly once. A different batch instead poisons the
    // committer, as does abandon().
    StorageResult<Durable> write(const LoadedManifest& base, const LabelDict& label_dict,
                                 const std::vector<WalRecord>& records);
    // The same for a batch whose last LSN is `last_lsn`, its segment body made by `encode`
    // (given the seq the segment will take) once and only when it is needed.
    using EncodeSegment = std::function<StorageResult<SegmentBody>(uint64_t seq)>;
    StorageResult<Durable> write(const LoadedManifest& base, const LabelDict& label_dict,
                                 uint64_t last_lsn, const EncodeSegment& encode);
    // The staged batch was dropped: an attempt whose outcome is unknown can no longer be
    // finished, so the session cannot know its own committed state and is poisoned.
    void abandon();
    // Something else published through this committer's identity with an unknown outcome (a
    // flush): the session cannot know its committed state either.
    void poison() { poisoned_ = true; }
    // Counts a commit and, every `snapshot_every` commits, stores a snapshot of `memtable` bound
    // to the segments `manifest` lists. A failed snapshot never fails the commit: the next one
    // retries.
    void after_commit(const Memtable& memtable, const Manifest& manifest);

    const NamespaceStore& store() const { return store_; }
    const WriterIdentity& identity() const { return identity_; }
    uint64_t next_wal_seq() const { return next_wal_seq_; }
    bool poisoned() const { return poisoned_; }
    // Whether an attempt whose outcome is unknown waits for the same batch to finish it.
    bool has_unfinished() const { return unfinished_.has_value(); }
    uint64_t snapshot_every() const { return snapshot_every_; }
    uint64_t commits_since_snapshot() const { return commits_since_snapshot_; }

private:
    // An attempt whose segment is stored and whose body may be: the manifest it tried to
    // publish (its creation time included, so a retry stores the very same body).
    struct Unfinished {
        uint64_t seq;
        uint64_t base_version;
        SegmentBody segment;
        Manifest next;
    };

    StorageResult<Durable> write_at(const LoadedManifest& base, const LabelDict& label_dict,
                                    uint64_t seq, uint64_t last_lsn, const SegmentBody& body);
    // The pointer of the unfinished attempt, whose segment and body (`pointer`) are durable;
    // `prepared`, when given, is that pointer object prepared ahead.
    StorageResult<Durable> publish(const LoadedManifest& base, const ManifestPointer& pointer,
                                   PreparedCreate* prepared);
    // Removes this attempt's body after its segment's name went to another writer; poisons the
    // committer when it cannot.
    StorageResult<void> drop_inert_body(const std::string& body_key);
    // After a failed segment write: removes this attempt's body when the segment is surely
    // absent (then nothing of the attempt can be published); false when that is not certain.
    bool withdraw_body(uint64_t seq, const std::string& body_key);
    StorageResult<Durable> collision_retry(const LoadedManifest& base, const LabelDict& label_dict,
                                           uint64_t failed_seq, uint64_t last_lsn,
                                           const SegmentBody& body);
    // `e` as the caller must see it while an unfinished attempt exists.
    StorageError unless_unfinished(StorageError e) const;

    NamespaceStore store_;
    WriterIdentity identity_;
    uint64_t next_wal_seq_;
    bool poisoned_ = false;
    std::optional<Unfinished> unfinished_;
    // The text of the last body's segment list: the next body only adds its own segment.
    WalListText wal_list_text_;
    // The text of the last body's table list, which most commits leave as it was.
    SstListText sst_list_text_;
    uint64_t snapshot_every_;
    uint64_t commits_since_snapshot_ = 0;
};

}  // namespace korvel
