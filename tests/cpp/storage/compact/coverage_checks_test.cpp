/*
 * Tests the checks that hold a prepared compaction's Nodes rewrites against the Search-LSM states
 * and tables present now. check_search_coverage takes the states captured at prepare time, the
 * current states and the rewrites, and returns states in which the rewritten inputs' coverage
 * entries have been replaced or dropped. check_append_only_advance and check_nodes_rewrite_inputs
 * are also called directly, for growth since the capture and for the input tables themselves. The
 * helpers build descriptors and coverage from one-byte numbers, so a table and a coverage entry
 * belong together when both were given the same number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/uuid.h"
#include "storage/compact/coverage_checks.h"

namespace korvel::compact {
namespace {

// Search hooks whose digest is the number of entries (the rest is never asked for here).
class StubHooks : public SearchCompactionHooks {
public:
    StorageResult<bool> has_search_work(const Manifest&) const override { return false; }
    StorageResult<bool> needs_index_build(const Manifest&) const override { return false; }
    StorageResult<void> prepare_search_outputs(const Manifest&, PreparedCompaction&) const override { return {}; }
    StorageResult<void> validate_manifest(const Manifest&) const override { return {}; }
    // The result depends on the size of the list alone, so a test can tell how many coverage
    // entries were handed in: two entries give 1002.
    StorageResult<uint64_t> nodes_coverage_rewrite_digest(const std::vector<SearchCoverage>& in) const override {
        return 1000 + in.size();
    }
    StorageResult<SearchLsmState> rebase_prepared_output(const Manifest&, const PhysicalSearchOutput&,
                                                         const SearchLsmState& s) const override {
        return s;
    }
    StorageResult<std::string> encode_barrier_object(const SearchLsmState&) const override { return std::string(); }
    SstDescriptor barrier_descriptor(const SearchLsmState&, const uuid::Bytes&, uint32_t, const std::string&,
                                     uint64_t) const override {
        return {};
    }
    StorageResult<void> verify_barrier_footer(const std::string&, const SearchLsmState&) const override { return {}; }
};

// Only the last byte varies, so equal numbers give equal ids and different numbers give different
// ones.
uuid::Bytes id_of(uint8_t n) {
    uuid::Bytes b{};
    b[15] = n;
    return b;
}

// Fields other than the id and max_lsn keep their defaults, kind included, and the checks accept
// that default as a Nodes table. Two calls with the same arguments therefore describe the same
// unchanged table, while a different max_lsn under the same number stands for a table that
// changed.
SstDescriptor nodes_table(uint8_t n, uint64_t max_lsn = 50) {
    SstDescriptor d;
    d.id = id_of(n);
    d.max_lsn = max_lsn;
    return d;
}

// The 50 equals the default max_lsn of nodes_table, so an entry agrees with the table of the same
// number unless a test passes another LSN.
SearchCoverage covers(uint8_t n, std::vector<SearchEventRange> ranges) {
    return SearchCoverage{id_of(n), 50, std::move(ranges), CoverageDisposition::segment()};
}

// Each state carries the same index name and kind, so a captured and a current state pair up, and
// a test varies just the status, the coverage or a field it sets afterwards.
SearchLsmState state(SearchLsmStatus status, std::vector<SearchCoverage> coverage) {
    SearchLsmState s;
    s.index_name = "ft";
    s.kind = SearchIndexKind::Text;
    s.status = status;
    s.coverage = std::move(coverage);
    return s;
}

std::string message_of(const StorageError& e) { return e.message(); }

TEST(CoverageChecks, RangesOfTheInputsMergeIntoTheOutputsEntry) {
    struct RangeCase {
        std::vector<SearchEventRange> a, b, merged;
    };
    // Ranges that overlap or share an end are joined: {10, 20} and {20, 35} become {10, 35}, and
    // {3, 4} vanishes inside {1, 5}. {1, 5} and {6, 9} stay apart because the first ends at 5 and
    // the second starts at 6.
    const std::vector<RangeCase> cases = {
        {{{10, 20}}, {{20, 35}}, {{10, 35}}},
        {{{1, 5}}, {{3, 4}}, {{1, 5}}},
        {{{1, 5}}, {{6, 9}}, {{1, 5}, {6, 9}}},
        {{{1, 5}}, {{5, 9}}, {{1, 9}}},
    };
    const StubHooks hooks;
    for (const auto& c : cases) {
        // Table 9 is not an input of the rewrite. Its entry comes first so that the test can see
        // it keep its place while the entries of 1 and 2 collapse into one behind it.
        SearchLsmState s = state(SearchLsmStatus::Active, {covers(9, {{0, 1}}), covers(1, c.a), covers(2, c.b)});
        // The output's LSN of 77 differs from the inputs' 50, which shows that the new entry takes
        // its LSN from the output table and not from the entries it replaces.
        NodesRewrite rw{{nodes_table(1), nodes_table(2)}, nodes_table(3, 77)};
        auto out = check_search_coverage({s}, {s}, {rw}, hooks);
        ASSERT_TRUE(out.ok()) << out.error().message();
        ASSERT_EQ(out->size(), 1u);
        const auto& cov = (*out)[0].coverage;
        ASSERT_EQ(cov.size(), 2u);
        EXPECT_EQ(cov[0].node_sst_id, id_of(9));
        // The new entry stands where the first input's stood.
        EXPECT_EQ(cov[1].node_sst_id, id_of(3));
        EXPECT_EQ(cov[1].node_sst_max_lsn, 77u);
        EXPECT_EQ(cov[1].event_ranges, c.merged);
        // 1002 is the stub's 1000 plus the two replaced entries; an entry for table 9 slipping
        // into the digest would make it 1003.
        EXPECT_EQ(cov[1].disposition, CoverageDisposition::logical_rewrite(1002));
    }
}

// A state that moved on or does not cover the inputs abandons the compaction with a precondition
// error. Coverage that is malformed in itself, such as the empty range {4, 4} or id 1 listed
// twice, is an invariant violation instead.
TEST(CoverageChecks, AbandonAndInvariantCases) {
    const StubHooks hooks;
    const NodesRewrite two{{nodes_table(1), nodes_table(2)}, nodes_table(3)};
    struct FailCase {
        const char* name;
        SearchLsmState captured, current;
        NodesRewrite rewrite;
        std::string message;
    };
    SearchLsmState renamed = state(SearchLsmStatus::Active, {covers(1, {{1, 2}}), covers(2, {{2, 3}})});
    // Name, status and coverage still match the captured state, so the generation id alone makes
    // this a replacement and not an advance.
    renamed.generation_id[0] = 1;
    // With inputs 1 and 2 but coverage for 1 only, a Building state is refused as partial, and an
    // Active one is refused with the uncovered id 2 in the message. In the output id case the
    // current state gains an entry for 3 at the end, which is legal growth, so it is the clash
    // with output 3 that fails.
    const std::vector<FailCase> cases = {
        {"building covers one of two", state(SearchLsmStatus::Building, {covers(1, {{1, 2}})}),
         state(SearchLsmStatus::Building, {covers(1, {{1, 2}})}), two,
         "precondition failed: abandoning prepared compaction: Building Search-LSM 'ft' has partial coverage for "
         "the selected Nodes inputs"},
        {"active misses an input", state(SearchLsmStatus::Active, {covers(1, {{1, 2}})}),
         state(SearchLsmStatus::Active, {covers(1, {{1, 2}})}), two,
         "precondition failed: abandoning prepared compaction: active Search-LSM 'ft' did not cover Nodes input " +
             uuid::to_string(id_of(2)) + " at prepare time"},
        {"empty range", state(SearchLsmStatus::Active, {covers(1, {{4, 4}})}),
         state(SearchLsmStatus::Active, {covers(1, {{4, 4}})}), NodesRewrite{{nodes_table(1)}, nodes_table(1)},
         "invariant violation: Nodes rewrite input coverage has no valid event range"},
        {"generation replaced", state(SearchLsmStatus::Active, {covers(1, {{1, 2}}), covers(2, {{2, 3}})}), renamed,
         two,
         "precondition failed: abandoning prepared compaction: Search-LSM generation 'ft' did not advance "
         "append-only from the captured prefix"},
        {"output id already covered", state(SearchLsmStatus::Active, {covers(1, {{1, 2}}), covers(2, {{2, 3}})}),
         state(SearchLsmStatus::Active, {covers(1, {{1, 2}}), covers(2, {{2, 3}}), covers(3, {{5, 6}})}), two,
         "precondition failed: abandoning prepared compaction: Nodes output UUID " + uuid::to_string(id_of(3)) +
             " already has unrelated coverage"},
        {"duplicate captured coverage", state(SearchLsmStatus::Active, {covers(1, {{1, 2}}), covers(1, {{1, 2}})}),
         state(SearchLsmStatus::Active, {covers(1, {{1, 2}}), covers(1, {{1, 2}})}),
         NodesRewrite{{nodes_table(1)}, nodes_table(4)},
         "invariant violation: captured Search-LSM has duplicate Nodes coverage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = check_search_coverage({c.captured}, {c.current}, {c.rewrite}, hooks);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(message_of(out.error()), c.message);
    }
    // One captured state against no current states: the sets must correspond before coverage is
    // compared at all.
    auto set_changed = check_search_coverage({state(SearchLsmStatus::Active, {})}, {}, {two}, hooks);
    ASSERT_FALSE(set_changed.ok());
    EXPECT_EQ(message_of(set_changed.error()),
              "precondition failed: abandoning prepared compaction: Search-LSM generation set changed after prepare");
}

TEST(CoverageChecks, GrowthAndUncoveredBuildsPass) {
    const StubHooks hooks;
    // A building generation that covers none of the inputs stays out of the result.
    SearchLsmState building = state(SearchLsmStatus::Building, {covers(9, {{1, 2}})});
    // Coverage of none of the inputs is fine for a Building state, unlike coverage of some of
    // them. The result is empty, since the rewrite leaves nothing in this state to change.
    auto none = check_search_coverage({building}, {building}, {NodesRewrite{{nodes_table(1)}, nodes_table(2)}}, hooks);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
    // A generation that gained a segment and a covered table since the basis still passes.
    SearchLsmState captured = state(SearchLsmStatus::Active, {covers(1, {{1, 2}})});
    // Growing a copy keeps the captured entry as the prefix, which is what makes this an
    // append-only advance.
    SearchLsmState grown = captured;
    grown.segments.emplace_back();
    grown.next_event_seq = 9;
    grown.coverage.push_back(covers(8, {{7, 9}}));
    EXPECT_TRUE(check_append_only_advance(captured, grown).ok());
    // An access-bundle rebuild keeps the id: its entry becomes a logical rewrite of itself.
    auto same = check_search_coverage({captured}, {grown}, {NodesRewrite{{nodes_table(1)}, nodes_table(1)}}, hooks);
    ASSERT_TRUE(same.ok()) << same.error().message();
    ASSERT_EQ(same->size(), 1u);
    EXPECT_EQ((*same)[0].coverage[0].node_sst_id, id_of(1));
    EXPECT_EQ((*same)[0].coverage[0].disposition.kind, CoverageDisposition::Kind::LogicalRewrite);
    // Without an output only the inputs' entries go.
    auto dropped = check_search_coverage({captured}, {grown}, {NodesRewrite{{nodes_table(1)}, std::nullopt}}, hooks);
    ASSERT_TRUE(dropped.ok());
    ASSERT_EQ((*dropped)[0].coverage.size(), 1u);
    EXPECT_EQ((*dropped)[0].coverage[0].node_sst_id, id_of(8));
}

TEST(CoverageChecks, RewriteInputsMustStillBeTheSameTables) {
    // Table 2 is listed twice on purpose, so looking it up by id finds two matches and the input
    // counts as ambiguous.
    std::vector<SstDescriptor> current = {nodes_table(1), nodes_table(2), nodes_table(2)};
    auto msg = [&](std::vector<NodesRewrite> rws) {
        auto r = check_nodes_rewrite_inputs(current, rws);
        return r.ok() ? std::string("ok") : r.error().message();
    };
    EXPECT_EQ(msg({NodesRewrite{{nodes_table(1)}, nodes_table(5)}}), "ok");
    EXPECT_EQ(msg({NodesRewrite{{}, std::nullopt}}), "invariant violation: prepared Nodes rewrite has no input descriptors");
    // Here the repetition is within the rewrite's own inputs, so it is an invariant violation,
    // whereas the doubled table 2 in the current list merely abandons the compaction.
    EXPECT_EQ(msg({NodesRewrite{{nodes_table(1), nodes_table(1)}, std::nullopt}}),
              "invariant violation: prepared Nodes rewrite inputs are not unique Nodes descriptors");
    EXPECT_EQ(msg({NodesRewrite{{nodes_table(2)}, std::nullopt}}),
              "precondition failed: abandoning prepared compaction: Nodes input " + uuid::to_string(id_of(2)) +
                  " is missing or ambiguous");
    // Id 1 is found exactly once, but its LSN is 99 where the current table has 50, so a matching
    // id is not enough.
    EXPECT_EQ(msg({NodesRewrite{{nodes_table(1, 99)}, std::nullopt}}),
              "precondition failed: abandoning prepared compaction: Nodes input " + uuid::to_string(id_of(1)) +
                  " changed after prepare");
    // The input is valid and unchanged, which leaves the output's kind as the only reason to
    // refuse.
    SstDescriptor edge = nodes_table(5);
    edge.kind = SstKind::EdgesFwd;
    EXPECT_EQ(msg({NodesRewrite{{nodes_table(1)}, edge}}),
              "invariant violation: prepared Nodes rewrite output is not a Nodes descriptor");
}

}  // namespace
}  // namespace korvel::compact
