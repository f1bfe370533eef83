/*
 * Tests the external sort behind the text index build, from records through sorted run files to
 * merged output. Records go into a SortBuffer, which sorts and spills them as a Run; RunSlots
 * gathers runs in tiers and merges a tier when it is full; RunReader and RunMerge stream the
 * records back in order. The helpers write a run, read it to the end, or copy it with chosen bytes
 * changed. Runs are moved from step to step, so each one is used once, and a merge relies on its
 * inputs being sorted.
 */
#include "storage/sst/text/v4/run_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "storage/spool/spool_dir.h"
#include "storage/sst/text/v4/sort_buffer.h"
#include "text_v4_test_util.h"

namespace korvel::text_v4 {
namespace {

const std::string kDir = spool::temp_dir();
// The record limit handed to readers, slots and merges; one test uses a much smaller one to reach
// the boundary.
constexpr uint64_t kLimit = 32768;

// Records are written in the order given, without sorting. The merge tests rely on this to produce
// runs that are out of order or repeat a record.
StorageResult<Run> write(const std::vector<SortRecord>& records) {
    RunWriter w = KORVEL_TRY(RunWriter::create(kDir));
    for (const auto& r : records) KORVEL_TRY(w.encode_record(r));
    return std::move(w).write_run();
}

StorageResult<std::vector<SortRecord>> read_all(Run run, uint64_t limit = kLimit) {
    RunReader r = KORVEL_TRY(RunReader::open(std::move(run), limit));
    std::vector<SortRecord> out;
    while (auto rec = KORVEL_TRY(r.next_record())) out.push_back(std::move(*rec));
    // Asks once more after the end: an exhausted reader has to keep answering with no record
    // instead of reading on.
    if (KORVEL_TRY(r.next_record())) return err(StorageError::invariant("record after the end"));
    return out;
}

using testing::invariant;

// Rewrites the run's bytes through `edit` and hands back a run of the edited file.
Run edited(Run run, const std::function<void(std::string&)>& edit, int64_t length_delta = 0) {
    std::string bytes = *run.file.read_at(0, run.length);
    edit(bytes);
    auto file = *paged_index::ScratchFile::create_in(kDir);
    EXPECT_TRUE(file.append(bytes).ok());
    EXPECT_TRUE(file.rewind().ok());
    // Only the reported length is shifted by length_delta, not the file. It is based on the
    // original run, so an edit that adds a byte makes the file longer than reported. The sum is
    // done signed because the delta may be negative.
    return Run{std::move(file), static_cast<uint64_t>(static_cast<int64_t>(run.length) + length_delta)};
}

TEST(TextV4RunFile, RecordOrder) {
    // Terms compare first, by unsigned bytes, so 0xc3 sorts after "a"; signed characters would put
    // it first. Within "a" come derived counts, then explicit counts, then occurrences. Derived
    // counts go by mutation before sign, and occurrences by document before position.
    const std::vector<SortRecord> ascending = {
        SortRecord::filter_member(std::string("\0filter:00", 10), 3),
        SortRecord::derived_df("a", 0, -1),
        SortRecord::derived_df("a", 0, 1),
        SortRecord::derived_df("a", 1, -1),
        SortRecord::explicit_df("a", -5),
        SortRecord::explicit_df("a", 2),
        SortRecord::occurrence("a", 0, 0, 2),
        SortRecord::occurrence("a", 0, 1, 2),
        SortRecord::occurrence("a", 1, 0, 1),
        SortRecord::filter_member("ab", 0),
        SortRecord::occurrence("\xc3\xa9", 0, 0, 1),
    };
    for (size_t i = 0; i + 1 < ascending.size(); ++i) {
        // Checking neighbours in both directions is enough to fix the order of the whole list,
        // provided the comparison is transitive.
        EXPECT_LT(ascending[i], ascending[i + 1]) << i;
        EXPECT_GT(ascending[i + 1], ascending[i]) << i;
    }
}

TEST(TextV4RunFile, RoundTripAndSizes) {
    auto empty = *write({});
    // A run without records is still a valid file that consists of its 28-byte header.
    EXPECT_EQ(empty.length, 28u);
    EXPECT_TRUE(read_all(std::move(empty))->empty());

    const std::vector<SortRecord> records = {
        SortRecord::filter_member(std::string("\0filter:", 8), 7), SortRecord::derived_df("", 9, -1),
        SortRecord::derived_df("x", 1, 1), SortRecord::explicit_df("x", -3), SortRecord::occurrence("x", 4, 2, 3)};
    text_v4::Run run = *write(records);
    // Each record costs 22 bytes plus its term: 28 + 30 + 22 + 69 = 149 bytes for these five
    // records.
    EXPECT_EQ(run.length, 28u + (8 + 22) + 22 + 3 * 23);
    EXPECT_EQ(*read_all(std::move(run)), records);
}

TEST(TextV4RunFile, ReaderRefusals) {
    const std::vector<SortRecord> two = {SortRecord::derived_df("ab", 1, 1), SortRecord::occurrence("ab", 0, 0, 2)};
    struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        int64_t length_delta;
        std::string error;
    };
    // A record is a 4-byte term length, the term, then 18 bytes that begin with a 1-byte tag and
    // an 8-byte ordinal. With a 2-byte term the second record starts at 52, so its tag is at 58,
    // its ordinal at 59 and its position at 67.
    const size_t second = 28 + 4 + 2 + 18;  // offset of the second record
    // Most edits also spoil the checksum, yet the structural message is expected, so those checks
    // must run while records are read, before the final comparison. The flipped ordinal still
    // forms a valid record, which leaves it to the checksum. Byte 8 is the low byte of the record
    // count, here 2.
    const Case cases[] = {
        {"magic", [](std::string& b) { b[0] = 'X'; }, 0, invariant("text v4 run magic mismatch")},
        {"reported length", [](std::string&) {}, 1, invariant("text v4 run header length mismatch")},
        {"file longer", [](std::string& b) { b.push_back('\0'); }, 0, invariant("text v4 run header length mismatch")},
        {"df sign 0", [&](std::string& b) { b[second - 1] = 0; }, 0, invariant("text v4 run record tag/body is invalid")},
        {"position = length", [&](std::string& b) { b[second + 4 + 2 + 1 + 8] = 2; }, 0,
         invariant("text v4 run record tag/body is invalid")},
        {"unknown tag", [&](std::string& b) { b[28 + 4 + 2] = 9; }, 0, invariant("text v4 run record tag/body is invalid")},
        {"ordinal flipped", [&](std::string& b) { b[second + 4 + 2 + 1] ^= 1; }, 0, invariant("text v4 run checksum mismatch")},
        {"term length too long", [&](std::string& b) { b[second] = 60; }, 0,
         invariant("text v4 run term exceeds remaining payload")},
        {"count one more", [](std::string& b) { b[8] = 3; }, 0, invariant("text v4 run record is truncated")},
        {"count one less", [](std::string& b) { b[8] = 1; }, 0, invariant("text v4 run has trailing payload")},
        {"not utf-8", [](std::string& b) { b[28 + 4] = '\xff'; }, 0, invariant("text v4 run term is not UTF-8")},
    };
    for (const Case& c : cases) {
        // Each case starts from a newly written run, so edits do not add up.
        auto got = read_all(edited(*write(two), c.edit, c.length_delta));
        ASSERT_FALSE(got.ok()) << c.name;
        EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    // The record limit: a term of limit - 66 bytes reads, one byte more does not.
    for (uint64_t len : {uint64_t{100 - 66}, uint64_t{100 - 65}}) {
        // A 34-byte term counts as 34 + 66 = 100 and just fits the limit; 35 bytes give 101 and
        // are refused.
        auto got = read_all(*write({SortRecord::derived_df(std::string(len, 'a'), 0, 1)}), 100);
        EXPECT_EQ(got.ok(), len == 34) << len;
        if (!got.ok()) {
            EXPECT_EQ(got.error().message(), invariant("text v4 run record exceeds configured build budget"));
        }
    }
}

TEST(TextV4RunFile, SpillsCarryThroughSlotsAndMergeRefusesDuplicates) {
    // No fan-in is given, and two runs fill a tier. The first spill waits in tier 0, the second
    // merges with it into tier 1, and the third waits in tier 0 again. That leaves both tiers
    // occupied after one merge.
    RunSlots slots(kDir, kLimit);
    SortBuffer buffer;
    for (int spill = 0; spill < 3; ++spill) {
        for (int i = 0; i < 5; ++i) {
            // The spill number is the only field that differs between rounds. It keeps the 3 * 5 =
            // 15 records distinct, as equal ones would fail the merge.
            buffer.push("t" + std::to_string(i), SortFields{SortKind::Occurrence, 0, 0, 1, uint64_t(spill)});
        }
        auto run = *buffer.spill(kDir);
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(buffer.size(), 0u);
        ASSERT_TRUE(slots.add_spill(std::move(*run)).ok());
    }
    EXPECT_EQ(slots.occupancy(), (std::vector<bool>{true, true}));
    EXPECT_EQ(slots.runs_spilled(), 3u);
    EXPECT_EQ(slots.run_merges(), 1u);
    // Folding merges what is left in the tiers into one run, so a single reader then sees all the
    // records in order.
    auto folded = *std::move(slots).fold();
    ASSERT_TRUE(folded.has_value());
    auto all = *read_all(std::move(*folded));
    ASSERT_EQ(all.size(), 15u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));

    EXPECT_FALSE(buffer.spill(kDir)->has_value());  // nothing buffered, no run
    buffer.push("a", SortFields{SortKind::DerivedDf, 1, 0, 0, 4});
    buffer.push("a", SortFields{SortKind::DerivedDf, 1, 0, 0, 4});
    EXPECT_EQ(buffer.spill(kDir).error().message(), invariant("text v4 external sort contains duplicate records"));
    // Cleared by hand after the failed spill, so the next case starts with an empty buffer.
    buffer.clear();
    // The same, apart and out of order: found once the term's records are sorted.
    for (uint64_t m : {5, 3, 5}) buffer.push("a", SortFields{SortKind::DerivedDf, 1, 0, 0, m});
    EXPECT_EQ(buffer.spill(kDir).error().message(), invariant("text v4 external sort contains duplicate records"));
    buffer.clear();

    // -1 and +1 of one mutation are distinct records.
    buffer.push("a", SortFields{SortKind::DerivedDf, 1, 0, 0, 4});
    buffer.push("a", SortFields{SortKind::DerivedDf, -1, 0, 0, 4});
    text_v4::Run first = **buffer.spill(kDir);
    // Each spill is free of duplicates on its own. The +1 record is in both runs, so only the
    // merge can find it.
    buffer.push("a", SortFields{SortKind::DerivedDf, 1, 0, 0, 4});
    text_v4::Run second = **buffer.spill(kDir);
    EXPECT_EQ(merge_runs(std::move(first), std::move(second), kDir, kLimit).error().message(),
              invariant("duplicate text v4 record encountered while merging"));
}

// Many runs merged at once: every record once, in order, whatever run it came from; a record
// held by two runs, or a run out of order, fails the merge wherever it sits.
TEST(TextV4RunFile, ManyRunMergeAndTiers) {
    std::vector<SortRecord> all;
    for (uint64_t d = 0; d < 60; ++d) {
        all.push_back(SortRecord::occurrence("t" + std::to_string(d % 7), d, 0, 1));
        // The counter d is different in each round, so the 120 records are distinct even though
        // terms repeat, and the two kinds share the terms t0 to t4.
        all.push_back(SortRecord::derived_df("t" + std::to_string(d % 5), d, d % 2 ? 1 : -1));
    }
    auto runs_of = [&](size_t n, std::vector<SortRecord> records) {
        std::vector<std::vector<SortRecord>> parts(n);
        // Deals the records out in turn, so neighbours in the sorted order tend to sit in
        // different runs. Each part is then sorted because the writer does not do it.
        for (size_t i = 0; i < records.size(); ++i) parts[i % n].push_back(records[i]);
        std::vector<text_v4::Run> runs;
        for (auto& p : parts) {
            std::sort(p.begin(), p.end());
            runs.push_back(*write(p));
        }
        return runs;
    };
    std::vector<SortRecord> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    for (size_t n : {1u, 2u, 5u, 9u}) {
        // One, two, five and nine runs must give the same bytes of output order, so neither the
        // number of inputs nor the distribution may affect the result.
        text_v4::Run merged = *merge_runs(runs_of(n, all), kDir, kLimit);
        EXPECT_EQ(*read_all(std::move(merged)), sorted) << n;
    }

    struct Case {
        const char* name;
        std::vector<std::vector<SortRecord>> runs;
        const char* error;
    };
    const SortRecord a = SortRecord::occurrence("a", 1, 0, 1), b = SortRecord::occurrence("b", 1, 0, 1),
                     c = SortRecord::occurrence("c", 1, 0, 1);
    // The message tells where the fault lies. A record held by two runs is a duplicate, even with
    // an empty run between them; "b" twice inside one run counts as non-increasing, just like "c"
    // before "a".
    const std::vector<Case> cases = {
        {"duplicate in the first and last of four", {{a, c}, {b}, {}, {c}}, "duplicate text v4 record encountered while merging"},
        {"one run out of order", {{b}, {c, a}, {}}, "text v4 run merge produced non-increasing records"},
        {"one run repeating a record", {{a}, {b, b}}, "text v4 run merge produced non-increasing records"},
    };
    for (const Case& k : cases) {
        std::vector<text_v4::Run> runs;
        for (const auto& r : k.runs) runs.push_back(*write(r));
        auto got = merge_runs(std::move(runs), kDir, kLimit);
        ASSERT_FALSE(got.ok()) << k.name;
        EXPECT_EQ(got.error().message(), invariant(k.error)) << k.name;
    }

    // A fan-in of 3: seven spills leave tier 0 with one run and tier 1 with two (each made of
    // three spills); the final runs are those three, merged only as they are read.
    RunSlots slots(kDir, kLimit, 3);
    std::vector<text_v4::Run> spills = runs_of(7, all);
    for (text_v4::Run& r : spills) ASSERT_TRUE(slots.add_spill(std::move(r)).ok());
    EXPECT_EQ(slots.occupancy(), (std::vector<bool>{true, true}));
    EXPECT_EQ(slots.run_merges(), 2u);
    std::vector<text_v4::Run> final_runs = *std::move(slots).take_final_runs();
    EXPECT_EQ(final_runs.size(), 3u);
    // Opening the merge does not write another file; the three runs are combined as next() is
    // called.
    RunMerge merge = *RunMerge::open(std::move(final_runs), kLimit);
    std::vector<SortRecord> streamed;
    while (auto r = *merge.next()) streamed.push_back({std::string(r->term), r->fields});
    EXPECT_EQ(streamed, sorted);
}

// Runs are read and written in blocks: records straddle block edges, and a byte changed in a
// later block still fails the checksum.
TEST(TextV4RunFile, RunsSpanningManyBlocks) {
    std::vector<SortRecord> records;
    for (uint64_t i = 0; records.size() < 12000; ++i) {
        // The varying padding gives records of different lengths, so block edges fall at different
        // places inside them.
        records.push_back(SortRecord::occurrence("term" + std::string(i % 37, 'x') + std::to_string(i), i, 0, 1));
    }
    std::sort(records.begin(), records.end());
    text_v4::Run run = *write(records);
    // Guards the test itself: without more than four blocks, the edges probed below might not
    // exist.
    ASSERT_GT(run.length, 4 * kRunReadBlock);
    EXPECT_EQ(*read_all(edited(std::move(run), [](std::string&) {})), records);

    // The document ordinal of the first record past a block edge: only the checksum sees it.
    for (uint64_t edge : {kRunReadBlock, 3 * kRunReadBlock}) {
        uint64_t at = kRunHeaderBytes;
        size_t i = 0;
        // Adds up record sizes until the offset reaches the edge. On leaving the loop, at is the
        // start of record i, the first one at or past it.
        for (; at < kRunHeaderBytes + edge; ++i) at += kRunRecordFixedBytes + records[i].term.size();
        // Skips the 4-byte length, the term and the tag to reach the low byte of the ordinal.
        // Flipping one bit there changes the ordinal by 1 and leaves a well-formed record.
        const uint64_t ordinal = at + 4 + records[i].term.size() + 1;
        text_v4::Run flipped = edited(*write(records), [&](std::string& b) { b[ordinal] ^= 0x01; });
        auto got = read_all(std::move(flipped));
        ASSERT_FALSE(got.ok()) << edge;
        EXPECT_EQ(got.error().message(), invariant("text v4 run checksum mismatch")) << edge;
    }
}

// The spill sort decides terms of up to eight bytes from their zero-padded prefix: terms that
// pad to the same prefix (a trailing zero byte, a prefix of another) must still sort as whole
// records do.
TEST(TextV4RunFile, SpillOrdersTermsThatShareTheirPrefix) {
    // Explicit lengths keep the zero bytes, which a plain literal would cut off. "a" and "a" with
    // one or two zeros pad to the same eight bytes, and so do the terms that begin with
    // "abcdefgh", so length and later bytes must decide.
    const std::vector<std::string> terms = {
        "", "a", std::string("a\0", 2), std::string("a\0\0", 3), "ab", "abcdefg", std::string("abcdefg\0", 8),
        "abcdefgh", "abcdefgha", std::string("abcdefgh\0", 9), "abcdefghb", std::string("\0", 1),
        std::string("\0x", 2), std::string("\0x\0", 3)};
    std::vector<SortRecord> records;
    for (const std::string& t : terms) {
        // Four records for each of the 14 terms, added out of order, also test the order inside a
        // term when prefixes are equal.
        records.push_back(SortRecord::occurrence(t, 2, 0, 1));
        records.push_back(SortRecord::occurrence(t, 1, 1, 2));
        records.push_back(SortRecord::derived_df(t, 5, -1));
        records.push_back(SortRecord::filter_member(t, 9));
    }
    // A fixed seed keeps the input order the same between runs of the test with one library.
    std::shuffle(records.begin(), records.end(), std::mt19937(3));
    SortBuffer buffer;
    for (const SortRecord& r : records) buffer.push(r.term, r.fields);
    // The expected order comes from comparing whole records, independently of the prefix shortcut
    // that the spill uses.
    std::sort(records.begin(), records.end());
    EXPECT_EQ(*read_all(**buffer.spill(kDir)), records);
}

}  // namespace
}  // namespace korvel::text_v4
