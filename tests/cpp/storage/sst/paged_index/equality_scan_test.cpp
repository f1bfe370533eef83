/*
 * Builds paged indexes in memory and scans them with a posting limit, checking what comes back,
 * how much was read and which error ends a damaged, expired or cancelled scan. Objects are laid
 * out as a 64-byte header, leaf pages, then a region of posting lists, and the tests corrupt bytes
 * at offsets computed from that layout. Deadlines and cancellation reach the scan through scopes
 * installed on the running thread. The closing tests cover the bounds arithmetic for whole-index
 * reads and the decoding of edge-point JSON.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/hash.h"
#include "core/query_deadline.h"
#include "paged_test_util.h"
#include "storage/sst/paged_index/edge_point_json.h"
#include "storage/sst/paged_index/index_probes.h"

namespace korvel {
namespace {

using namespace paged_test;
using paged_index::kPageSize;

// Joins n consecutive node keys of 16 bytes each into one posting list; n = 0 gives an empty list.
std::string postings(uint64_t first, size_t n) {
    std::string v;
    for (size_t i = 0; i < n; ++i) v += node_key(first + i);
    return v;
}

// Decodes the same keys that postings() joins, so equal arguments give the expected result of
// scanning that list.
std::vector<NodeId> ids(uint64_t first, size_t n) {
    std::vector<NodeId> out;
    for (size_t i = 0; i < n; ++i) out.push_back(*NodeId::from_bytes(node_key(first + i)));
    return out;
}

TEST(EqualityScanTest, PrefixTakesTheFirstPostingsInKeyOrder) {
    // "a" holds 5 postings (ids 0..4), "b" 2 (10, 11), "c" none, "d" 1 (20).
    const std::map<std::string, std::string> m{
        {"a", postings(0, 5)}, {"b", postings(10, 2)}, {"c", ""}, {"d", postings(20, 1)}};
    const std::string obj = build(PagedIndexKind::Equality, m, true);
    auto src = pinned_source(obj);

    // A limit of zero ends after the 64-byte header, with no page read, and is not reported as
    // truncated although postings exist.
    auto zero = EqualityIndex::prefix_range(src, 0);
    ASSERT_TRUE(zero.ok());
    EXPECT_TRUE(zero->postings.empty());
    EXPECT_EQ(zero->pages_read, 0u);
    EXPECT_EQ(zero->bytes_read, 64u);
    EXPECT_FALSE(zero->truncated);

    // The fifth id of "a" (the first value in the region) is damaged: a read cut at three ids
    // never fetches it, so the cut list is not verified; taking all five fails.
    std::string damaged = obj;
    // The region starts after the header and one leaf page. Five ids of 16 bytes fill its offsets
    // 0 to 79, so 79 is the last byte of the fifth id.
    damaged[64 + kPageSize + 79] ^= 1;
    ProbedBytesSource cut_src(damaged);
    auto three = EqualityIndex::prefix_range(cut_src, 3);
    ASSERT_TRUE(three.ok()) << message_of(three);
    EXPECT_EQ(three->postings, (std::map<std::string, std::vector<NodeId>>{{"a", ids(0, 3)}}));
    EXPECT_TRUE(three->truncated);
    EXPECT_EQ(three->pages_read, 1u);
    // Three ids cost 3 * 16 = 48 bytes on top of the header and the page.
    EXPECT_EQ(three->bytes_read, 64 + kPageSize + 48);
    // This counts the full length of the list of "a", 5 * 16 = 80, not the 48 bytes fetched.
    EXPECT_EQ(three->posting_bytes_seen, 80u);
    // A limit of five takes the list whole, so its checksum applies and the damage shows.
    EXPECT_EQ(message_of(EqualityIndex::prefix_range(cut_src, 5)),
              invariant("equality prefix external-value checksum mismatch"));
    EXPECT_EQ(three->index_entry_count, 4u);

    // The limit equals the total, 5 + 2 + 0 + 1 = 8, so it is used up with nothing left behind and
    // the result is not truncated.
    auto all = EqualityIndex::prefix_range(src, 8);
    ASSERT_TRUE(all.ok());
    EXPECT_FALSE(all->truncated);
    EXPECT_EQ(all->postings.size(), 4u);
    EXPECT_EQ(all->postings.at("d"), ids(20, 1));
    // A key without postings still gets an entry in the result.
    EXPECT_TRUE(all->postings.at("c").empty());

    // Seven is used up exactly at the end of "b" (5 + 2), which still counts as truncated because
    // keys remain.
    auto seven = EqualityIndex::prefix_range(src, 7);
    ASSERT_TRUE(seven.ok());
    EXPECT_TRUE(seven->truncated);  // "c" and "d" were never visited
    EXPECT_EQ(seven->postings.size(), 2u);

    auto empty_src = pinned_source(build(PagedIndexKind::Equality, {}, false));
    auto empty = EqualityIndex::prefix_range(empty_src, 10);
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty->truncated);
    // Even an index without keys has one leaf page to read.
    EXPECT_EQ(empty->pages_read, 1u);
}

TEST(EqualityScanTest, PrefixFaultsEndInTheirOwnErrors) {
    const std::map<std::string, std::string> m{{"a", postings(0, 2)}, {"b", postings(5, 1)}};
    const std::string obj = build(PagedIndexKind::Equality, m, false);
    std::string bad_value = obj;
    bad_value[obj.size() - 1] ^= 1;  // last byte of "b"'s posting
    std::string v1 = obj;
    v1[7] = '1';
    // One byte more than a 16-byte id, so the list does not divide into whole ids.
    std::string unaligned = build(PagedIndexKind::Equality, {{"a", std::string(17, 'x')}}, false);
    std::string bad_key = build(PagedIndexKind::Equality, {{"\xff", postings(0, 1)}}, false);
    std::string unique = build(PagedIndexKind::Unique, {{"a", node_key(1)}}, false);

    struct Case {
        const char* name;
        std::string obj;
        bool drop_last;
        std::string message;
    } cases[] = {
        {"whole list checksum", bad_value, false, "equality prefix external-value checksum mismatch"},
        {"v1", v1, false, "paged-index V1 has no complete integrity envelope; use the authoritative fallback"},
        {"17-byte posting", unaligned, false, "unaligned equality prefix posting"},
        {"key", bad_key, false, "equality prefix key utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"missing buffer", obj, true, "unaligned equality prefix posting"},
        {"unique index", unique, false, "paged-index kind mismatch: expected Equality, got Unique"},
    };
    for (const auto& c : cases) {
        ProbedBytesSource src(c.obj);
        // The missing-buffer case uses the intact object, so this switch is its one difference.
        src.drop_last = c.drop_last;
        // The limit of 10 is above the three postings stored, so lists are taken whole and their
        // checksums are compared.
        auto got = EqualityIndex::prefix_range(src, 10);
        EXPECT_EQ(message_of(got), invariant(c.message)) << c.name;
    }

    // A leaf chain that loops back is cut off at the header's leaf count.
    std::string loop = obj;
    std::string page = loop.substr(64, kPageSize);
    for (int i = 0; i < 4; ++i) page[8 + i] = 0;  // next leaf: itself
    // The page checksum must be recomputed after the link changes, or the page would no longer
    // match it and the loop would not be what is tested. It is stored little-endian in bytes 12 to
    // 15.
    uint32_t c = paged_index::page_crc(page, true);
    for (int i = 0; i < 4; ++i) page[12 + i] = static_cast<char>((c >> (8 * i)) & 0xFF);
    loop.replace(64, kPageSize, page);
    ProbedBytesSource loop_src(loop);
    // The limit of 100 is far above the three postings, so it cannot end the scan before the chain
    // check does.
    EXPECT_EQ(message_of(EqualityIndex::prefix_range(loop_src, 100)),
              invariant("paged-index leaf chain is longer than its leaf count"));

    // The expired deadline holds on this thread until the test ends, so scans meant to succeed or
    // fail otherwise must come before it.
    query_deadline::Scope past(query_deadline::Clock::now() - std::chrono::seconds(1));
    ProbedBytesSource src(obj);
    auto late = EqualityIndex::prefix_range(src, 1);
    ASSERT_FALSE(late.ok());
    EXPECT_TRUE(late.error().is<storage_error::Timeout>());
}

// The scan below sees no read context, only the limits installed on its thread: a flag raised
// from another thread while it reads a leaf stops it before the next leaf, and the same source
// answers in full afterwards.
TEST(EqualityScanTest, ACancelledScanStopsWithinOneLeaf) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < 2000; ++i) {
        char key[16];
        // Zero padding makes the string order of the keys match their numeric order.
        std::snprintf(key, sizeof key, "key%05d", i);
        m[key] = postings(static_cast<uint64_t>(i), 1);
    }
    const std::string obj = build(PagedIndexKind::Equality, m, false);

    // Parks the scan inside its first leaf read until the other thread has cancelled.
    struct ParkingSource : ProbedBytesSource {
        using ProbedBytesSource::ProbedBytesSource;
        StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
            std::unique_lock l(mu);
            // The first read is the header and the second the first leaf. The counter passes 2
            // once, so a later scan of the same source does not park.
            if (++reads == 2) {
                parked = true;
                cv.notify_all();
                // Waiting releases the mutex, which lets the cancelling thread in.
                cv.wait(l, [&] { return cancelled; });
            }
            // The parked read counts itself here, since it resumes with the flag set; hence the
            // expected count of one.
            if (cancelled) ++after_cancel;
            return ProbedBytesSource::read_range(start, end);
        }
        mutable std::mutex mu;
        mutable std::condition_variable cv;
        mutable int reads = 0, after_cancel = 0;
        mutable bool parked = false, cancelled = false;
    };
    ParkingSource src(obj);
    // A separate source supplies the reference answer, leaving the read counter of src at zero.
    auto whole = EqualityIndex::prefix_range(ProbedBytesSource(obj), 2000);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    // With too few pages, the scan could finish before it reached another leaf, and the cancel
    // would prove nothing.
    ASSERT_GT(whole->pages_read, 3u);

    CancelToken flag;
    std::optional<StorageResult<EqualityPrefix>> answer;
    std::thread reader([&] {
        query_deadline::Scope limits(query_deadline::Limits{std::nullopt, flag, std::nullopt});
        answer = EqualityIndex::prefix_range(src, 2000);
    });
    {
        // The token is cancelled before the reader is released, so the reader cannot resume
        // without it. The block must end before the join, because the reader needs the mutex back
        // to leave its wait.
        std::unique_lock l(src.mu);
        src.cv.wait(l, [&] { return src.parked; });
        flag.cancel();
        src.cancelled = true;
        src.cv.notify_all();
    }
    reader.join();
    ASSERT_TRUE(answer && !answer->ok());
    EXPECT_TRUE((*answer).error().is<storage_error::Cancelled>()) << answer->error().message();
    EXPECT_EQ(src.after_cancel, 1);  // the leaf it was reading, nothing after

    // This thread has no cancel scope installed, so the raised flag does not touch this scan.
    auto again = EqualityIndex::prefix_range(src, 2000);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->postings, whole->postings);
}

TEST(EqualityScanTest, WholeIndexPostingChecks) {
    paged_index::ExternalRef ref{10, 32, 0};
    // The range is 4160 + 10 = 4170 to 4170 + 32 = 4202, and the object ends exactly there, which
    // is allowed.
    auto ok = paged_index::whole_equality_posting(4160 + 42, 4160, ref, "k");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->start, 4170u);
    EXPECT_EQ(ok->end, 4202u);
    // The rows fail one step at a time: UINT64_MAX + 1 overflows the start; UINT64_MAX - 4 is a
    // valid start but adding 16 overflows the end; 4201 is one byte short of 4202; the last range
    // fits, but its key stops inside a multi-byte character.
    struct Case {
        uint64_t object_len;
        uint64_t region;
        paged_index::ExternalRef ref;
        std::string key;
        const char* message;
    } cases[] = {
        {UINT64_MAX, UINT64_MAX, {1, 0, 0}, "k", "equality posting offset overflow"},
        {UINT64_MAX, UINT64_MAX - 4, {0, 16, 0}, "k", "equality posting end overflow"},
        {4160 + 41, 4160, {10, 32, 0}, "k", "truncated equality posting"},
        {4160 + 42, 4160, {10, 32, 0}, "k\xe2\x82", "equality key utf8: incomplete utf-8 byte sequence from index 1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of(paged_index::whole_equality_posting(c.object_len, c.region, c.ref, c.key)),
                  invariant(c.message));
    // Leaves count from zero, so leaf 1 ends after the header and two pages; one byte less is
    // refused.
    EXPECT_TRUE(paged_index::whole_equality_leaf(64 + 2 * kPageSize, 1).ok());
    EXPECT_EQ(message_of(paged_index::whole_equality_leaf(64 + 2 * kPageSize - 1, 1)),
              invariant("truncated paged equality leaf"));
}

TEST(EdgePointJsonTest, OnlyWhitespaceMayFollowTheMap) {
    for (std::string_view ok : {"{}", "{} \t\r\n"}) {
        auto m = edge_point::decode_properties_json(ok);
        ASSERT_TRUE(m.ok()) << ok;
        EXPECT_TRUE(m->empty());
    }
    auto bad = edge_point::decode_properties_json("{} x");
    ASSERT_FALSE(bad.ok());
    // The expected text is built from the same error, so this checks the wrapping alone; the
    // reason itself is checked next.
    EXPECT_EQ(edge_point::decode_error(bad.error()).message(),
              invariant("edge-point properties decode: " + bad.error().display()));
    EXPECT_NE(bad.error().message.find("trailing characters"), std::string::npos);
}

}  // namespace
}  // namespace korvel
