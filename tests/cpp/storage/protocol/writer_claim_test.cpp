/*
 * Tests how a namespace is bootstrapped and how a writer claims it, on every store back end. Many
 * tests advance the namespace, leave a manifest body at the next version without a pointer, run a
 * claim, and then read from the resulting version whether that body was adopted or replaced. Calls
 * through `ns` pass the fault hooks, while `plain` and the fixture's read and write helpers go
 * around them, so a hook can play a rival without triggering itself. Tests that loop over cases
 * call SetUp again to give each case a new store.
 */
#include "storage/protocol/writer_claim.h"

#include <gtest/gtest.h>

#include "core/hash.h"
#include "storage/protocol/manifest_codec.h"
#include "storage/protocol/manifest_load.h"
#include "storage/protocol/namespace_fixture.h"
#include "storage/wal/wal_segment.h"
#include "storage/protocol/segment_successor.h"

namespace korvel {
namespace {

using testing::NamespaceTest;
using testing::StoreOp;

// The manifest must list at least one segment, since the index is the size minus one.
WalSegmentDescriptor& last_segment(Manifest& m) {
    return m.wal_segments.mutable_at(m.wal_segments.size() - 1);
}

// The helpers work as a pair: the first builds a manifest and may write its segment, the second
// stores the body but no pointer. Between the two calls a test can alter the manifest to make the
// orphan incomplete.
class WriterClaim : public NamespaceTest {
protected:
    // A crashed writer's body at base + 1: adds one WAL segment (written unless told not to).
    Manifest orphan_with_segment(const LoadedManifest& base, bool write_segment) {
        // The sequence is one past the number of listed segments, so it is 1 on an empty list and
        // 2 after one segment. The 11 passed on below has to match the last record.
        WalSegment seg{base.manifest.wal_segments.size() + 1,
                       {WalRecord::owned(10, "x"), WalRecord::owned(11, "y")}};
        Manifest body = manifest::after_segment(ns.paths, base.manifest, uuid::new_v7(),
                                                base.manifest.label_dict, seg.records, seg.seq, 11);
        if (write_segment) {
            EXPECT_TRUE(wal::write_segment(plain, seg).ok());
        }
        return body;
    }
    // This goes to the inner store, so hooks that count body writes don't see it.
    void store_body(const Manifest& body) {
        write(ns.paths.manifest_body_path(body.version),
              manifest_codec::encode_manifest(body).value());
    }
};

TEST_P(WriterClaim, BootstrapWritesExactlyTheseObjects) {
    auto boot = manifest::bootstrap(ns, uuid::new_v7());
    ASSERT_TRUE(boot.ok()) << boot.error().message();
    // The comparison is ordered, so it also expects the store to list keys in ascending order.
    EXPECT_EQ(keys(), (std::vector<std::string>{"acme/manifest/current.json",
                                                "acme/manifest/pointer/p0000000000000000.json",
                                                "acme/manifest/v0000000000000000.json"}));
    const std::string pointer = read("acme/manifest/pointer/p0000000000000000.json");
    EXPECT_EQ(pointer,
              R"({"version":0,"epoch":0,"manifest_path":"acme/manifest/v0000000000000000.json"})");
    // The hint carries the same bytes as the pointer.
    EXPECT_EQ(read("acme/manifest/current.json"), pointer);
    auto body = manifest_codec::decode_manifest(read("acme/manifest/v0000000000000000.json"));
    ASSERT_TRUE(body.ok());
    EXPECT_TRUE(*body == boot->manifest);
    EXPECT_EQ(body->version, 0u);
    EXPECT_EQ(body->epoch, 0u);
    EXPECT_TRUE(body->ssts.empty() && body->wal_segments.empty() && body->label_dict.empty());
    auto loaded = manifest::load_current(plain);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->pointer.version, 0u);
}

TEST_P(WriterClaim, BootstrapRacesOnPointerZero) {
    // Only a body left behind: accepted unread.
    write("acme/manifest/v0000000000000000.json", "left by a crashed bootstrap");
    // The stored bytes are no manifest, so success shows that the pointer, not the body, decides
    // whether a namespace exists.
    ASSERT_TRUE(manifest::bootstrap(ns, uuid::new_v7()).ok());
    // The pointer exists: already bootstrapped.
    auto again = manifest::bootstrap(ns, uuid::new_v7());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(),
              "precondition failed: namespace 'acme' already bootstrapped: pointer "
              "acme/manifest/pointer/p0000000000000000.json exists");
}

TEST_P(WriterClaim, BootstrapSurvivesAFailedHintWrite) {
    faulty->fail(StoreOp::Put, "current.json");
    auto boot = manifest::bootstrap(ns, uuid::new_v7());
    ASSERT_TRUE(boot.ok()) << boot.error().message();
    EXPECT_FALSE(exists("acme/manifest/current.json"));
    // With no hint to start from, loading has to find version 0 through the pointer objects.
    auto loaded = manifest::load_current(plain);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->pointer.version, 0u);
}

TEST_P(WriterClaim, ClaimRaisesTheEpoch) {
    // Versions 1 to 4 keep epoch 0 and version 5 gets epoch 2, so the claim must land at version 6
    // with epoch 3.
    advance_to(5, 2);
    auto claimed = manifest::claim_writer(ns);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message();
    const auto& [loaded, identity] = claimed.value();
    EXPECT_EQ(loaded.pointer.version, 6u);
    EXPECT_EQ(loaded.pointer.epoch, 3u);
    EXPECT_EQ(loaded.manifest.epoch, 3u);
    EXPECT_EQ(identity.epoch, 3u);
    // The identity has a writer id of its own, different from the one recorded in the claim's
    // manifest.
    EXPECT_NE(identity.writer_id, loaded.manifest.writer_id);
}

TEST_P(WriterClaim, ASecondWriterFencesTheFirst) {
    // This only bootstraps, at epoch 0. The two claims then raise the epoch to 1 and 2, at
    // versions 1 and 2.
    advance_to(0);
    auto first = manifest::claim_writer(ns);
    ASSERT_TRUE(first.ok());
    auto second = manifest::claim_writer(plain);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->second.epoch, 2u);

    const auto& [base, me] = first.value();
    // The first writer builds version 2 on its old base, a slot the second claim has already
    // taken. The commit must report the raised epoch rather than a mere lost race.
    Manifest next = base.manifest;
    next.version += 1;
    auto r = manifest::commit(ns, me, base, next);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "writer fenced: local epoch 1, current epoch 2");
    EXPECT_TRUE(r.error().is<storage_error::Fenced>());
}

TEST_P(WriterClaim, CompleteOrphanIsAdopted) {
    LoadedManifest base = advance_to(5, 1);
    Manifest orphan = orphan_with_segment(base, true);
    store_body(orphan);
    int body_puts = 0;
    // Just the claim's own attempts are counted, because the orphan was stored around the hooks.
    // Its writes for version 7 have another key.
    faulty->before = [&](StoreOp op, const std::string& key) {
        body_puts += op == StoreOp::Put && key.ends_with("v0000000000000006.json");
    };
    auto claimed = manifest::claim_writer(ns);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message();
    EXPECT_EQ(body_puts, 9);  // the ninth lost race triggers the inspection
    auto adopted = manifest_codec::decode_pointer(read(ns.paths.manifest_pointer_path(6)));
    ASSERT_TRUE(adopted.ok());
    // The adopted version keeps the orphan's epoch 1. The claim raises it to 2 in a version of its
    // own, 7, which carries the orphan's segment forward.
    EXPECT_EQ(adopted->epoch, 1u);
    EXPECT_EQ(claimed->first.pointer.version, 7u);
    EXPECT_EQ(claimed->first.manifest.epoch, 2u);
    EXPECT_TRUE(claimed->first.manifest.wal_segments == orphan.wal_segments);
}

TEST_P(WriterClaim, AdoptionSurvivesAFailedHintWrite) {
    LoadedManifest base = advance_to(5, 1);
    Manifest orphan = orphan_with_segment(base, true);
    store_body(orphan);
    // The pointer settles an adoption, so losing the hint must not undo or stop it.
    faulty->fail(StoreOp::Put, "current.json");
    auto claimed = manifest::claim_writer(ns);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message();
    EXPECT_TRUE(exists(ns.paths.manifest_pointer_path(6)));
    EXPECT_EQ(claimed->first.pointer.version, 7u);
    EXPECT_TRUE(claimed->first.manifest.wal_segments == orphan.wal_segments);
}

TEST_P(WriterClaim, IncompleteOrphansAreDeleted) {
    // Each case spoils one thing in an orphan that would otherwise be adopted. With
    // `write_segment` false the manifest still lists the segment but its object is absent.
    struct Case {
        const char* name;
        std::function<void(Manifest&)> damage;
        bool write_segment = true;
        bool seals_segment = false;
    };
    const std::vector<Case> cases = {
        {"missing segment", [](Manifest&) {}, false, true},
        {"no digest", [](Manifest& m) { last_segment(m).xxh3.reset(); }},
        {"wrong digest", [](Manifest& m) { *last_segment(m).xxh3 ^= 1; }},
        {"wrong last lsn", [](Manifest& m) { last_segment(m).last_lsn = 12; }},
        {"foreign path", [](Manifest& m) { last_segment(m).path = "acme/wal/x.wal"; }},
        {"older epoch", [](Manifest& m) { m.epoch = 0; }},
        {"missing table",
         [](Manifest& m) {
             // The orphan's segment is intact here, so the table whose object was never written is
             // the sole ground for rejection.
             SstDescriptor d;
             d.path = "sst/level0/gone.parquet";
             m.ssts.push_back(d);
         }},
    };
    for (const auto& c : cases) {
        // The framework runs SetUp once per test, so without this call a case would start from the
        // objects of the one before.
        SetUp();
        LoadedManifest base = advance_to(5, 1);
        Manifest orphan = orphan_with_segment(base, c.write_segment);
        // The damage has to come before the body is encoded. The segment object is already written
        // and stays as it was.
        c.damage(orphan);
        store_body(orphan);
        auto claimed = manifest::claim_writer(ns);
        ASSERT_TRUE(claimed.ok()) << c.name << ": " << claimed.error().message();
        // Version 6 means the claim took the deleted orphan's slot; after an adoption it would be
        // 7.
        EXPECT_EQ(claimed->first.pointer.version, 6u) << c.name;
        EXPECT_EQ(claimed->first.manifest.epoch, 2u) << c.name;
        EXPECT_TRUE(claimed->first.manifest.wal_segments.empty()) << c.name;
        if (c.seals_segment) {
            // The missing segment's key is taken by an empty segment for good.
            EXPECT_EQ(read(ns.paths.wal_segment_path(1)), *WalFrame::encode({})) << c.name;
        }
    }
}

TEST_P(WriterClaim, EmptySegmentMakesTheOrphanIncomplete) {
    LoadedManifest base = advance_to(2, 1);
    // The object exists and the body lists it with no records, yet that must not count as
    // complete: an empty segment is also what the inspection itself leaves at the key of a missing
    // one.
    WalSegment empty{1, {}};
    ASSERT_TRUE(wal::write_segment(plain, empty).ok());
    Manifest orphan =
        manifest::after_segment(ns.paths, base.manifest, uuid::new_v7(), base.manifest.label_dict,
                                {}, 1, 0);
    store_body(orphan);
    auto claimed = manifest::claim_writer(ns);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message();
    EXPECT_TRUE(claimed->first.manifest.wal_segments.empty());
}

TEST_P(WriterClaim, TablesAndPropertyPagesMustBePresent) {
    // A node table the orphan adds, with property pages that belong to it.
    auto make = [](const std::string& path) {
        SstDescriptor d;
        d.id = uuid::new_v7();
        d.kind = SstKind::Nodes;
        d.path = path;
        d.row_count = 4;
        NodePropertyPagesDescriptor pp;
        // The ids and the node count have to agree with the table, here 4 for 4 rows. Several
        // cases below break one of these links.
        pp.id = d.id;
        pp.parent_sst_id = d.id;
        pp.node_count = 4;
        pp.size_bytes = 300;
        pp.path = path + ".pages";
        NodeLocatorDescriptor loc;
        loc.property_pages = pp;
        d.node_locator = loc;
        return d;
    };
    // `stored_pages` is the real object size, set apart from the size in the descriptor so that
    // the two can disagree; 0 stores no pages object.
    struct Case {
        const char* name;
        std::function<void(SstDescriptor&)> change;  // applied to the added table
        uint64_t stored_pages = 300;                  // bytes stored for the pages object
        bool table_stored = true;
        bool adopted = false;
    };
    // The first three must be adopted. Empty path parts are dropped, so "/sst//level0/t1.parquet"
    // still names the table stored under "acme/sst/level0/t1.parquet". In the case with 271 bytes
    // the recorded and stored sizes agree, which leaves the lower bound as the one reason to
    // reject.
    const std::vector<Case> cases = {
        {"intact", [](SstDescriptor&) {}, 300, true, true},
        {"no property pages", [](SstDescriptor& d) { d.node_locator->property_pages.reset(); }, 0,
         true, true},
        {"path with empty parts", [](SstDescriptor& d) { d.path = "/sst//level0/t1.parquet"; }, 300,
         true, true},
        {"table missing", [](SstDescriptor&) {}, 300, false},
        {"pages size differs", [](SstDescriptor&) {}, 299},
        {"pages missing", [](SstDescriptor&) {}, 0},
        {"below the smallest pages object",
         [](SstDescriptor& d) { d.node_locator->property_pages->size_bytes = 271; }, 271},
        {"not a node table", [](SstDescriptor& d) { d.kind = SstKind::EdgesFwd; }},
        {"pages of another id", [](SstDescriptor& d) { d.node_locator->property_pages->id = uuid::new_v7(); }},
        {"pages of another table",
         [](SstDescriptor& d) { d.node_locator->property_pages->parent_sst_id = uuid::new_v7(); }},
        {"node count differs", [](SstDescriptor& d) { d.node_locator->property_pages->node_count = 5; }},
    };
    for (const auto& c : cases) {
        SetUp();
        LoadedManifest base = advance_to(3, 1);
        Manifest orphan = base.manifest;
        orphan.version = 4;
        orphan.writer_id = uuid::new_v7();
        SstDescriptor table = make("sst/level0/t1.parquet");
        c.change(table);
        orphan.ssts.push_back(table);
        // The keys are fixed, whatever path the case put into the descriptor.
        if (c.table_stored) write("acme/sst/level0/t1.parquet", "table");
        if (c.stored_pages > 0) {
            write("acme/sst/level0/t1.parquet.pages", std::string(c.stored_pages, 'p'));
        }
        store_body(orphan);
        auto claimed = manifest::claim_writer(ns);
        ASSERT_TRUE(claimed.ok()) << c.name << ": " << claimed.error().message();
        EXPECT_EQ(claimed->first.manifest.ssts.size(), c.adopted ? 1u : 0u) << c.name;
        // An adopted orphan holds version 4 and pushes the claim to 5.
        EXPECT_EQ(claimed->first.pointer.version, c.adopted ? 5u : 4u) << c.name;
        // Rejected, the orphan's body is deleted and the claim's own takes version 4.
        auto at4 = manifest_codec::decode_manifest(read(ns.paths.manifest_body_path(4)));
        ASSERT_TRUE(at4.ok()) << c.name;
        EXPECT_EQ(at4->writer_id == orphan.writer_id, c.adopted) << c.name;
    }
}

TEST_P(WriterClaim, WhatTheCurrentManifestListsIsNotCheckedAgain) {
    // The current manifest lists a table and a segment whose objects are gone; an orphan that
    // only carries them forward (plus a complete segment of its own) is still adopted.
    LoadedManifest base = advance_to(2, 1);
    Manifest listed = successor(base);
    SstDescriptor gone;
    gone.id = uuid::new_v7();
    gone.path = "sst/level1/gone.parquet";
    NodePropertyPagesDescriptor pages;
    pages.path = "sst/level1/gone.pages";  // and not even well-formed
    gone.node_locator = NodeLocatorDescriptor{};
    gone.node_locator->property_pages = pages;
    listed.ssts.push_back(gone);
    listed.wal_segments.push_back(WalSegmentDescriptor{1, ns.paths.wal_segment_path(1), 9, 1});
    // The commit goes through although the listed objects don't exist, which is how the test
    // reaches this state without deleting anything.
    auto cur = manifest::commit(plain, WriterIdentity{uuid::new_v7(), 1}, base, listed);
    ASSERT_TRUE(cur.ok()) << cur.error().message();

    Manifest orphan = orphan_with_segment(cur.value(), true);
    ASSERT_EQ(orphan.wal_segments.back().seq, 2u);
    store_body(orphan);
    auto claimed = manifest::claim_writer(ns);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message();
    // The commit above made version 3 and the orphan is 4, so the claim takes 5.
    EXPECT_EQ(claimed->first.pointer.version, 5u);
    EXPECT_TRUE(claimed->first.manifest.wal_segments == orphan.wal_segments);
    EXPECT_FALSE(exists(ns.paths.wal_segment_path(1)));  // nothing sealed for a listed segment
}

TEST_P(WriterClaim, ASegmentThatAppearsWhileSealingIsJudgedAsFound) {
    // The crashed writer's segment lands just before the empty one would take its key.
    for (bool intact : {true, false}) {
        SetUp();
        LoadedManifest base = advance_to(2, 1);
        // These are the records the helper puts into its own segment, so their encoding fits the
        // digest in the orphan's body.
        WalSegment seg{1, {WalRecord::owned(10, "x"), WalRecord::owned(11, "y")}};
        Manifest orphan = orphan_with_segment(base, false);
        store_body(orphan);
        const std::string key = ns.paths.wal_segment_path(1);
        // The first write to the segment's key through the faulty store is the claim trying to
        // seal it. `fired` limits the rival to that one moment.
        faulty->before = [&, fired = false](StoreOp op, const std::string& k) mutable {
            if (fired || op != StoreOp::Put || k != key) return;
            fired = true;
            write(key, intact ? *WalFrame::encode(seg.records) : std::string("late and torn"));
        };
        auto claimed = manifest::claim_writer(ns);
        ASSERT_TRUE(claimed.ok()) << intact << ": " << claimed.error().message();
        // An intact segment lets orphan 3 be adopted, so the claim gets 4. A torn one costs the
        // orphan its slot, and the claim takes 3.
        EXPECT_EQ(claimed->first.pointer.version, intact ? 4u : 3u) << intact;
        EXPECT_EQ(claimed->first.manifest.wal_segments.size(), intact ? 1u : 0u) << intact;
        EXPECT_NE(read(key), *WalFrame::encode({})) << intact;  // never overwritten
    }
}

TEST_P(WriterClaim, AnOrphanPublishedDuringTheInspectionIsLeftAlone) {
    LoadedManifest base = advance_to(5, 1);
    Manifest orphan = orphan_with_segment(base, false);  // incomplete: would be deleted
    store_body(orphan);
    const std::string pointer6 = ns.paths.manifest_pointer_path(6);
    // Its writer publishes it right before the inspection looks for its pointer.
    faulty->before = [&, body_puts = 0](StoreOp op, const std::string& k) mutable {
        if (op == StoreOp::Put && k == ns.paths.manifest_body_path(6)) ++body_puts;
        if (op == StoreOp::Head && k == pointer6 && body_puts == 9 && !exists(pointer6)) {
            write(pointer6, manifest_codec::encode_pointer(
                                ManifestPointer{6, 1, ns.paths.manifest_body_path(6), std::nullopt}));
        }
    };
    auto claimed = manifest::claim_writer(ns);
    ASSERT_TRUE(claimed.ok()) << claimed.error().message();
    // The rival's version 6 now counts as committed, so the claim builds on it and its body must
    // remain.
    EXPECT_EQ(claimed->first.pointer.version, 7u);
    EXPECT_TRUE(exists(ns.paths.manifest_body_path(6)));
    EXPECT_FALSE(exists(ns.paths.wal_segment_path(1)));  // not inspected, so nothing sealed
}


TEST_P(WriterClaim, AReappearingOrphanEndsTheClaim) {
    LoadedManifest base = advance_to(5, 1);
    Manifest orphan = orphan_with_segment(base, false);
    orphan.epoch = 0;  // never adoptable
    const std::string bytes = manifest_codec::encode_manifest(orphan).value();
    store_body(orphan);
    int inspections = 0;
    // Returning no error lets the operation go ahead, so the rule serves as a hook. It restores
    // the body just before the claim's write, which therefore finds the key taken again.
    faulty->rule = [&](StoreOp op, const std::string& key) -> std::optional<ObjectStoreError> {
        if (!key.ends_with("v0000000000000006.json")) return std::nullopt;
        // An inspection that rejects the body removes it once, so removals count inspections.
        if (op == StoreOp::Remove) ++inspections;
        // The crashed writer's body is back before our next attempt can take the slot.
        if (op == StoreOp::Put && !exists(key)) write(key, bytes);
        return std::nullopt;
    };
    auto claimed = manifest::claim_writer(ns);
    ASSERT_FALSE(claimed.ok());
    EXPECT_EQ(claimed.error().message(),
              "orphan manifest body blocks claim: a body exists at version 6 but the pointer "
              "never advanced to it");
    // The claim gives up after four deletions instead of fighting for the slot forever.
    EXPECT_EQ(inspections, 4);
}

TEST_P(WriterClaim, InspectionFailuresEndTheClaim) {
    LoadedManifest base = advance_to(2, 1);
    Manifest orphan = orphan_with_segment(base, true);
    orphan.epoch = 0;  // not adoptable: the inspection deletes it
    store_body(orphan);
    // The failed delete must reach the caller as the store's own error, not be retried or reported
    // as a blocked claim.
    faulty->fail(StoreOp::Remove, "v0000000000000003.json");
    auto claimed = manifest::claim_writer(ns);
    ASSERT_FALSE(claimed.ok());
    EXPECT_TRUE(claimed.error().is_store(ObjectStoreError::Kind::Generic))
        << claimed.error().message();
    EXPECT_TRUE(exists(ns.paths.manifest_body_path(3)));
}

// A rival writer commits the next version just before each of our claim's body writes, so
// every attempt loses to a base that moved: the claim stops after its attempts with a clear
// error, or succeeds once the rival pauses within them.
TEST_P(WriterClaim, ClaimAgainstAMovingBaseIsBounded) {
    struct Case {
        const char* name;
        int rival_rounds;
        bool claimed;
    };
    const Case cases[] = {
        {"rival never pauses", 1000, false},
        {"rival pauses after 3 commits", 3, true},
    };
    for (const auto& c : cases) {
        SetUp();
        advance_to(2, 1);
        int rounds = 0;
        faulty->before = [&](StoreOp op, const std::string& key) {
            // The pattern matches manifest bodies but neither pointers nor the hint, so the rival
            // moves once per claim attempt.
            if (op != StoreOp::Put || key.find("/manifest/v") == std::string::npos) return;
            if (rounds == c.rival_rounds) return;
            ++rounds;
            auto cur = manifest::load_current(plain);
            ASSERT_TRUE(cur.ok());
            // The rival keeps the current epoch, so the claim loses on the version alone and isn't
            // fenced.
            ASSERT_TRUE(manifest::commit(plain, WriterIdentity{uuid::new_v7(), cur->manifest.epoch},
                                         *cur, successor(*cur))
                            .ok());
        };
        // The 5 is the number of attempts quoted in the error text.
        const manifest::ClaimRetry retry{5, std::chrono::microseconds(50),
                                         std::chrono::microseconds(200)};
        auto claimed = manifest::claim_writer(ns, retry);
        // The hook refers to locals of this iteration and must not outlive them.
        faulty->before = nullptr;
        EXPECT_EQ(claimed.ok(), c.claimed) << c.name;
        if (c.claimed) {
            EXPECT_EQ(rounds, 3) << c.name;
            // The rival takes versions 3, 4 and 5, and the fourth attempt lands at 6.
            EXPECT_EQ(claimed->first.manifest.version, 6u) << c.name;
            EXPECT_EQ(claimed->first.manifest.epoch, 2u) << c.name;
        } else {
            // The attempts start from bases 2, 3, 4, 5 and 6, which is why the message names 6 as
            // the last base, although the rival has by then committed 7.
            EXPECT_EQ(rounds, 5) << c.name;
            EXPECT_EQ(claimed.error().message(),
                      "precondition failed: writer claim gave up after 5 attempts: the manifest "
                      "kept advancing (last base version 6); another writer is committing, retry "
                      "later")
                << c.name;
        }
        // This removes the case's directories early. The framework's own call at the end then
        // finds an empty list.
        TearDown();
    }
}

// The back end's name becomes part of the test name, so it has to be unique and limited to
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Stores, WriterClaim, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
