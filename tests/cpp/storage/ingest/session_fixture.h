// Writer-session tests run over the namespace fixture (memory and file stores behind a
// FaultyStore); helpers open sessions and describe their observable state.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/write_records.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/writer_session.h"
#include "storage/protocol/manifest_commit.h"
#include "storage/protocol/manifest_load.h"
#include "storage/protocol/namespace_fixture.h"
#include "storage/wal/wal_segment.h"
#include "storage/protocol/segment_successor.h"

namespace korvel::testing {

inline NodeId node_n(uint64_t n) {
    NodeId id;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
}

// Flushes the session's memtable into level-0 tables of `ns`, as Client.flush does.
inline StorageResult<LoadedManifest> flush_session(WriterSession& s, const NamespaceStore& ns) {
    return s.flush([&](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                       -> StorageResult<LoadedManifest> {
        auto out = KORVEL_TRY(flush::flush_memtable(ns, s.identity(), cur, frozen));
        return std::move(out.committed);
    });
}

// The session's memtable as snapshots see it (published after every commit and flush).
inline MemtableView memtable_of(const WriterSession& s) { return s.snapshot().memtable(); }

// Everything about a session that a failed commit must leave as it was.
struct SessionState {
    uint64_t next_lsn, next_wal_seq, manifest_version, memtable_size, staged;
    std::vector<uint64_t> staged_lsns;
    bool poisoned;
    bool operator==(const SessionState&) const = default;
};

inline SessionState state_of(const WriterSession& s) {
    SessionState st{s.versions().next_lsn(), s.committer().next_wal_seq(), s.manifest_state().pointer.version,
                    memtable_of(s)->size(), s.staged().size(), {}, s.committer().poisoned()};
    for (const auto& r : s.staged().encode_records()) st.staged_lsns.push_back(r.lsn);
    return st;
}

// The memtable as (key text -> lsn and record or "<tombstone>").
inline std::map<std::string, std::pair<uint64_t, std::string>> contents(const Memtable& m) {
    std::map<std::string, std::pair<uint64_t, std::string>> out;
    for (const auto& [k, e] : m) {
        std::string key = k.is_node() ? "n:" + k.id.to_string()
                                       : "e:" + k.edge_type + ":" + k.src.to_string() + ":" +
                                             k.dst.to_string();
        out[key] = {e.lsn, e.record ? *e.record : "<tombstone>"};
    }
    return out;
}

class SessionTest : public NamespaceTest {
protected:
    std::unique_ptr<WriterSession> open_session(const NamespaceStore& where) {
        auto s = WriterSession::open(where);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
        return s.ok() ? std::move(s).value() : nullptr;
    }
    std::unique_ptr<WriterSession> open_session() { return open_session(ns); }

    // Stages one node upsert with property "n" = n.
    static uint64_t put(WriterSession& s, uint64_t n, std::vector<std::string> labels = {"L"}) {
        auto lsn = s.upsert_node(node_n(n), labels,
                                 PropertyMap{{"n", Value::i64(static_cast<int64_t>(n))}});
        EXPECT_TRUE(lsn.ok()) << (lsn.ok() ? "" : lsn.error().message());
        return lsn.ok() ? *lsn : 0;
    }
    // As another writer would: writes WAL segment `seq` holding `records` and commits the next
    // manifest, which lists it with `last_lsn`. Returns that manifest.
    Manifest publish_segment(const std::vector<WalRecord>& records, uint64_t seq,
                             uint64_t last_lsn) {
        auto loaded = manifest::load_current(plain);
        EXPECT_TRUE(loaded.ok());
        EXPECT_TRUE(wal::write_segment(plain, WalSegment{seq, records}).ok());
        Manifest next = manifest::after_segment(plain.paths, loaded->manifest, uuid::new_v7(),
                                                loaded->manifest.label_dict, records, seq,
                                                last_lsn);
        EXPECT_TRUE(
            manifest::commit(plain, WriterIdentity{uuid::new_v7(), next.epoch}, *loaded, next).ok());
        return next;
    }
    static CommitOutcome commit(WriterSession& s) {
        auto r = s.commit_batch();
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
        EXPECT_TRUE(r.ok() && r->has_value());
        return r.ok() && r->has_value() ? **r : CommitOutcome{};
    }
};

}  // namespace korvel::testing
