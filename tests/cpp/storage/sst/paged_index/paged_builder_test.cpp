/*
 * Builds paged indexes of several kinds through PagedIndexBuilder and NodeLocatorBuilder and
 * checks the resulting bytes, mostly for the in-memory and the spooled variant alike. Entries are
 * pushed in ascending key order, a finish call consumes the builder and returns parts, and the
 * parts are read back whole or uploaded. An index is a 64-byte header followed by 4096-byte pages,
 * leaves first and the root last, with the value region after them. Kinds are either inline, with
 * values stored in the leaf, or external, and the push call has to match the kind. The node
 * locator tests put two such indexes in one object and look keys up in both.
 */
#include "storage/sst/paged_index/paged_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "paged_test_util.h"
#include "storage/flush/check_counter.h"
#include "storage/sst/paged_index/node_locator.h"
#include "storage/sst/paged_index/paged_lookup.h"

namespace korvel {
namespace {

using namespace paged_test;
using paged_index::kPageSize;

// A base other than 0 reads an index that starts inside a larger object. If decoding fails, the
// failure is recorded and a default header returned, so the caller goes on to compare default
// fields.
PagedIndexHeader header_of(const std::string& bytes, PagedIndexKind kind, uint64_t base = 0) {
    auto h = PagedIndexHeader::decode(std::string_view(bytes).substr(base), kind);
    EXPECT_TRUE(h.ok()) << h.error().message();
    return h.ok() ? *h : PagedIndexHeader{};
}

// Page ids count from the end of the 64-byte header, so page 2 of an index at base 0 starts at 64
// + 2 * 4096 = 8256.
std::string page_at(const std::string& bytes, uint32_t id, uint64_t base = 0) {
    return bytes.substr(base + 64 + kPageSize * id, kPageSize);
}

TEST(PagedBuilderTest, EmptyIndexIsOneEmptyLeaf) {
    for (bool spooled : {false, true}) {
        std::string bytes = build(PagedIndexKind::Equality, {}, spooled);
        // The 64-byte header and one 4096-byte leaf make 4160. With no values to store, the value
        // region offset equals the object size.
        ASSERT_EQ(bytes.size(), 4160u);
        PagedIndexHeader h = header_of(bytes, PagedIndexKind::Equality);
        EXPECT_EQ(h.root_page, 0u);
        EXPECT_EQ(h.page_count, 1u);
        EXPECT_EQ(h.leaf_count, 1u);
        EXPECT_EQ(h.entry_count, 0u);
        EXPECT_EQ(h.value_region_offset, 4160u);
        std::string leaf = page_at(bytes, 0);
        EXPECT_TRUE(paged_index::verify_page(leaf, true).ok());
        // Bytes 8 to 11 of a leaf hold the id of the next leaf. A lone leaf has none, and kNoPage
        // marks the end of the chain.
        EXPECT_EQ(*paged_index::read_u32_at(leaf, 8), paged_index::kNoPage);
    }
}

// 145 locator entries fill one leaf; the 146th opens a second, and an internal root follows.
TEST(PagedBuilderTest, LocatorLeavesHold145EntriesAndTheRootFollowsThem) {
    // A locator entry takes 28 bytes: 4 of overhead, a 16-byte key and an 8-byte value. 145 of
    // them use 4060 of the 4080 body bytes, and one more would need 4088.
    for (uint64_t n : {145u, 146u}) {
        std::map<std::string, std::string> entries;
        for (uint64_t i = 0; i < n; ++i) entries[node_key(i)] = std::string(8, char(i));
        for (bool spooled : {false, true}) {
            std::string bytes = build(PagedIndexKind::NodeLocator, entries, spooled);
            PagedIndexHeader h = header_of(bytes, PagedIndexKind::NodeLocator);
            if (n == 145) {
                // A single leaf serves as its own root, so no internal page is written.
                EXPECT_EQ(h.page_count, 1u);
                EXPECT_EQ(h.root_page, 0u);
                continue;
            }
            EXPECT_EQ(h.page_count, 3u);
            EXPECT_EQ(h.leaf_count, 2u);
            EXPECT_EQ(h.root_page, 2u);
            EXPECT_EQ(bytes.size(), 64 + 3 * kPageSize);
            for (uint32_t id = 0; id < 3; ++id) EXPECT_TRUE(paged_index::verify_page(page_at(bytes, id), true).ok());
            EXPECT_EQ(*paged_index::read_u32_at(page_at(bytes, 0), 8), 1u);
            EXPECT_EQ(*paged_index::read_u32_at(page_at(bytes, 1), 8), paged_index::kNoPage);
            const std::string root_page = page_at(bytes, 2);  // the decoded views point into it
            auto root = paged_index::decode_internal(root_page);
            ASSERT_TRUE(root.ok());
            ASSERT_EQ(root->size(), 2u);
            // A separator is the last key of the leaf it points to. Keys 0 to 144 fill the first
            // leaf and key 145 sits alone in the second.
            EXPECT_EQ((*root)[0].separator, node_key(144));
            EXPECT_EQ((*root)[0].child, 0u);
            EXPECT_EQ((*root)[1].separator, node_key(145));
            EXPECT_EQ((*root)[1].child, 1u);
        }
    }
}

TEST(PagedBuilderTest, KeysMustStrictlyAscend) {
    const std::string asc = invariant("paged-index input keys must be strictly ascending");
    // Beside equal keys, the cases cover a key followed by its own prefix: "ab" sorts before
    // "abc", and the empty key sorts before everything else.
    struct Case {
        const char* first;
        const char* second;
    } cases[] = {{"abc", "abc"}, {"abc", "ab"}, {"b", "a"}, {"ab", ""}};
    for (bool spooled : {false, true}) {
        for (const auto& c : cases) {
            auto b = spooled ? PagedIndexBuilder::spooled(PagedIndexKind::Unique)
                             : PagedIndexBuilder::in_memory(PagedIndexKind::Unique);
            ASSERT_TRUE(b.push_inline(c.first, "v").ok());
            EXPECT_EQ(message_of(b.push_inline(c.second, "v")), asc) << c.first << " then " << c.second;
        }
    }
    auto b = PagedIndexBuilder::spooled(PagedIndexKind::Unique);
    // Unique is an inline kind and Equality an external one. A push of the wrong sort is refused
    // on the first entry, before any order check could apply.
    EXPECT_EQ(message_of(b.push_external("k", "v")), invariant("inline paged index received an external value"));
    auto e = PagedIndexBuilder::spooled(PagedIndexKind::Equality);
    EXPECT_EQ(message_of(e.push_inline("k", "v")), invariant("external paged index received an inline value"));
}

// An entry larger than a page body is refused without touching the last key.
TEST(PagedBuilderTest, OversizeEntriesAreSkippedAndFlagged) {
    auto b = PagedIndexBuilder::spooled(PagedIndexKind::Unique);
    ASSERT_TRUE(*b.push_inline("a", "1"));
    // A page body holds 4080 bytes, so 4082 does not fit. The push succeeds with the value false,
    // which lets the caller carry on without this entry.
    auto big = b.push_inline("m", std::string(4077 - 1 + 1, 'x'));  // 4 + 1 + 4077 = 4082 bytes
    ASSERT_TRUE(big.ok());
    EXPECT_FALSE(*big);
    EXPECT_TRUE(b.oversize());
    EXPECT_EQ(b.entry_count(), 1u);
    // Had the skipped "m" become the last key, "c" would be refused as out of order.
    EXPECT_TRUE(*b.push_inline("c", "3"));  // below "m" but above "a"
    // 65535 bytes is still a legal key length, so this entry is skipped for its size like "m". One
    // byte more breaks the key limit and is an error.
    auto edge = b.push_inline(std::string(65535, 'z'), "");
    ASSERT_TRUE(edge.ok());
    EXPECT_FALSE(*edge);
    EXPECT_EQ(message_of(b.push_inline(std::string(65536, 'z'), "")),
              invariant("paged-index key exceeds 65535 bytes"));
    auto parts = std::move(b).finish_spooled_parts();
    ASSERT_TRUE(parts.ok());
    // Just "a" and "c" count. Skipped entries set the oversize flag but do not make the finish
    // fail.
    EXPECT_EQ(parts->entry_count, 2u);
}

TEST(PagedBuilderTest, SeparatorsLongerThan2034BytesCannotFanOut) {
    for (bool spooled : {false, true}) {
        // An internal entry needs 6 bytes beside its separator. Two with 2034-byte separators take
        // 2 * 2040 = 4080 and exactly fill a page body. With 2035 bytes the pair needs 4082, so a
        // page could hold one child and the levels would never narrow to a root.
        for (size_t len : {size_t(2034), size_t(2035)}) {
            std::map<std::string, std::string> entries;
            // Two keys per leaf at most, so the separators form a level of their own.
            for (char c = 'a'; c < 'f'; ++c) entries[std::string(len, c)] = "";
            PagedIndexBuilder b = spooled ? PagedIndexBuilder::spooled(PagedIndexKind::LabelMembership)
                                          : PagedIndexBuilder::in_memory(PagedIndexKind::LabelMembership);
            for (const auto& [k, v] : entries) ASSERT_TRUE(*b.push_inline(k, v));
            auto parts = spooled ? std::move(b).finish_spooled_parts() : std::move(b).finish_parts();
            // The five keys fill three leaves in either case, so the shorter length has to build
            // internal levels with the smallest possible fanout of two.
            if (len == 2034) {
                EXPECT_TRUE(parts.ok()) << message_of(parts);
            } else {
                EXPECT_EQ(message_of(parts), invariant("paged-index separator fanout is below two"));
            }
        }
    }
}

// Finishing a wide index builds levels of thousands of separators: the build checks for a
// cancel along each level, so a cut at any check ends the finish cancelled (nothing but the
// builder's own memory and anonymous scratch files is left to drop), and an uncut finish gives
// the same bytes.
TEST(PagedBuilderTest, LevelBuildChecksAlongWideLevelsAndACutAtAnyCheckEndsItCancelled) {
    constexpr uint64_t kLeaves = 8500;  // one entry per leaf: two separators past every 4096
    for (bool spooled : {false, true}) {
        SCOPED_TRACE(spooled ? "spooled" : "in memory");
        // Finishing consumes the builder, so each run pushes everything again into a new one. The
        // returned pair is the number of checks seen and either the bytes or the error.
        auto finish = [&](uint64_t cancel_at) -> std::pair<uint64_t, StorageResult<std::string>> {
            PagedIndexBuilder b = spooled ? PagedIndexBuilder::spooled(PagedIndexKind::Unique)
                                          : PagedIndexBuilder::in_memory(PagedIndexKind::Unique);
            for (uint64_t i = 0; i < kLeaves; ++i) {
                // An entry takes 4 + 16 + 4000 = 4020 bytes, so a second one cannot share the
                // 4080-byte body and the number of leaves equals the number of entries.
                auto pushed = b.push_inline(node_key(i), std::string(4000, char('a' + i % 26)));
                EXPECT_TRUE(pushed.ok() && *pushed);
            }
            CancelToken token;
            // The counter and scope are set up after the pushes, so the checks counted belong to
            // the finish and not to the pushes.
            testing::CheckCounter counter(token, cancel_at);
            const query_deadline::CancelScope scope(token);
            auto parts = spooled ? std::move(b).finish_spooled_parts() : std::move(b).finish_parts();
            if (!parts) return {counter.checks(), err(std::move(parts).error())};
            // A braced list is evaluated from left to right, so the count is taken before read_all
            // runs and cannot include checks made while reading.
            return {counter.checks(), parts->read_all()};
        };
        // A cancel_at of 0 runs to the end without a cancel. This first run gives both the
        // reference bytes and the number of places to cut.
        auto [checks, whole] = finish(0);
        ASSERT_TRUE(whole.ok()) << whole.error().message();
        EXPECT_EQ(header_of(*whole, PagedIndexKind::Unique).leaf_count, kLeaves);
        // 8500 / 4096 is 2 in whole numbers, so at least two checks must fall within the finish.
        // Without a lower bound, a build with no checks would skip the loop below and pass.
        EXPECT_GE(checks, kLeaves / 4096);
        for (uint64_t at = 1; at <= checks; ++at) {
            auto [_, cut] = finish(at);
            ASSERT_FALSE(cut.ok()) << "cut at check " << at;
            EXPECT_TRUE(cut.error().is<storage_error::Cancelled>()) << cut.error().message();
        }
        // Running uncut once more after all the cancelled runs shows that they left nothing behind
        // which changes a later build.
        EXPECT_EQ(finish(0).second.value(), *whole);
    }
}

// Spool files are anonymous: none is left in the spool directory, whatever happens.
TEST(PagedBuilderTest, SpooledBuildLeavesNoFileBehind) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory, where a foreign file would make the emptiness check fail.
    std::string dir = std::filesystem::temp_directory_path() / ("paged-spool-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("KORVEL_SPOOL_DIR", dir.c_str(), 1);
    {
        std::map<std::string, std::string> entries;
        for (uint64_t i = 0; i < 5000; ++i) entries[node_key(i * 7)] = std::string(40, 'v');
        std::string bytes = build(PagedIndexKind::Equality, entries, true);
        EXPECT_GT(bytes.size(), 64 + kPageSize);
        // This builder is dropped without a finish. The inner block destroys it before the
        // directory is inspected, so giving up halfway is covered as well as the complete build
        // above.
        auto abandoned = PagedIndexBuilder::spooled(PagedIndexKind::Equality);
        for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(abandoned.push_external(node_key(i), "x").ok());
    }
    ::unsetenv("KORVEL_SPOOL_DIR");
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
}

// The parts of every builder variant upload as one object, pages first, then values.
TEST(PagedBuilderTest, PartsUploadAsOneObject) {
    // The kinds are picked so that both push calls and both finish calls are used: Unique takes
    // its values inline, and the other three are external.
    struct Case {
        const char* name;
        PagedIndexKind kind;
        bool spooled;
    } cases[] = {{"in memory", PagedIndexKind::Equality, false},
                 {"in memory, values spooled", PagedIndexKind::NodeRecord, false},
                 {"spooled", PagedIndexKind::EdgePoint, true},
                 {"spooled inline", PagedIndexKind::Unique, true}};
    for (const auto& c : cases) {
        PagedIndexBuilder b = c.spooled ? PagedIndexBuilder::spooled(c.kind) : PagedIndexBuilder::in_memory(c.kind);
        for (uint64_t i = 0; i < 400; ++i) {
            // Lengths run from 0 to 49, so empty values are part of the mix.
            const std::string value(i % 50, char('a' + i % 26));
            auto r = paged_kind_is_external(c.kind) ? b.push_external(node_key(i), value)
                                                    : b.push_inline(node_key(i), value);
            ASSERT_TRUE(r.ok() && *r) << c.name;
        }
        auto parts = c.spooled ? std::move(b).finish_spooled_parts() : std::move(b).finish_parts();
        ASSERT_TRUE(parts.ok()) << c.name << ": " << message_of(parts);
        // The expected bytes are read first because into_object consumes the parts.
        const std::string want = *parts->read_all();
        StoreHandle store = make_memory_store();
        ASSERT_TRUE(SpooledObject::upload(std::move(*parts).into_object(), *store, "idx").ok()) << c.name;
        auto got = store->get("idx");
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->bytes, want) << c.name;
    }
}

TEST(NodeLocatorTest, ObjectLayoutFollowsTheLocator) {
    // The sizes sit around the leaf limit of 145: no entries, one, exactly one full leaf, one
    // entry over, and 1000, which needs seven leaves.
    for (uint64_t n : {0u, 1u, 145u, 146u, 1000u}) {
        NodeLocatorBuilder b;
        std::vector<std::string> records;
        for (uint64_t i = 0; i < n; ++i) {
            NodeId id = *NodeId::from_bytes(node_key(i * 3 + 1));
            // Every fifth record is a tombstone, starting with the first, so both record forms
            // pass through the same index. Node ids go up by three and leave gaps for an absent
            // key.
            auto rec = i % 5 == 0 ? StorageResult<std::string>(ExactNodeRecord::encode_tombstone(i + 1))
                                  : ExactNodeRecord::encode_live(i + 1, std::string(200, char('a' + i % 26)));
            ASSERT_TRUE(rec.ok());
            records.push_back(*rec);
            ASSERT_TRUE(b.push_node(id, *rec).ok());
        }
        auto parts = std::move(b).finish_sidecars();
        ASSERT_TRUE(parts.ok()) << parts.error().message();
        auto bytes = parts->read_all();
        ASSERT_TRUE(bytes.ok());
        ASSERT_EQ(bytes->size(), parts->total_len);
        PagedIndexHeader loc = header_of(*bytes, PagedIndexKind::NodeLocator);
        // The division rounds up: (146 + 144) / 145 = 2. For no entries it would give 0, but an
        // empty index still has its one leaf.
        EXPECT_EQ(loc.leaf_count, n == 0 ? 1u : (n + 144) / 145);
        EXPECT_EQ(loc.entry_count, n);
        // The record index is a complete index with its own header, placed where the locator's
        // value region would start. Its pages are therefore found relative to that offset.
        PagedIndexHeader rec = header_of(*bytes, PagedIndexKind::NodeRecord, loc.value_region_offset);
        EXPECT_EQ(rec.entry_count, n);
        if (n == 0) {
            // Two empty indexes back to back, 2 * 4160 bytes.
            EXPECT_EQ(bytes->size(), 8320u);
        }

        // Every node's ordinal and record read back through both indexes.
        auto src = pinned_source(*bytes);
        std::vector<std::string> keys;
        for (uint64_t i = 0; i < n; ++i) keys.push_back(node_key(i * 3 + 1));
        // Node 2 lies in the gap between 1 and 4. It is appended last, so from two nodes on the
        // keys are not in sorted order when they reach lookup.
        keys.push_back(node_key(2));  // absent
        auto ords = paged_index::lookup(std::nullopt, src, keys, 0, PagedIndexKind::NodeLocator);
        auto recs = paged_index::lookup(std::nullopt, src, keys, loc.value_region_offset, PagedIndexKind::NodeRecord);
        ASSERT_TRUE(ords.ok() && recs.ok()) << message_of(ords) << message_of(recs);
        // An absent key adds no entry to the result, so the count is n although n + 1 keys were
        // asked for.
        ASSERT_EQ(ords->values.size(), n);
        for (uint64_t i = 0; i < n; ++i) {
            std::string want(8, '\0');
            // The locator value is the node's position in push order as 8 little-endian bytes.
            // Position 300 is 2C 01 followed by six zero bytes.
            for (int k = 0; k < 8; ++k) want[k] = static_cast<char>((i >> (8 * k)) & 0xFF);
            EXPECT_EQ(ords->values.at(node_key(i * 3 + 1)), want);
            EXPECT_EQ(recs->values.at(node_key(i * 3 + 1)), records[i]);
        }
    }
}

TEST(NodeLocatorTest, ExactRecordsCompressOnlyWhenSmaller) {
    auto packed = ExactNodeRecord::encode_live(7, std::string(1000, 'a'));
    ASSERT_TRUE(packed.ok());
    // A run of 1000 equal letters shrinks well, so the first byte names the compressed form, and
    // the record is below 1000 bytes even with its header.
    EXPECT_EQ((*packed)[0], ExactNodeRecord::kZstd);
    EXPECT_LT(packed->size(), 1000u);
    auto raw = ExactNodeRecord::encode_live(7, "{}");
    ASSERT_TRUE(raw.ok());
    // Two bytes cannot get smaller by compression, so they stay raw. The header is 13 bytes: the
    // form, then 7 in 8 little-endian bytes, then the length 2 in 4 bytes. The explicit 15 is
    // needed because the literal contains zero bytes, where a plain C string would end.
    EXPECT_EQ(*raw, std::string("\x01\x07\0\0\0\0\0\0\0\x02\0\0\0{}", 15));
    // A tombstone is the bare 13-byte header with form 0 and length 0.
    EXPECT_EQ(ExactNodeRecord::encode_tombstone(9), std::string("\0\x09\0\0\0\0\0\0\0\0\0\0\0", 13));
}

}  // namespace
}  // namespace korvel
