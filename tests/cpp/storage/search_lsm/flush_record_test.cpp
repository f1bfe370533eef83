/*
 * Runs record_flush on small search states and inspects what it adds to a PreparedSearchFlush. A
 * successful call appends one state, one barrier upload and one descriptor that share a new
 * barrier id, and puts the id of the barrier it replaces, if there was one, in retired_barriers.
 * Calls are chained by passing a state from out.states back in, and the results pile up in the
 * same object. A failed call has to leave that object as it was.
 */
#include <gtest/gtest.h>

#include "core/hex.h"
#include "search_lsm_fixtures.h"
#include "storage/search_lsm/barrier_decoder.h"
#include "storage/search_lsm/flush_record.h"

namespace korvel {
namespace {

using namespace search_lsm_test;
using search_lsm::PreparedSearchFlush;
using search_lsm::record_flush;

const NamespacePaths kPaths("pre", "ns");

// Object names use the hex of the id bytes, while the footer check further down searches for the
// uuid::to_string form.
std::string hex_id(const uuid::Bytes& id) {
    return hex::encode(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

TEST(SearchFlushRecord, FirstFlushWritesABarrierAndRetiresNothing) {
    SearchLsmState s;
    s.index_name = "emb";
    s.kind = SearchIndexKind::Vector;
    PreparedSearchFlush out;
    const SstDescriptor nodes = nodes_sst(0x11, 42);
    ASSERT_TRUE(record_flush(s, 0, 1, CoverageDisposition::segment(), nodes, kPaths, out));
    EXPECT_TRUE(out.retired_barriers.empty());
    // These are ASSERTs because the code below indexes element 0 of each list.
    ASSERT_EQ(out.states.size(), 1u);
    ASSERT_EQ(out.uploads.size(), 1u);
    ASSERT_EQ(out.descriptors.size(), 1u);

    const SearchLsmState& next = out.states[0];
    ASSERT_TRUE(next.compat_barrier_sst_id);
    const uuid::Bytes id = *next.compat_barrier_sst_id;
    EXPECT_EQ(next.next_event_seq, 1u);
    ASSERT_EQ(next.coverage.size(), 1u);
    // The flush took events 0 up to but not including 1, so the entry holds {0, 1} and
    // next_event_seq moves to 1.
    EXPECT_EQ(next.coverage[0], (SearchCoverage{nodes.id, 42, {{0, 1}}, CoverageDisposition::segment()}));

    const std::string name = hex_id(id) + "-vector-graph-emb.slb";
    // The upload key carries the prefix and namespace from kPaths, while the descriptor path
    // starts at "sst/".
    EXPECT_EQ(out.uploads[0].key, kPaths.join({"sst", "level0", name}));
    const SstDescriptor& d = out.descriptors[0];
    EXPECT_EQ(d.id, id);
    EXPECT_EQ(d.path, "sst/level0/" + name);
    EXPECT_EQ(d.size_bytes, out.uploads[0].bytes.size());
    EXPECT_TRUE(search_lsm::is_search_lsm_barrier(d));
    // The object carries the state that names it.
    EXPECT_TRUE(search_lsm::verify_barrier_footer(next, out.uploads[0].bytes));
}

// The state starts with two coverage entries and its events end at 2. The flushes add 2..3 and
// 3..5, which gives four entries and next_event_seq 5. Barrier 0x2B is replaced by first and first
// by second, so both of those are retired and second stays live.
TEST(SearchFlushRecord, LaterFlushesRetireThePreviousBarrier) {
    SearchLsmState s = valid_manifest().search_lsm[0];  // text, barrier 0x2B
    PreparedSearchFlush out;
    ASSERT_TRUE(record_flush(s, 2, 3, CoverageDisposition::proven_empty(1, 7), nodes_sst(0x13, 30), kPaths, out));
    ASSERT_TRUE(record_flush(out.states[0], 3, 5, CoverageDisposition::segment(), nodes_sst(0x14, 40), kPaths, out));

    const uuid::Bytes first = *out.states[0].compat_barrier_sst_id;
    const uuid::Bytes second = *out.states[1].compat_barrier_sst_id;
    EXPECT_NE(first, second);
    EXPECT_EQ(out.retired_barriers, (std::unordered_set<uuid::Bytes, search_lsm::UuidHash>{id_of(0x2B), first}));
    const SearchLsmState& last = out.states[1];
    EXPECT_EQ(last.next_event_seq, 5u);
    ASSERT_EQ(last.coverage.size(), 4u);
    EXPECT_EQ(last.coverage[2].node_sst_id, id_of(0x13));
    EXPECT_EQ(last.coverage[3].node_sst_id, id_of(0x14));
    EXPECT_EQ(last.coverage[3].event_ranges, (std::vector<SearchEventRange>{{3, 5}}));
    EXPECT_TRUE(out.descriptors[1].path.ends_with("-text-index-docs.slb"));
    // The retired id appears nowhere in the new object.
    EXPECT_EQ(out.uploads[1].bytes.find(uuid::to_string(first)), std::string::npos);
    // Finding the new id in this text form shows that the failed search for the old id means
    // something.
    EXPECT_NE(out.uploads[1].bytes.find(uuid::to_string(second)), std::string::npos);
}

TEST(SearchFlushRecord, AFailedEncodeKeepsTheLiveBarrier) {
    SearchLsmState s = valid_manifest().search_lsm[0];
    s.catalog_signature.assign(1048576, 's');  // no barrier can hold this state
    PreparedSearchFlush out;
    // An id already waiting here must survive the failure, so the set is compared with exactly
    // this one.
    out.retired_barriers.insert(id_of(0x70));
    auto r = record_flush(s, 2, 3, CoverageDisposition::segment(), nodes_sst(0x13, 30), kPaths, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<storage_error::Invariant>());
    // Just the start and end are compared, because the length printed between them depends on the
    // encoding.
    EXPECT_TRUE(r.error().message().starts_with(
        "invariant violation: search barrier encode failed: search LSM compatibility barrier: footer length "))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(" is outside 1..=1048576")) << r.error().message();
    // Nothing of the failed step is left behind, and barrier 0x2B stays live.
    EXPECT_EQ(out.retired_barriers, (std::unordered_set<uuid::Bytes, search_lsm::UuidHash>{id_of(0x70)}));
    EXPECT_TRUE(out.uploads.empty());
    EXPECT_TRUE(out.descriptors.empty());
    EXPECT_TRUE(out.states.empty());
}

}  // namespace
}  // namespace korvel
