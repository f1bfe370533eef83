/*
 * Drives manifest::commit through success, refusal, lost races and store failures on each backend.
 * A commit puts the body of the next version, then the pointer object that publishes it, then the
 * current.json hint, and the pointer is the step that decides. Most tests build a base with
 * advance_to, derive a successor, plant a rival's objects or arm a fault, and compare the exact
 * error text. Tests that go through several scenarios call SetUp again, so that objects from one
 * do not decide the next.
 */
#include "storage/protocol/manifest_commit.h"

#include <gtest/gtest.h>

#include <functional>

#include "storage/protocol/manifest_codec.h"
#include "storage/protocol/manifest_load.h"
#include "storage/protocol/namespace_fixture.h"
#include "storage/protocol/writer_claim.h"

namespace korvel {
namespace {

using testing::NamespaceTest;
using testing::StoreOp;

class ManifestCommit : public NamespaceTest {};

TEST_P(ManifestCommit, AdvancesVersionByVersion) {
    LoadedManifest cur = advance_to(0);
    // The second field is the writer's epoch. A commit whose writer epoch is below the base's is
    // fenced.
    WriterIdentity me{uuid::new_v7(), 0};
    for (uint64_t v = 1; v <= 4; ++v) {
        auto r = manifest::commit(ns, me, cur, successor(cur));
        ASSERT_TRUE(r.ok()) << r.error().message();
        // The result becomes the next base without a reload, so commit has to return everything a
        // further commit needs. The separate load_current below checks that a reader sees the same
        // state.
        cur = r.value();
        EXPECT_EQ(cur.pointer.version, v);
        EXPECT_EQ(cur.pointer.manifest_path, ns.paths.manifest_body_path(v));
        auto loaded = manifest::load_current(plain);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded->pointer.version, v);
        EXPECT_TRUE(loaded->manifest == cur.manifest);
        // Both carry what the store reports for the pointer object itself.
        auto meta = inner->head(ns.paths.manifest_pointer_path(v));
        ASSERT_TRUE(meta.ok());
        EXPECT_EQ(cur.pointer_e_tag, meta->e_tag);
        EXPECT_EQ(loaded->pointer_e_tag, meta->e_tag);
        EXPECT_EQ(loaded->pointer_object_version, meta->version);
        // The hint holds exactly the bytes of the newest pointer.
        EXPECT_EQ(read("acme/manifest/current.json"), read(ns.paths.manifest_pointer_path(v)));
    }
}

TEST_P(ManifestCommit, RefusedBeforeAnyWrite) {
    // With the base at version 5 and epoch 2, a successor must carry version 6 and an epoch of at
    // least 2.
    LoadedManifest base = advance_to(5, 2);
    struct Case {
        const char* name;
        uint64_t writer_epoch;
        uint64_t next_version;
        uint64_t next_epoch;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"skips a version", 2, 7, 2,
         "invariant violation: new manifest version 7 must be 6 (base + 1)"},
        {"repeats the version", 2, 5, 2,
         "invariant violation: new manifest version 5 must be 6 (base + 1)"},
        {"epoch regresses", 2, 6, 1, "invariant violation: new epoch 1 cannot regress below base epoch 2"},
        {"writer is behind", 1, 6, 2, "writer fenced: local epoch 1, current epoch 2"},
        // The fence is checked first, then the version, then the epoch.
        {"behind and skipping", 1, 7, 1, "writer fenced: local epoch 1, current epoch 2"},
        {"skips and regresses", 2, 7, 1,
         "invariant violation: new manifest version 7 must be 6 (base + 1)"},
    };
    // The key set must stay the same across all refusals. A body left behind by a refused commit
    // would occupy its version's slot, and a later commit with a different manifest would lose to
    // it.
    const auto before = keys();
    for (const auto& c : cases) {
        Manifest next = successor(base);
        next.version = c.next_version;
        next.epoch = c.next_epoch;
        auto r = manifest::commit(ns, WriterIdentity{uuid::new_v7(), c.writer_epoch}, base, next);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
    EXPECT_EQ(keys(), before);
}

TEST_P(ManifestCommit, RepeatingACommitWhosePointerWasNeverCreated) {
    LoadedManifest base = advance_to(1);
    Manifest next = successor(base);
    WriterIdentity me{uuid::new_v7(), 0};
    // Failing only the pointer put leaves body 2 stored with no pointer to publish it, as a crash
    // between the two writes would.
    faulty->fail(StoreOp::Put, "p0000000000000002.json");
    ASSERT_FALSE(manifest::commit(ns, me, base, next).ok());
    EXPECT_TRUE(exists(ns.paths.manifest_body_path(2)));
    faulty->rule = nullptr;
    // The retry passes the very same manifest, so the body found in the slot equals ours and the
    // commit can go on to the pointer. A manifest that differed, for instance in writer_id, would
    // be refused as a lost race.
    auto again = manifest::commit(ns, me, base, next);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->pointer.version, 2u);
}

TEST_P(ManifestCommit, LostRacesAreClassified) {
    LoadedManifest base = advance_to(5, 3);
    WriterIdentity me{uuid::new_v7(), 3};

    // Our own commit already published: the slot is taken and the base moved.
    Manifest next = successor(base);
    ASSERT_TRUE(manifest::commit(ns, me, base, next).ok());
    // Repeating a commit that already succeeded is an error, even though the body in the slot is
    // our own. A caller that lost the first answer therefore sees a lost race, expected 5 and
    // found 6.
    auto repeat = manifest::commit(ns, me, base, next);
    ASSERT_FALSE(repeat.ok());
    EXPECT_EQ(repeat.error().message(),
              "manifest commit lost CAS race; expected version 5, found 6");

    // The same repeat of a successor that raised the epoch: the reload shows the writer fenced.
    SetUp();
    base = advance_to(5, 3);
    Manifest raised = successor(base);
    // The successor may carry a higher epoch than its writer: the first commit passes because
    // writer and base are both at 3. Once it is published the current epoch is 4, so the same
    // identity is behind, and being fenced takes precedence over the lost race.
    raised.epoch = 4;
    ASSERT_TRUE(manifest::commit(ns, me, base, raised).ok());
    auto fenced = manifest::commit(ns, me, base, raised);
    ASSERT_FALSE(fenced.ok());
    EXPECT_EQ(fenced.error().message(), "writer fenced: local epoch 3, current epoch 4");
}

TEST_P(ManifestCommit, ATakenBodySlotPassesOnlyForTheSameManifest) {
    struct Case {
        const char* name;
        // What sits at the body key of version 2 before the commit, given our own body text.
        std::function<std::string(const std::string& ours)> stored;
        // Null means the store works normally for that row.
        std::function<void(testing::FaultyStore&)> fault;
        std::string outcome;  // "ok" or the error message
    };
    // These rows have no pointer 2, so "found 2" reflects the occupied body slot and not a
    // published version.
    const std::string lost = "manifest commit lost CAS race; expected version 1, found 2";
    // What counts is whether the stored text decodes to the same manifest, not whether the bytes
    // match. In the second row substr(1) drops the opening brace so that an extra key can be
    // spliced in front. The last two rows differ only in the error kind of the read: NotFound
    // becomes a lost race, while a Generic error is returned as it is.
    const std::vector<Case> cases = {
        {"same bytes", [](const std::string& ours) { return ours; }, nullptr, "ok"},
        // Unknown keys are skipped on reading: the same manifest under another spelling.
        {"same manifest, other text",
         [](const std::string& ours) { return "{\"left_by\":\"an older build\"," + ours.substr(1); },
         nullptr, "ok"},
        {"unreadable", [](const std::string&) { return std::string("{\"version\":"); }, nullptr,
         lost},
        {"another manifest",
         [](const std::string& ours) {
             // Version and epoch stay equal to ours; the changed writer_id alone makes this a
             // different manifest.
             Manifest other = manifest_codec::decode_manifest(ours).value();
             other.writer_id = uuid::new_v7();
             return manifest_codec::encode_manifest(other).value();
         },
         nullptr, lost},
        // The slot reported taken but the body then not found: a conflict all the same.
        {"vanished on reading", [](const std::string& ours) { return ours; },
         [](testing::FaultyStore& f) {
             f.fail(StoreOp::Get, "v0000000000000002.json", ObjectStoreError::Kind::NotFound);
         },
         lost},
        {"unreadable store", [](const std::string& ours) { return ours; },
         [](testing::FaultyStore& f) { f.fail(StoreOp::Get, "v0000000000000002.json"); },
         "object store error: Generic injected error: fault at "
         "acme/manifest/v0000000000000002.json"},
    };
    for (const auto& c : cases) {
        SetUp();
        LoadedManifest base = advance_to(1);
        Manifest next = successor(base);
        // The planted text is derived from the same `next` that is committed below; a second
        // successor could differ from it and spoil the rows that expect "ok". It is stored before
        // the fault is armed.
        write(ns.paths.manifest_body_path(2), c.stored(manifest_codec::encode_manifest(next).value()));
        if (c.fault) c.fault(*faulty);
        auto r = manifest::commit(ns, WriterIdentity{uuid::new_v7(), 0}, base, next);
        if (c.outcome == "ok") {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
            EXPECT_EQ(r->pointer.version, 2u) << c.name;
            EXPECT_TRUE(exists(ns.paths.manifest_pointer_path(2))) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().message(), c.outcome) << c.name;
            // A refused commit must stop before the pointer, since creating it would publish a
            // body that is not ours.
            EXPECT_FALSE(exists(ns.paths.manifest_pointer_path(2))) << c.name;
        }
    }
}

TEST_P(ManifestCommit, ForeignBodyInTheSlot) {
    // The state found after the conflict decides the error. With rival epoch 3 no pointer 6 exists
    // and the current epoch is still 3, so it is a lost race. With rival epoch 4 the pointer is
    // there, the current epoch is above the writer's 3, and the writer is fenced.
    for (uint64_t rival_epoch : {3u, 4u}) {
        SetUp();
        LoadedManifest base = advance_to(5, 3);
        // A different body sits at version 6: a crashed writer's (no pointer), or a rival claim.
        Manifest foreign = successor(base);
        foreign.epoch = rival_epoch;
        write(ns.paths.manifest_body_path(6), manifest_codec::encode_manifest(foreign).value());
        if (rival_epoch == 4) {
            // ...and it was a claim that did publish: its pointer exists.
            write(ns.paths.manifest_pointer_path(6),
                  manifest_codec::encode_pointer(
                      ManifestPointer{6, 4, ns.paths.manifest_body_path(6), std::nullopt}));
        }
        auto r = manifest::commit(ns, WriterIdentity{uuid::new_v7(), 3}, base, successor(base));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(),
                  rival_epoch == 3 ? "manifest commit lost CAS race; expected version 5, found 6"
                                   : "writer fenced: local epoch 3, current epoch 4");
    }
}

TEST_P(ManifestCommit, RivalPublishesBetweenBodyAndPointer) {
    for (bool rival_claims : {false, true}) {
        SetUp();
        LoadedManifest base = advance_to(2, 1);
        // The rival creates pointer 3 right before ours: a plain commit, or a claim.
        faulty->before = [&, fired = false](StoreOp op, const std::string& key) mutable {
            // The hook runs ahead of each forwarded operation, so it waits for our put of pointer
            // 3, by which time our body is stored. Setting `fired` before the writes keeps it to
            // one run, even if those writes came back through this store.
            if (fired || op != StoreOp::Put || !key.ends_with("p0000000000000003.json")) return;
            fired = true;
            Manifest theirs = successor(base);
            theirs.epoch = rival_claims ? 2 : 1;
            write(ns.paths.manifest_pointer_path(3),
                  manifest_codec::encode_pointer(
                      ManifestPointer{3, theirs.epoch, ns.paths.manifest_body_path(3), std::nullopt}));
            // This replaces the body we have just put under the same key, so that a reload finds a
            // body agreeing with the rival's pointer. That pointer is written without a digest.
            write(ns.paths.manifest_body_path(3), manifest_codec::encode_manifest(theirs).value());
        };
        auto r = manifest::commit(ns, WriterIdentity{uuid::new_v7(), 1}, base, successor(base));
        ASSERT_FALSE(r.ok());
        // A claim raises the epoch to 2, above the writer's 1, which fences it; a plain commit
        // stays at epoch 1 and only wins the race for version 3.
        EXPECT_EQ(r.error().message(),
                  rival_claims ? "writer fenced: local epoch 1, current epoch 2"
                               : "manifest commit lost CAS race; expected version 2, found 3");
    }
}

TEST_P(ManifestCommit, AHintFailureAfterThePointerIsNotAFailedCommit) {
    LoadedManifest base = advance_to(1);
    const std::string old_hint = read("acme/manifest/current.json");
    // The suffix matches the hint key only, so the body and pointer puts still go through.
    faulty->fail(StoreOp::Put, "current.json");
    WriterIdentity me{uuid::new_v7(), 0};
    auto r = manifest::commit(ns, me, base, successor(base));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->pointer.version, 2u);
    EXPECT_EQ(read("acme/manifest/current.json"), old_hint);  // stale, and harmless
    auto loaded = manifest::load_current(plain);
    ASSERT_TRUE(loaded.ok());
    // Version 2 is found from the pointer objects although the hint still names version 1.
    EXPECT_EQ(loaded->pointer.version, 2u);

    // The next commit brings the hint up to date.
    faulty->rule = nullptr;
    // Built on the result of the commit whose hint failed, this one publishes version 3, so the
    // hint moves from 1 straight to 3.
    auto next = manifest::commit(ns, me, r.value(), successor(r.value()));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(read("acme/manifest/current.json"), read(ns.paths.manifest_pointer_path(3)));
}

TEST_P(ManifestCommit, OtherStoreFailuresAreReturned) {
    LoadedManifest base = advance_to(1);
    // No SetUp is needed between the passes: the injected fault returns before the put is
    // forwarded, so the first pass stores no body and slot 2 is still free for the second. Each
    // call to fail replaces the previous rule, which lets the body put succeed in the second pass.
    for (const char* suffix : {"v0000000000000002.json", "p0000000000000002.json"}) {
        faulty->fail(StoreOp::Put, suffix);
        auto r = manifest::commit(ns, WriterIdentity{uuid::new_v7(), 0}, base, successor(base));
        ASSERT_FALSE(r.ok()) << suffix;
        // A Generic failure has to stay a store error; reporting it as a lost race would tell the
        // caller that another writer had won.
        EXPECT_TRUE(r.error().is_store(ObjectStoreError::Kind::Generic)) << r.error().message();
    }
}

// Each TEST_P above runs once for every backend that testing::backends() returns, and the
// backend's name becomes part of the test name.
INSTANTIATE_TEST_SUITE_P(Stores, ManifestCommit, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
