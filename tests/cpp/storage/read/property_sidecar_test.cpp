// Whole-object side-car decoding and the checks made before a side-car is read.
#include <gtest/gtest.h>

#include "storage/read/property_read_fixture.h"

namespace korvel::testing {
namespace {

// Shifts out the low byte first, so the result is little-endian whatever the host's byte order: 1
// becomes 01 followed by seven zero bytes.
std::string u64le(uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return out;
}

// Raw id bytes with no length prefix, as both decoders expect them in a body.
std::string id_bytes(uint64_t n) { return std::string(node_n(n).as_bytes()); }

// Bodies are built by hand, so each row controls one part of the layout. An equality body is an
// entry count, then per entry a length-prefixed key, a posting count and that many ids. A unique
// body has a single owner id in place of the posting count and list.
TEST(WholeObjectSidecarTest, DecodesAndRefusesDamagedBodies) {
    struct Case {
        const char* name;
        std::string bytes;
        bool unique;
        std::optional<size_t> entries;  // none: the decode fails
    };
    // A complete encoded key of 9 bytes: the length 1 in eight bytes, then the letter.
    const std::string key = u64le(1) + "k";
    // Order matters: the check after the loop picks the repeated-key row by its index, 4, so a row
    // inserted above it would shift that check onto another body.
    const Case cases[] = {
        {"empty side-car of 8 bytes", u64le(0), false, 0},
        {"7 bytes", std::string(7, '\0'), false, std::nullopt},
        {"one equality entry", u64le(1) + key + u64le(2) + id_bytes(1) + id_bytes(2), false, 1},
        {"trailing bytes ignored", u64le(1) + key + u64le(1) + id_bytes(1) + "junk", false, 1},
        {"a key met twice keeps the later", u64le(2) + key + u64le(1) + id_bytes(1) + key + u64le(1) + id_bytes(3), false, 1},
        {"huge posting count, short body", u64le(1) + key + u64le(uint64_t{1} << 40) + id_bytes(1), false, std::nullopt},
        {"huge entry count, short body", u64le(UINT64_MAX) + key + u64le(0), false, std::nullopt},
        {"key length beyond the body", u64le(1) + u64le(1000) + "k", false, std::nullopt},
        {"key not UTF-8", u64le(1) + u64le(1) + "\xff" + u64le(0), false, std::nullopt},
        {"one unique entry", u64le(1) + key + id_bytes(7), true, 1},
        {"unique owner cut short", u64le(1) + key + id_bytes(7).substr(0, 15), true, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.unique) {
            auto got = property_sidecar::decode_unique(c.bytes);
            // Once this holds, a successful decode implies that entries has a value, which makes
            // the dereference below valid.
            ASSERT_EQ(got.ok(), c.entries.has_value()) << c.name;
            if (got.ok()) {
                EXPECT_EQ(got->entries.size(), *c.entries) << c.name;
            } else {
                EXPECT_TRUE(got.error().message().find("unique-index bincode decode: ") != std::string::npos) << c.name;
            }
            continue;
        }
        auto got = property_sidecar::decode_equality(c.bytes);
        ASSERT_EQ(got.ok(), c.entries.has_value()) << c.name;
        if (got.ok()) {
            EXPECT_EQ(got->entries.size(), *c.entries) << c.name;
        } else {
            EXPECT_TRUE(got.error().is<storage_error::Invariant>()) << c.name;
            EXPECT_TRUE(got.error().message().find("equality-index bincode decode: ") != std::string::npos)
                << c.name << ": " << got.error().message();
        }
    }
    // The table compares only entry counts, and one entry would also fit a decoder that kept the
    // first list or merged both. Here the surviving list must be id 3 alone, without id 1.
    auto twice = property_sidecar::decode_equality(cases[4].bytes);
    ASSERT_TRUE(twice.ok());
    EXPECT_EQ(twice->entries.at("k"), std::vector<NodeId>{node_n(3)});
}

using SidecarProbeTest = PropertyReadTest;

TEST_P(SidecarProbeTest, ProbesAndTheirChecks) {
    auto s = open_session();
    ASSERT_TRUE(s);
    upsert(*s, 1, {"A"}, {{"name", Value::str("a")}});
    upsert(*s, 2, {"A"}, {{"name", Value::str("a")}});
    upsert(*s, 3, {"A"}, {{"name", Value::str("b")}});
    ASSERT_TRUE(s->commit_batch().ok());
    ASSERT_TRUE(flush(*s).ok());
    const SstDescriptor* table = nullptr;
    for (const auto& d : s->manifest_state().manifest.ssts) {
        // The pointer aims into the session's manifest state, so it holds only while that state
        // stays in place; nothing is flushed after this.
        if (complete_equality_sidecar(d, "name") != nullptr) table = &d;
    }
    ASSERT_NE(table, nullptr);
    const EqualityIndexDescriptor& e = *complete_equality_sidecar(*table, "name");
    Snapshot snap = s->snapshot();
    const std::string location = snap.location_of(e.path);
    // Both lambdas capture snap by reference, so assigning a new snapshot later redirects them
    // without redefining them.
    auto probe = [&](const std::vector<std::string>& keys) { return snap.equality_index_lookup(e, keys); };
    // The same answer as (key position, id) pairs, after a pair already there, which a failed
    // probe leaves alone.
    using Hits = std::pmr::vector<std::pair<size_t, NodeId>>;
    // Position 7 lies outside every key list probed here, so this pair cannot be mistaken for a
    // hit.
    const std::pair<size_t, NodeId> before{7, node_n(9)};
    auto hits = [&](const std::vector<std::string>& keys) -> StorageResult<Hits> {
        Hits out{before};
        auto got = snap.equality_index_hits(e, keys, out);
        if (!got) {
            EXPECT_EQ(out, Hits{before});
            return err(std::move(got).error());
        }
        return out;
    };
    // Positions index the requested keys: "a" at 0 gives nodes 1 and 2, "b" at 1 gives node 3, and
    // "zz" at 2 adds nothing. The vector comparison also fixes the order.
    const Hits a_b_zz{before, {0, node_n(1)}, {0, node_n(2)}, {1, node_n(3)}};
    auto streamed = hits({"a", "b", "zz"});
    ASSERT_TRUE(streamed.ok()) << streamed.error().message();
    EXPECT_EQ(*streamed, a_b_zz);

    auto got = probe({"a", "zz", "a"});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->size(), 1u);  // absent keys are absent, a repeated key once
    EXPECT_EQ(got->at("a"), (std::vector<NodeId>{node_n(1), node_n(2)}));
    auto none = probe({});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // Without the companion the whole object answers, the same way. A snapshot keeps the
    // sources it opened, so the next one is the first to miss the companion.
    delete_companions();
    snap = s->snapshot();
    auto whole = probe({"a", "b"});
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    EXPECT_EQ(whole->at("b"), std::vector<NodeId>{node_n(3)});
    auto whole_hits = hits({"a", "b", "zz"});
    ASSERT_TRUE(whole_hits.ok()) << whole_hits.error().message();
    EXPECT_EQ(*whole_hits, a_b_zz);

    // A whole object whose size differs from the manifest's is refused at HEAD.
    if (e.format == SidecarFormat::PagedV1) return;
    // Detached before the object is rewritten, so the size check cannot lean on this cache.
    snap.set_sst_cache(nullptr);
    // One extra byte leaves the manifest's size stale. The equality decoder ignores trailing
    // bytes, so decoding alone would not reveal the change.
    write(std::string("acme/") + e.path, read(std::string("acme/") + e.path) + "x");
    auto head = snap.head_sidecar(location, e.size_bytes);
    ASSERT_FALSE(head.ok());
    // A size mismatch is reported as Corrupted, whereas a body that fails equality decoding is an
    // Invariant error.
    EXPECT_TRUE(head.error().is<storage_error::Corrupted>());
    EXPECT_NE(head.error().message().find("sidecar object size " + std::to_string(e.size_bytes + 1) +
                                          " differs from manifest size " + std::to_string(e.size_bytes)),
              std::string::npos)
        << head.error().message();
}

// Runs the probe test once per backend; the printed parameter becomes the test name's suffix, so
// it must be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Stores, SidecarProbeTest, ::testing::ValuesIn(testing::backends()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel::testing
