/*
 * Exercises validate_manifest by editing a valid manifest and comparing the outcome. For the table
 * tests, run_cases builds a new fixture per row, lets the row's function edit it and compares "ok"
 * or the exact error text, which includes the invariant number and the index name. The fixture
 * holds a text state "docs" and a vector state "emb", with segments, coverage, barriers and
 * descriptors that agree with each other. Because the texts are exact, the rows also fix which
 * error wins when an edit breaks several rules. The last two tests cover is_search_lsm_barrier and
 * legacy_index_is_current instead.
 */
#include <gtest/gtest.h>

#include <functional>
#include <cmath>
#include <limits>

#include "search_lsm_fixtures.h"
#include "storage/search_lsm/validate_manifest.h"

namespace korvel {
namespace {

using namespace search_lsm_test;
using search_lsm::validate_manifest;

std::string outcome(const Manifest& m) {
    auto r = validate_manifest(m);
    return r ? std::string("ok") : r.error().display();
}

// Both accessors go by position and rely on the fixture listing the text state first and the
// vector state second. They return references into search_lsm, so a push_back there can leave an
// earlier reference dangling.
SearchLsmState& text_state(Manifest& m) { return m.search_lsm[0]; }
SearchLsmState& vector_state(Manifest& m) { return m.search_lsm[1]; }

// A text state of deltas only, over the given ranges, each delta with its own descriptor.
void text_deltas_only(Manifest& m, std::vector<std::vector<SearchEventRange>> ranges, uint64_t next) {
    // Coverage is left alone and still says 0..1 and 1..2 for the two Nodes tables. A caller that
    // uses other ranges and expects "ok" has to set the coverage itself.
    SearchLsmState& t = text_state(m);
    // The descriptors of base 0x21 and delta 0x22 must go together with their segments, or they
    // would be reported as not classified. Barrier 0x2B stays because the state still names it.
    std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x21) || d.id == id_of(0x22); });
    t.segments.clear();
    // base_frontier may be set only when there is a base segment, and this state has none.
    t.base_frontier.reset();
    t.next_event_seq = next;
    for (size_t i = 0; i < ranges.size(); ++i) {
        // The ids run 0x24, 0x25 and so on. An eighth range would reach 0x2B, which is the text
        // barrier's id.
        const uint8_t n = static_cast<uint8_t>(0x24 + i);
        // The LSN bounds 1 and 2 are given again for the descriptor below, since a segment and its
        // descriptor must agree on them.
        t.segments.push_back(segment(n, SearchSegmentRole::Delta, SearchSegmentFormat::TextV4, ranges[i], 1, 2));
        // Deltas have to carry signed statistics; absolute values are accepted in a base alone.
        t.segments.back().stats = SearchSegmentStats::text(SearchStatValue::of_delta(1), SearchStatValue::of_delta(1), 0);
        m.ssts.push_back(index_sst(n, SstKind::TextIndex, "docs", 1, 2));
    }
}

// These are the printed forms of id_of(n): the first byte is 01, the last is n, in lower-case hex.
const std::string kId11 = "01000000-0000-0000-0000-000000000011";
const std::string kId12 = "01000000-0000-0000-0000-000000000012";
const std::string kId21 = "01000000-0000-0000-0000-000000000021";
const std::string kId22 = "01000000-0000-0000-0000-000000000022";
const std::string kId2B = "01000000-0000-0000-0000-00000000002b";

std::string docs(int invariant, const std::string& message) {
    return "search LSM invariant " + std::to_string(invariant) + " failed for 'docs': " + message;
}
std::string emb(int invariant, const std::string& message) {
    return "search LSM invariant " + std::to_string(invariant) + " failed for 'emb': " + message;
}

struct Case {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // A new manifest per row keeps one row's edit from reaching the next, so rows can be added
        // or moved freely.
        Manifest m = valid_manifest();
        c.change(m);
        EXPECT_EQ(outcome(m), c.expected) << c.name;
    }
}

TEST(SearchLsmValidation, FixtureAndTrivialManifestsAreValid) {
    // With no search states there is nothing to check, so an empty manifest passes.
    EXPECT_EQ(outcome(Manifest{}), "ok");
    EXPECT_EQ(outcome(valid_manifest()), "ok");
}

// Uniqueness is judged on kind and name together. A repeated state breaks invariant 2, while a
// vector state named like the text state does not and fails later for want of a declaration. A
// missing declaration and a doubled one give the same error. The signature covers the schema too,
// so adding a property to label "Doc" makes the stored one stale although the index declaration is
// unchanged.
TEST(SearchLsmValidation, IdentityAndUniqueness) {
    run_cases({
        {"same kind and name twice", [](Manifest& m) { m.search_lsm.push_back(m.search_lsm[0]); },
         docs(2, "more than one state has the same kind and index name")},
        {"text and vector state may share a name",
         [](Manifest& m) {
             // An undeclared vector index "docs": its own identity check fails, not invariant 2.
             SearchLsmState v = vector_state(m);
             // The copy still names the segments and barrier of "emb", yet the identity error is
             // the one reported.
             v.index_name = "docs";
             m.search_lsm.push_back(v);
         },
         docs(1, "catalog descriptor is missing or ambiguous")},
        {"descriptor gone", [](Manifest& m) { m.text_indexes.clear(); },
         docs(1, "catalog descriptor is missing or ambiguous")},
        {"descriptor ambiguous", [](Manifest& m) { m.text_indexes.push_back(m.text_indexes[0]); },
         docs(1, "catalog descriptor is missing or ambiguous")},
        {"signature stale",
         [](Manifest& m) { m.schema.labels["Doc"].properties.push_back(prop("kind", DataTypeKind::LargeUtf8, true, false)); },
         docs(1, "catalog signature does not match the registered descriptor/schema")},
        {"nil generation", [](Manifest& m) { text_state(m).generation_id = {}; }, docs(1, "generation UUID is nil")},
    });
}

// Claims are taken in state order: "docs" comes first and keeps 0x21 and 0x2B, so "emb" is named
// as the second claimant. The link is checked both ways, since a segment needs exactly one
// matching descriptor and an index descriptor that no state names is an error as well. The allowed
// formats depend on both kind and role: TextV3Base is refused for a text delta but accepted for a
// text base in the LegacyBases rows.
TEST(SearchLsmValidation, SegmentDescriptors) {
    run_cases({
        {"segment listed twice", [](Manifest& m) { text_state(m).segments.push_back(text_state(m).segments[1]); },
         docs(4, "segment " + kId22 + " is listed more than once")},
        {"segment claimed by another state",
         [](Manifest& m) { vector_state(m).segments[0].sst_id = id_of(0x21); },
         emb(4, "descriptor " + kId21 + " is already claimed by 'docs'")},
        {"barrier shared by two states", [](Manifest& m) { vector_state(m).compat_barrier_sst_id = id_of(0x2B); },
         emb(4, "descriptor " + kId2B + " is already claimed by 'docs'")},
        {"descriptor missing",
         [](Manifest& m) { std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x22); }); },
         docs(4, "descriptor " + kId22 + " is missing")},
        {"descriptor twice", [](Manifest& m) { m.ssts.push_back(sst(m, 0x22)); },
         docs(4, "descriptor UUID " + kId22 + " is not unique")},
        {"wrong scope", [](Manifest& m) { sst(m, 0x22).scope = "other"; },
         docs(4, "descriptor " + kId22 + " has kind/scope TextIndex/'other', expected TextIndex/'docs'")},
        {"wrong kind", [](Manifest& m) { sst(m, 0x22).kind = SstKind::VectorGraph; },
         docs(4, "descriptor " + kId22 + " has kind/scope VectorGraph/'docs', expected TextIndex/'docs'")},
        {"wrong statistics variant", [](Manifest& m) { sst(m, 0x22).kind_specific.value = NodesStats{}; },
         docs(4, "descriptor " + kId22 + " has mismatched kind statistics")},
        {"vector build parameters differ",
         [](Manifest& m) { auto& a = std::get<VectorGraphStats>(sst(m, 0x31).kind_specific.value).alpha;
             // This moves alpha by the smallest possible float step, so the comparison with the
             // catalog has to be exact and not within a tolerance.
             a = std::nextafter(a, 2.0f); },
         emb(4, "segment descriptor 01000000-0000-0000-0000-000000000031 disagrees with its catalog configuration")},
        {"vector metric differs",
         [](Manifest& m) { std::get<VectorGraphStats>(sst(m, 0x31).kind_specific.value).metric = "dot"; },
         emb(4, "segment descriptor 01000000-0000-0000-0000-000000000031 disagrees with its catalog configuration")},
        {"legacy format as delta", [](Manifest& m) { text_state(m).segments[1].format = SearchSegmentFormat::TextV3Base; },
         docs(4, "segment " + kId22 + " format TextV3Base is invalid for Text Delta")},
        {"unknown format", [](Manifest& m) { vector_state(m).segments[0].format = SearchSegmentFormat::Unknown; },
         emb(4, "segment 01000000-0000-0000-0000-000000000031 format Unknown is invalid for Vector Base")},
        {"format of the other kind", [](Manifest& m) { text_state(m).segments[0].format = SearchSegmentFormat::VectorV6; },
         docs(4, "segment " + kId21 + " format VectorV6 is invalid for Text Base")},
        {"reversed bounds",
         [](Manifest& m) {
             // The minimum is raised above the maximum in both the segment and the descriptor.
             // Changing one side alone would make the two disagree, which is a different error.
             text_state(m).segments[1].min_lsn = 21;
             sst(m, 0x22).min_lsn = 21;
         },
         docs(4, "segment " + kId22 + " has reversed LSN bounds")},
        {"reversed bounds of an empty segment pass",
         [](Manifest& m) {
             // The same reversed bounds pass once the segment has no mutations. All three counts
             // are zeroed so that they still add up, 0 + 0 = 0.
             auto& s = text_state(m).segments[1];
             s.min_lsn = 21;
             s.mutation_count = s.live_payload_count = s.suppress_count = 0;
             sst(m, 0x22).min_lsn = 21;
         },
         "ok"},
        {"counts do not add up", [](Manifest& m) { text_state(m).segments[1].live_payload_count = 3; },
         docs(4, "segment " + kId22 + " mutation counts do not add up")},
        {"counts overflow",
         [](Manifest& m) {
             // The largest uint64_t plus 1 wraps to 0, which equals the mutation count set below.
             // A plain unsigned sum would accept this row, so the addition must detect the
             // overflow.
             auto& s = text_state(m).segments[1];
             s.live_payload_count = std::numeric_limits<uint64_t>::max();
             s.suppress_count = 1;
             s.mutation_count = 0;
         },
         docs(4, "segment " + kId22 + " mutation counts do not add up")},
        {"filter properties unsorted", [](Manifest& m) { text_state(m).segments[1].complete_filter_properties = {"b", "a"}; },
         docs(4, "segment " + kId22 + " filter properties are not strictly sorted")},
        {"filter properties repeated", [](Manifest& m) { text_state(m).segments[1].complete_filter_properties = {"a", "a"}; },
         docs(4, "segment " + kId22 + " filter properties are not strictly sorted")},
        {"LSN bounds differ from the descriptor", [](Manifest& m) { sst(m, 0x22).max_lsn = 19; },
         docs(4, "segment " + kId22 + " LSN bounds disagree with its descriptor")},
        {"unclassified descriptor", [](Manifest& m) { m.ssts.push_back(index_sst(0x23, SstKind::TextIndex, "docs", 1, 2)); },
         docs(4, "physical descriptor 01000000-0000-0000-0000-000000000023 is not classified")},
    });
}

// The text base as an adopted v3 object: counts and fingerprint must match its descriptor.
void legacy_text_base(Manifest& m) {
    // The values set here agree on purpose: 4 mutations, 4 live payloads, 0 suppressions and a row
    // count of 4. Rows that use this helper then disturb one part.
    auto& s = text_state(m).segments[0];
    s.format = SearchSegmentFormat::TextV3Base;
    s.mutation_count = s.live_payload_count = 4;
    s.suppress_count = 0;
    sst(m, 0x21).row_count = 4;
    // The fingerprint comes last because it is computed from the descriptor as it stands at this
    // point; editing the descriptor first keeps the two in agreement.
    s.content_xxh3 = search_lsm::legacy_base_fingerprint(sst(m, 0x21), s.format, s.complete_filter_properties);
}

TEST(SearchLsmValidation, LegacyBases) {
    run_cases({
        {"matching fingerprint", legacy_text_base, "ok"},
        {"row count differs",
         [](Manifest& m) {
             legacy_text_base(m);
             // The segment still counts 4 while the descriptor now says 5.
             sst(m, 0x21).row_count = 5;
         },
         docs(4, "legacy base segment " + kId21 + " has inconsistent physical counts")},
        {"suppressions in a legacy base",
         [](Manifest& m) {
             legacy_text_base(m);
             auto& s = text_state(m).segments[0];
             // 3 live and 1 suppressed still add up to 4, so the general count check is satisfied.
             // The row shows that a legacy base may hold no suppressions at all.
             s.live_payload_count = 3;
             s.suppress_count = 1;
         },
         docs(4, "legacy base segment " + kId21 + " has inconsistent physical counts")},
        {"descriptor changed after adoption",
         [](Manifest& m) {
             legacy_text_base(m);
             // One byte more after the fingerprint was taken is enough to make it disagree,
             // although the row count still matches.
             sst(m, 0x21).size_bytes += 1;
         },
         docs(4, "legacy base segment " + kId21 + " descriptor/footer fingerprint disagrees")},
    });
}

// Most barrier faults fall under invariant 3, but a barrier whose descriptor is absent is reported
// under 4, like a missing segment descriptor. The limit for the object is 1048576 + 28 bytes, so
// the row with 29 is one byte over. In the last row descriptor 0x2B stays in the manifest without
// a state naming it, and the reported fault is the active state's lack of a barrier.
TEST(SearchLsmValidation, Barrier) {
    run_cases({
        {"barrier is a segment", [](Manifest& m) { text_state(m).compat_barrier_sst_id = id_of(0x22); },
         docs(3, "compatibility barrier is also listed as a data segment")},
        {"barrier scope", [](Manifest& m) { sst(m, 0x2B).scope = "x"; },
         docs(3, "descriptor " + kId2B + " has kind/scope TextIndex/'x', expected TextIndex/'docs'")},
        {"barrier statistics", [](Manifest& m) { sst(m, 0x2B).kind_specific.value = NodesStats{}; },
         docs(3, "descriptor " + kId2B + " has mismatched kind statistics")},
        {"barrier missing",
         [](Manifest& m) { std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x2B); }); },
         docs(4, "descriptor " + kId2B + " is missing")},
        {"barrier too large", [](Manifest& m) { sst(m, 0x2B).size_bytes = 1048576 + 29; },
         docs(3, "barrier descriptor is not the canonical zero-valued artifact")},
        {"barrier with rows", [](Manifest& m) { sst(m, 0x2B).row_count = 1; },
         docs(3, "barrier descriptor is not the canonical zero-valued artifact")},
        {"active without barrier", [](Manifest& m) { text_state(m).compat_barrier_sst_id.reset(); },
         docs(3, "active generation has no compatibility barrier")},
    });
}

// A state that is still Building may lack segments, coverage and a barrier, but what it does have
// is checked as strictly as in an active one.
TEST(SearchLsmValidation, BuildingStates) {
    run_cases({
        {"building state with nothing yet",
         [](Manifest& m) {
             SearchLsmState& t = text_state(m);
             // All three text descriptors go because the state stops naming them. Nodes tables
             // 0x11 and 0x12 stay uncovered by this state, which an active state would not be
             // allowed.
             std::erase_if(m.ssts, [](const SstDescriptor& d) {
                 return d.id == id_of(0x21) || d.id == id_of(0x22) || d.id == id_of(0x2B);
             });
             t.status = SearchLsmStatus::Building;
             t.segments.clear();
             t.coverage.clear();
             t.base_frontier.reset();
             t.compat_barrier_sst_id.reset();
         },
         "ok"},
        {"building state's segments are still checked",
         [](Manifest& m) {
             text_state(m).status = SearchLsmStatus::Building;
             // 9 live payloads no longer match the mutation count, and the status gives no
             // exemption from that sum.
             text_state(m).segments[1].live_payload_count = 9;
         },
         docs(4, "segment " + kId22 + " mutation counts do not add up")},
        {"building state's barrier is still checked",
         [](Manifest& m) {
             text_state(m).status = SearchLsmStatus::Building;
             // A barrier's LSN bounds are part of its zero-valued shape, so a minimum of 1 spoils
             // it.
             sst(m, 0x2B).min_lsn = 1;
         },
         docs(3, "barrier descriptor is not the canonical zero-valued artifact")},
        {"building state skips coverage", [](Manifest& m) {
             text_state(m).status = SearchLsmStatus::Building;
             text_state(m).coverage.clear();
         }, "ok"},
    });
}

TEST(SearchLsmValidation, SegmentStructure) {
    run_cases({
        {"segment without ranges", [](Manifest& m) { text_state(m).segments[1].event_ranges.clear(); },
         docs(5, "segment has no event ranges")},
        {"range past the frontier", [](Manifest& m) { text_state(m).segments[1].event_ranges = {{1, 3}}; },
         docs(5, "segment has invalid event range 1..3 for frontier 2")},
        {"empty range", [](Manifest& m) { text_state(m).segments[1].event_ranges = {{1, 1}}; },
         docs(5, "segment has invalid event range 1..1 for frontier 2")},
        {"ranges out of order inside a segment",
         [](Manifest& m) { text_deltas_only(m, {{{2, 3}, {0, 1}}, {{1, 2}}}, 3); },
         docs(5, "segment ranges overlap or are out of order")},
        {"first events not increasing", [](Manifest& m) { text_deltas_only(m, {{{1, 2}}, {{0, 1}}}, 2); },
         docs(5, "segments are not strictly ordered by first event")},
        {"base second", [](Manifest& m) { text_state(m).segments[1].role = SearchSegmentRole::Base; },
         docs(5, "base is not the first segment")},
        {"base without frontier", [](Manifest& m) { text_state(m).base_frontier.reset(); },
         docs(5, "base_frontier and base segment disagree")},
        {"frontier without base", [](Manifest& m) {
             // The deltas tile 0..2 without fault, so the frontier set below with no base behind
             // it is the sole mistake.
             text_deltas_only(m, {{{0, 1}}, {{1, 2}}}, 2);
             text_state(m).base_frontier = 1;
         }, docs(5, "base_frontier and base segment disagree")},
        {"base shorter than its frontier", [](Manifest& m) { text_state(m).base_frontier = 2; },
         docs(5, "base must own exactly the contiguous prefix 0..base_frontier")},
        {"delta inside the base prefix",
         [](Manifest& m) {
             SearchLsmState& t = text_state(m);
             // The base owns 0..2 and the delta 1..3. Their first events 0 and 1 are in order and
             // both end within 3, so the row gets past those checks and fails because 1 is less
             // than the base frontier 2.
             t.next_event_seq = 3;
             t.base_frontier = 2;
             t.segments[0].event_ranges = {{0, 2}};
             t.segments[1].event_ranges = {{1, 3}};
         },
         docs(5, "delta begins before the base frontier")},
        {"touching deltas tile", [](Manifest& m) {
             // Event 5 is excluded from the first range and included in the second, so the deltas
             // touch without overlapping. The next row starts the second at 4, which gives event 4
             // two segments.
             text_deltas_only(m, {{{0, 5}}, {{5, 9}}}, 9);
             // The fixture's coverage of 0..1 and 1..2 would lie wholly in the first delta. Here
             // each table's entry matches one delta, with the tables' real max LSNs 10 and 20.
             text_state(m).coverage = {covers(0x11, 10, 0, 5), covers(0x12, 20, 5, 9)};
         }, "ok"},
        {"overlapping deltas", [](Manifest& m) { text_deltas_only(m, {{{0, 5}}, {{4, 9}}}, 9); },
         docs(5, "segment event ranges overlap")},
    });
}

// An active state needs exactly one entry for each Nodes table in the manifest, and the entry must
// repeat that table's max LSN. The check works in both directions: an entry without a table fails,
// and so does a table without an entry, as when 0x13 is added. The row with a doubled table id
// leaves the coverage untouched, which shows that the manifest's own table ids are checked as
// well.
TEST(SearchLsmValidation, Coverage) {
    run_cases({
        {"entry twice", [](Manifest& m) { text_state(m).coverage.push_back(covers(0x11, 10, 0, 1)); },
         docs(6, "Nodes SST " + kId11 + " has more than one coverage entry")},
        {"entry for a missing table", [](Manifest& m) { text_state(m).coverage[1] = covers(0x19, 20, 1, 2); },
         docs(6, "coverage references missing Nodes SST 01000000-0000-0000-0000-000000000019")},
        {"table id twice in the manifest", [](Manifest& m) { m.ssts.push_back(nodes_sst(0x12, 20)); },
         docs(6, "Nodes SST UUID " + kId12 + " is not unique")},
        {"max LSN differs", [](Manifest& m) { text_state(m).coverage[1].node_sst_max_lsn = 21; },
         docs(6, "coverage max LSN for " + kId12 + " is 21, descriptor has 20")},
        {"entry without ranges", [](Manifest& m) { text_state(m).coverage[1].event_ranges.clear(); },
         docs(6, "coverage has no event ranges")},
        {"uncovered table", [](Manifest& m) { m.ssts.push_back(nodes_sst(0x13, 5)); },
         docs(6, "Nodes SST 01000000-0000-0000-0000-000000000013 has no coverage entry")},
    });
}

// Events from 0 up to next_event_seq must each have one owner, either a segment or a proven-empty
// range. Coverage is then compared with that ownership: a segment entry has to lie inside a single
// segment, a proven-empty entry inside a proven-empty range, and a logical rewrite needs no such
// owner but does need a non-zero digest.
TEST(SearchLsmValidation, EventOwnership) {
    run_cases({
        {"ownership stops short", [](Manifest& m) { text_state(m).next_event_seq = 3; },
         docs(7, "event ownership ends at 2, next_event_seq is 3")},
        {"no owner at all", [](Manifest& m) {
             text_deltas_only(m, {}, 0);
             text_state(m).coverage.clear();
             // This erases by position, so the two Nodes tables must still be at the front;
             // text_deltas_only removes other descriptors and keeps the order of the rest.
             m.ssts.erase(m.ssts.begin(), m.ssts.begin() + 2);  // no Nodes tables left to cover
             // The vector state has to be emptied as well, because its coverage would refer to the
             // erased tables. Its segment, base frontier and event count go together, and
             // descriptor 0x31 follows since no segment names it any longer.
             vector_state(m).coverage.clear();
             vector_state(m).segments.clear();
             vector_state(m).base_frontier.reset();
             vector_state(m).next_event_seq = 0;
             std::erase_if(m.ssts, [](const SstDescriptor& d) { return d.id == id_of(0x31); });
         }, "ok"},
        {"gap", [](Manifest& m) {
             // The segments own 0..2 and the proven-empty range owns 3..4. The last owner does
             // reach next_event_seq, so the fault is the unowned event 2 and not an early end.
             text_state(m).next_event_seq = 4;
             text_state(m).proven_empty_event_ranges = {{3, 4}};
         }, docs(7, "search event coverage has a gap")},
        {"two owners", [](Manifest& m) { text_state(m).proven_empty_event_ranges = {{1, 2}}; },
         docs(7, "search events have multiple owners")},
        {"proven-empty past the frontier", [](Manifest& m) { text_state(m).proven_empty_event_ranges = {{2, 5}}; },
         docs(7, "proven-empty has invalid event range 2..5 for frontier 2")},
        {"proven-empty range owns the tail",
         [](Manifest& m) {
             text_state(m).next_event_seq = 3;
             text_state(m).proven_empty_event_ranges = {{2, 3}};
             // Every event up to 3 has an owner, but this entry spans event 1 in the delta and
             // event 2 in the proven-empty range, so it fits neither owner alone.
             text_state(m).coverage[1].event_ranges = {{1, 3}};
         },
         docs(7, "coverage disposition for Nodes SST " + kId12 + " disagrees with event ownership")},
        {"proven-empty coverage inside its range",
         [](Manifest& m) {
             text_state(m).next_event_seq = 3;
             text_state(m).proven_empty_event_ranges = {{2, 3}};
             // The entry now lies wholly inside the proven-empty range. Event 1 is then owned by
             // the delta but named by no coverage entry, and that is accepted.
             text_state(m).coverage[1].event_ranges = {{2, 3}};
             text_state(m).coverage[1].disposition = CoverageDisposition::proven_empty(1, 9);
         },
         "ok"},
        {"unknown disposition", [](Manifest& m) { text_state(m).coverage[0].disposition = {}; },
         docs(7, "active coverage has unknown disposition")},
        {"proven-empty without digest",
         [](Manifest& m) { text_state(m).coverage[0].disposition = CoverageDisposition::proven_empty(1, 0); },
         docs(7, "ProvenEmpty coverage has a zero classifier version or digest")},
        {"proven-empty over a segment's events",
         [](Manifest& m) { text_state(m).coverage[0].disposition = CoverageDisposition::proven_empty(1, 9); },
         docs(7, "coverage disposition for Nodes SST " + kId11 + " disagrees with event ownership")},
        {"logical rewrite with zero digest",
         [](Manifest& m) { text_state(m).coverage[0].disposition = CoverageDisposition::logical_rewrite(0); },
         docs(7, "LogicalRewrite coverage has input digest zero")},
        {"logical rewrite needs no owner",
         [](Manifest& m) { text_state(m).coverage[0].disposition = CoverageDisposition::logical_rewrite(5); }, "ok"},
        {"segment coverage across two segments", [](Manifest& m) { text_state(m).coverage[0].event_ranges = {{0, 2}}; },
         docs(7, "coverage disposition for Nodes SST " + kId11 + " disagrees with event ownership")},
    });
}

// Base statistics are absolute starting values and delta statistics are signed changes added to
// them. The running totals may reach zero but not go below it or overflow, and a corpus with no
// documents must have no length. Conflict counts fall under invariant 10 and fail when they are
// above zero, in the state as well as in a segment. The row with the smallest int64_t matters
// because its magnitude, 2^63, has no positive int64_t counterpart, so the subtraction cannot
// simply negate it.
TEST(SearchLsmValidation, Statistics) {
    using V = SearchStatValue;
    run_cases({
        {"text with vector statistics",
         [](Manifest& m) { text_state(m).segments[1].stats = SearchSegmentStats::vector(V::of_delta(1)); },
         docs(8, "text segment has non-text statistics")},
        {"term frequency violations",
         [](Manifest& m) { text_state(m).segments[1].stats.term_df_violation_count = 1; },
         docs(8, "text segment reports invalid/overflowing term document frequencies")},
        {"length without documents",
         [](Manifest& m) { text_state(m).segments[0].stats.doc_count = V::of_absolute(0); },
         docs(8, "zero-document corpus has non-zero total length")},
        {"vector with text statistics",
         [](Manifest& m) { vector_state(m).segments[0].stats = SearchSegmentStats::text(V{}, V{}, 0); },
         emb(8, "vector segment has non-vector statistics")},
        {"signed base", [](Manifest& m) { text_state(m).segments[0].stats.doc_count = V::of_delta(5); },
         docs(8, "base doc_count is signed instead of absolute")},
        {"absolute delta", [](Manifest& m) { text_state(m).segments[1].stats.total_len = V::of_absolute(5); },
         docs(8, "delta total_len is absolute instead of signed")},
        {"documents become negative",
         [](Manifest& m) {
             // 2 documents less 3 would give -1.
             text_state(m).segments[0].stats.doc_count = V::of_absolute(2);
             text_state(m).segments[1].stats.doc_count = V::of_delta(-3);
         },
         docs(8, "doc_count overflows or becomes negative")},
        {"documents reach zero exactly",
         [](Manifest& m) {
             // 3 documents less 3 leaves 0, which is allowed. The length delta of -50 takes the
             // total length down with them, since a length without documents would be refused.
             text_state(m).segments[0].stats.doc_count = V::of_absolute(3);
             text_state(m).segments[1].stats.doc_count = V::of_delta(-3);
             text_state(m).segments[1].stats.total_len = V::of_delta(-50);
         },
         "ok"},
        {"length overflows",
         [](Manifest& m) { text_state(m).segments[0].stats.total_len = V::of_absolute(std::numeric_limits<uint64_t>::max()); },
         docs(8, "total_len overflows or becomes negative")},
        {"most negative delta",
         [](Manifest& m) { text_state(m).segments[1].stats.doc_count = V::of_delta(std::numeric_limits<int64_t>::min()); },
         docs(8, "doc_count overflows or becomes negative")},
        {"state reports conflicts", [](Manifest& m) { text_state(m).equal_lsn_conflict_count = 1; },
         docs(10, "equal-LSN records with different payload fingerprints were reported")},
        {"segment reports conflicts", [](Manifest& m) { vector_state(m).segments[0].equal_lsn_conflict_count = 2; },
         emb(10, "equal-LSN records with different payload fingerprints were reported")},
    });
}

// A barrier is recognised from its descriptor alone, without reading the object. The accepted
// sizes run from 29 to 1048604 bytes, which is 28 bytes plus a footer of 1 to 1048576 bytes. The
// rows start from the vector barrier, whose statistics include a metric and an alpha; the text
// form is checked at the end.
TEST(SearchLsmValidation, BarrierShape) {
    Manifest m = valid_manifest();
    const SstDescriptor text = sst(m, 0x2B);
    const SstDescriptor vec = sst(m, 0x3B);
    EXPECT_TRUE(search_lsm::is_search_lsm_barrier(text));
    EXPECT_TRUE(search_lsm::is_search_lsm_barrier(vec));
    struct Case {
        std::string name;
        std::function<void(SstDescriptor&)> change;
        bool barrier;
    };
    // The match is exact. A trailing blank in the metric is enough to fail, and so is -0.0f, which
    // compares equal to 0.0f with ==, so the check has to look at the sign or the bits. Presence
    // counts too: a default BloomDescriptor disqualifies the object.
    const Case cases[] = {
        {"smallest object", [](SstDescriptor& d) { d.size_bytes = 29; }, true},
        {"below the smallest", [](SstDescriptor& d) { d.size_bytes = 28; }, false},
        {"largest object", [](SstDescriptor& d) { d.size_bytes = 1048576 + 28; }, true},
        {"above the largest", [](SstDescriptor& d) { d.size_bytes = 1048576 + 29; }, false},
        {"nil id", [](SstDescriptor& d) { d.id = {}; }, false},
        {"other suffix", [](SstDescriptor& d) { d.path = "sst/level0/x.sl"; }, false},
        {"key bounds", [](SstDescriptor& d) { d.max_key.bytes[15] = 1; }, false},
        {"schema version", [](SstDescriptor& d) { d.schema_version_max = 1; }, false},
        {"a bloom", [](SstDescriptor& d) { d.bloom = BloomDescriptor{}; }, false},
        {"metric with a blank",
         [](SstDescriptor& d) { std::get<VectorGraphStats>(d.kind_specific.value).metric = "compat-barrier "; }, false},
        {"negative zero alpha",
         [](SstDescriptor& d) { std::get<VectorGraphStats>(d.kind_specific.value).alpha = -0.0f; }, false},
        {"a medoid", [](SstDescriptor& d) { std::get<VectorGraphStats>(d.kind_specific.value).entry_medoid = 1; }, false},
        {"nodes kind", [](SstDescriptor& d) { d.kind = SstKind::Nodes; }, false},
    };
    for (const auto& c : cases) {
        // Each row edits its own copy, so vec stays a valid barrier throughout.
        SstDescriptor d = vec;
        c.change(d);
        EXPECT_EQ(search_lsm::is_search_lsm_barrier(d), c.barrier) << c.name;
    }
    SstDescriptor counted = text;
    // One term is enough to turn the text barrier into an ordinary index object.
    std::get<TextIndexStats>(counted.kind_specific.value).term_count = 1;
    EXPECT_FALSE(search_lsm::is_search_lsm_barrier(counted));
}

// legacy_index_is_current answers whether an index without a search state can be served by its
// older object up to a given LSN. It needs one declaration, one older object, no state for the
// index and a build record of the right kind with an accepted signature.
TEST(SearchLsmValidation, LegacyIndexCurrency) {
    // A manifest whose text index is served by one older object, built through LSN 20.
    auto legacy = [] {
        Manifest m = valid_manifest();
        // Erasing the first state removes the text state and moves the vector state to position 0,
        // so vector_state must not be used on this manifest.
        m.search_lsm.erase(m.search_lsm.begin());
        std::erase_if(m.ssts, [](const SstDescriptor& d) {
            return d.id == id_of(0x21) || d.id == id_of(0x22) || d.id == id_of(0x2B);
        });
        m.ssts.push_back(index_sst(0x40, SstKind::TextIndex, "docs", 1, 20));
        SearchIndexBuildState b;
        b.kind = SstKind::TextIndex;
        b.name = "docs";
        b.catalog_signature = search_lsm::text_catalog_signature(m.text_indexes[0]);
        // The record's LSN matches the object's max LSN of 20, so a request for 20 is met and one
        // for 21 is not.
        b.max_node_lsn = 20;
        m.search_index_builds.push_back(b);
        return m;
    };
    auto current = [](const Manifest& m, uint64_t lsn) {
        return search_lsm::legacy_index_is_current(m, SearchIndexKind::Text, "docs", lsn);
    };
    EXPECT_TRUE(current(legacy(), 20));
    EXPECT_FALSE(current(legacy(), 21));  // the object and the record stop at 20
    {
        Manifest m = legacy();
        // A build record may hold either text_catalog_signature or this JSON form. The signature
        // from catalog_signature_for belongs to search states and is refused here.
        m.search_index_builds[0].catalog_signature = search_lsm::text_descriptor_json(m.text_indexes[0]);
        EXPECT_TRUE(current(m, 20)) << "the descriptor JSON form is accepted";
        m.search_index_builds[0].catalog_signature = *search_lsm::catalog_signature_for(m, SearchIndexKind::Text, "docs");
        EXPECT_FALSE(current(m, 20)) << "the state form is not a build signature";
    }
    {
        Manifest m = legacy();
        m.search_lsm.push_back(valid_manifest().search_lsm[0]);
        // Even a state that is not active yet takes the index away from the legacy path.
        m.search_lsm.back().status = SearchLsmStatus::Building;
        EXPECT_FALSE(current(m, 20)) << "any state of the index wins";
    }
    {
        Manifest m = legacy();
        // The second object has the same bounds as the first, so the count alone makes the answer
        // false.
        m.ssts.push_back(index_sst(0x41, SstKind::TextIndex, "docs", 1, 20));
        EXPECT_FALSE(current(m, 20)) << "two older objects";
    }
    {
        Manifest m = legacy();
        // This descriptor has the index's kind and scope, as 0x41 above does, but its barrier
        // shape keeps it out of the count of older objects.
        m.ssts.push_back(search_lsm::barrier_descriptor(valid_manifest().search_lsm[0], id_of(0x42), 0, "sst/level0/b.slb", 64));
        EXPECT_TRUE(current(m, 20)) << "a barrier is not an older object";
    }
    {
        Manifest m = legacy();
        m.text_indexes.push_back(m.text_indexes[0]);
        EXPECT_FALSE(current(m, 20)) << "ambiguous declaration";
    }
    {
        Manifest m = legacy();
        // The name, signature and LSN still match, so the record is passed over for its kind
        // alone.
        m.search_index_builds[0].kind = SstKind::VectorGraph;
        EXPECT_FALSE(current(m, 20));
    }
}

}  // namespace
}  // namespace korvel
