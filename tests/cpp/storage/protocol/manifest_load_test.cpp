#include "storage/protocol/manifest_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/blake3.h"
#include "storage/protocol/manifest_codec.h"
#include "storage/protocol/namespace_fixture.h"

namespace korvel {
namespace {

using testing::NamespaceTest;
using testing::StoreOp;

class ManifestLoad : public NamespaceTest {
protected:
    std::string body_key(uint64_t v) { return ns.paths.manifest_body_path(v); }

    // Stores a body of version `v` and a pointer to it under the given pointer file name.
    void publish(uint64_t v, const std::string& pointer_name = "") {
        Manifest m;
        m.version = v;
        m.epoch = 1;
        write(body_key(v), manifest_codec::encode_manifest(m).value());
        std::string name = pointer_name.empty() ? "p" + paths::hex16(v) + ".json" : pointer_name;
        write("acme/manifest/pointer/" + name,
              manifest_codec::encode_pointer(ManifestPointer{v, 1, body_key(v), std::nullopt}));
    }
    uint64_t loaded_version() {
        auto loaded = manifest::load_current(ns);
        EXPECT_TRUE(loaded.ok()) << loaded.error().message();
        return loaded.ok() ? loaded->pointer.version : UINT64_MAX;
    }
};

TEST_P(ManifestLoad, NewestListedPointerWins) {
    publish(3);
    publish(7);
    write("acme/manifest/pointer/junk.txt", "junk");
    for (const char* ignored : {"p.json", "p+.json", "p-1.json", "pxyz.json",
                                "p10000000000000000.json", "q0000000000000009.json"}) {
        write(std::string("acme/manifest/pointer/") + ignored, "not a pointer");
    }
    EXPECT_EQ(loaded_version(), 7u);
}

TEST_P(ManifestLoad, PointerNamesWithLeadingZerosOrPlus) {
    for (const char* spelled : {"p00000000000000000000000A.json", "p+a.json"}) {
        SetUp();
        publish(9);
        publish(10);
        write(std::string("acme/manifest/pointer/") + spelled, "listed under another spelling");
        // Only the other spelling is listed; it still names version 10.
        faulty->list_filter = [](const ObjectMeta& m) {
            return !m.location.ends_with("p000000000000000a.json") &&
                   !m.location.ends_with("p0000000000000009.json");
        };
        EXPECT_EQ(loaded_version(), 10u) << spelled;
    }
}

TEST_P(ManifestLoad, ProbingCatchesUpWithALaggingListing) {
    for (uint64_t v : {3, 4, 5}) publish(v);
    faulty->list_filter = [](const ObjectMeta& m) { return m.location.ends_with("3.json"); };
    int heads = 0;
    faulty->before = [&](StoreOp op, const std::string&) { heads += op == StoreOp::Head; };
    auto loaded = manifest::load_current(ns);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->pointer.version, 5u);
    EXPECT_EQ(loaded->manifest.version, 5u);
    EXPECT_EQ(heads, 3);  // two probes that find a pointer, one that does not
}

TEST_P(ManifestLoad, WithoutAListingPointerZeroOrTheHintStartsTheProbe) {
    faulty->list_filter = [](const ObjectMeta&) { return false; };
    for (uint64_t v : {0, 1, 2}) publish(v);
    EXPECT_EQ(loaded_version(), 2u);

    // No pointer 0: the hint's version is the start when its pointer exists.
    SetUp();
    faulty->list_filter = [](const ObjectMeta&) { return false; };
    for (uint64_t v : {4, 5, 6}) publish(v);
    write("acme/manifest/current.json",
          manifest_codec::encode_pointer(ManifestPointer{4, 1, body_key(4), std::nullopt}));
    EXPECT_EQ(loaded_version(), 6u);

    // A hint whose pointer object is missing is used as it stands, without probing.
    SetUp();
    faulty->list_filter = [](const ObjectMeta&) { return false; };
    publish(6);
    Manifest m;
    m.version = 9;
    write(body_key(9), manifest_codec::encode_manifest(m).value());
    write("acme/manifest/current.json",
          manifest_codec::encode_pointer(ManifestPointer{9, 0, body_key(9), std::nullopt}));
    EXPECT_EQ(loaded_version(), 9u);
}

TEST_P(ManifestLoad, EmptyNamespaceIsNotFound) {
    auto loaded = manifest::load_current(ns);
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().is_store(ObjectStoreError::Kind::NotFound))
        << loaded.error().message();

    // When pointer 0 could not be checked, the namespace is not known to be new.
    faulty->fail(StoreOp::Head, "p0000000000000000.json");
    auto unknown = manifest::load_current(ns);
    ASSERT_FALSE(unknown.ok());
    EXPECT_TRUE(unknown.error().is_store(ObjectStoreError::Kind::Generic))
        << unknown.error().message();
}

TEST_P(ManifestLoad, DamagedNamespacesAreCorruptedNeverNew) {
    // Body version disagrees with its pointer.
    Manifest m;
    m.version = 6;
    write(body_key(7), manifest_codec::encode_manifest(m).value());
    write("acme/manifest/pointer/p0000000000000007.json",
          manifest_codec::encode_pointer(ManifestPointer{7, 0, body_key(7), std::nullopt}));
    auto loaded = manifest::load_current(ns);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(),
              "corrupted artefact at acme/manifest/v0000000000000007.json: manifest version 6 "
              "does not match pointer version 7");

    // A pointer whose body is gone must not read as a namespace to bootstrap.
    for (const char* via : {"listed pointer", "hint only"}) {
        SetUp();
        std::string pointer = manifest_codec::encode_pointer(ManifestPointer{0, 0, body_key(0), std::nullopt});
        if (std::string(via) == "listed pointer") {
            write("acme/manifest/pointer/p0000000000000000.json", pointer);
        } else {
            write("acme/manifest/current.json", pointer);
        }
        auto missing = manifest::load_current(ns);
        ASSERT_FALSE(missing.ok()) << via;
        auto* c = missing.error().get_if<storage_error::Corrupted>();
        ASSERT_NE(c, nullptr) << via << ": " << missing.error().message();
        EXPECT_EQ(c->path, "acme/manifest/v0000000000000000.json");
    }

    // A pointer listed only under another spelling of its version: the canonical object that
    // is then read is missing, and that too must not read as a new namespace.
    SetUp();
    write("acme/manifest/pointer/p3.json",
          manifest_codec::encode_pointer(ManifestPointer{3, 0, body_key(3), std::nullopt}));
    auto unread = manifest::load_current(ns);
    ASSERT_FALSE(unread.ok());
    auto* c = unread.error().get_if<storage_error::Corrupted>();
    ASSERT_NE(c, nullptr) << unread.error().message();
    EXPECT_EQ(c->path, "acme/manifest/pointer/p0000000000000003.json");
}

// A damaged pointer sends the load to a body that fails to agree with it; the error names the
// pointer when the pointer disagrees with its own key, with its own version's body key, or with
// the hint's intact copy, and the body when the body is what changed.
TEST_P(ManifestLoad, DamageIsBlamedOnThePointerOrTheBody) {
    const std::string pointer_key = "acme/manifest/pointer/p0000000000000006.json";
    struct Case {
        const char* name;
        std::function<void(ManifestPointer&)> damage_pointer;
        bool damage_body;
        bool pointer_blamed;
    } cases[] = {
        {"body path names another version", [&](ManifestPointer& p) { p.manifest_path = body_key(5); }, false, true},
        {"body path names nothing", [](ManifestPointer& p) { p.manifest_path += "x"; }, false, true},
        {"version", [](ManifestPointer& p) { p.version = 7; }, false, true},
        {"digest", [](ManifestPointer& p) { (*p.body_blake3)[3] = (*p.body_blake3)[3] == '0' ? '1' : '0'; }, false,
         true},
        {"body bytes", nullptr, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        advance_to(6);
        ASSERT_EQ(loaded_version(), 6u);
        if (c.damage_pointer) {
            auto pointer = manifest_codec::decode_pointer(read(pointer_key));
            ASSERT_TRUE(pointer.ok() && pointer->body_blake3);
            c.damage_pointer(*pointer);
            write(pointer_key, manifest_codec::encode_pointer(*pointer));
        }
        if (c.damage_body) write(body_key(6), read(body_key(6)) + " ");
        for (auto load : {&manifest::load_current, &manifest::load_for_open}) {
            auto loaded = load(ns);
            ASSERT_FALSE(loaded.ok());
            auto* corrupted = loaded.error().get_if<storage_error::Corrupted>();
            ASSERT_NE(corrupted, nullptr) << loaded.error().message();
            EXPECT_EQ(corrupted->path, c.pointer_blamed ? pointer_key : body_key(6)) << loaded.error().message();
        }
    }
}

TEST_P(ManifestLoad, FailuresOfTheStoreAndOfTheText) {
    publish(2);
    faulty->fail(StoreOp::List, "acme/manifest/pointer");
    auto listed = manifest::load_current(ns);
    ASSERT_FALSE(listed.ok());
    EXPECT_TRUE(listed.error().is_store(ObjectStoreError::Kind::Generic));

    faulty->fail(StoreOp::Head, "p0000000000000003.json");
    auto probed = manifest::load_current(ns);
    ASSERT_FALSE(probed.ok());
    EXPECT_TRUE(probed.error().is_store(ObjectStoreError::Kind::Generic));

    faulty->rule = nullptr;
    write("acme/manifest/pointer/p0000000000000002.json", "{\"version\":2}");
    auto bad = manifest::load_current(ns);
    ASSERT_FALSE(bad.ok());
    // Named by its key, like every damaged object.
    EXPECT_EQ(bad.error().message(),
              "corrupted artefact at acme/manifest/pointer/p0000000000000002.json: manifest pointer "
              "is unreadable: json error: missing field `epoch` at line 1 column 13");
}

// An open's load, which reads the hinted body beside the listing, ends as load_current does
// whatever the hint holds; the hinted body is not read a second time when the hint is current.
TEST_P(ManifestLoad, TheOpensLoadEndsAsTheLoadWhateverTheHint) {
    auto digested = [&](uint64_t v) {
        Manifest m;
        m.version = v;
        m.epoch = 1;
        std::string body = manifest_codec::encode_manifest(m).value();
        write(body_key(v), body);
        std::string pointer = manifest_codec::encode_pointer(
            ManifestPointer{v, 1, body_key(v), blake3::to_hex(blake3::hash(body))});
        write("acme/manifest/pointer/p" + paths::hex16(v) + ".json", pointer);
        return pointer;
    };
    const std::string hint_key = ns.paths.current_pointer_path();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool hinted = false;  // the current body is read once, beside the listing
    };
    const Case cases[] = {
        {"current hint", [&] { write(hint_key, digested(5)); }, true},
        {"stale hint",
         [&] {
             write(hint_key, digested(4));
             digested(5);
         }},
        {"no hint", [&] { digested(5); }},
        {"unreadable hint",
         [&] {
             digested(5);
             write(hint_key, "{");
         }},
        {"hint without a digest",
         [&] {
             digested(5);
             write(hint_key,
                   manifest_codec::encode_pointer(ManifestPointer{5, 1, body_key(5), std::nullopt}));
         }},
        {"current hint, damaged body",
         [&] {
             write(hint_key, digested(5));
             write(body_key(5), read(body_key(5)) + " ");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange();
        auto want = manifest::load_current(ns);
        // With a current hint a second read of the body fails: the open's load needs one.
        std::atomic<int> body_gets{0};
        faulty->rule = [&](StoreOp op, const std::string& key) -> std::optional<ObjectStoreError> {
            if (!c.hinted || op != StoreOp::Get || key != body_key(5) || ++body_gets < 2) {
                return std::nullopt;
            }
            return ObjectStoreError{ObjectStoreError::Kind::Generic, "read twice: " + key};
        };
        auto got = manifest::load_for_open(ns);
        faulty->rule = nullptr;
        ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want : got).error().message();
        if (!want.ok()) {
            EXPECT_EQ(got.error().message(), want.error().message());
            continue;
        }
        EXPECT_EQ(got->pointer.version, 5u);
        EXPECT_EQ(got->pointer, want->pointer);
        EXPECT_EQ(got->manifest, want->manifest);
        EXPECT_EQ(got->pointer_e_tag, want->pointer_e_tag);
    }
}

TEST_P(ManifestLoad, AnEndlessProbeIsStale) {
    // At 2^64-1 every probe finds the same pointer object again.
    publish(UINT64_MAX);
    auto loaded = manifest::load_current(ns);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(), "manifest pointer resolution is temporarily stale; retry");
}

INSTANTIATE_TEST_SUITE_P(Stores, ManifestLoad, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel
