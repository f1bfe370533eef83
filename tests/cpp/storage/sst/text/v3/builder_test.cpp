/*
 * Exercises the build of a text index object: documents pushed in ascending NodeId order become
 * term occurrences, these are spilled as sorted run files, and finishing merges the runs and
 * assembles the object. The tests drive either the whole builder or one stage of it (buffer, run
 * writer, run reader, merge) and compare the result with bytes or a model worked out another way.
 * Many also count open descriptors and spool entries around a build, so a builder or artifact must
 * be released before the count is taken. The spool directory reaches the builder through the
 * process environment, so a SpoolDir has to exist before the builder it is meant for.
 */
#include "storage/sst/text/v3/builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "storage/flush/check_counter.h"
#include "storage/sst/text/v3/external.h"
#include "text_v3_test_util.h"
#include "soak.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of live heap bytes (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// Defined only under the address sanitizer, so each use sits inside #ifdef KORVEL_LIVE_BYTES and
// the heap bound is checked in such builds alone.
#define KORVEL_LIVE_BYTES() __sanitizer_get_current_allocated_bytes()
#endif

namespace korvel::text_v3 {
namespace {

using testing::build_object;
using testing::descriptor;
using testing::invariant_text;
using testing::message_of;
using testing::node;
using testing::open_fds;
using testing::precondition_text;
using text_v3_external::Occurrence;
using text_v3_external::OccurrenceBuffer;
using text_v3_external::OccurrenceRunReader;
using text_v3_external::OccurrenceRunWriter;
using RunFile = text_v3_external::Run;

// A private spool directory named by KORVEL_INDEX_BUILD_SPOOL_DIR for the test's lifetime.
class SpoolDir {
public:
    // mkdtemp replaces the X's in place, which is why the template is a writable array and not a
    // pointer to a literal.
    SpoolDir() {
        char tmpl[] = "/tmp/korvel_ft3_spool_XXXXXX";
        path_ = mkdtemp(tmpl);
        ::setenv("KORVEL_INDEX_BUILD_SPOOL_DIR", path_.c_str(), 1);
    }
    ~SpoolDir() {
        ::unsetenv("KORVEL_INDEX_BUILD_SPOOL_DIR");
        std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }
    // Counts the direct entries of the directory; zero after a build means that no spool file was
    // left behind.
    size_t entries() const {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path_)) ++n;
        return n;
    }

private:
    std::string path_;
};

// The share is the memory budget in bytes. The default of 1 GiB keeps small inputs from spilling
// early; a test that wants many runs passes a small one. The result is dereferenced unchecked, so
// this helper is for set-ups that must succeed.
TextV3ExternalBuilder new_builder(uint64_t share = uint64_t{1} << 30) {
    return *compaction_input::new_text_v3_builder(descriptor(), {}, share);
}

// --- Set-up ---

// Sorting, writing, merging and assembling the occurrences check for cancellation on their way:
// a build cut at any check fails as cancelled and leaves no spool file; uncut it writes the
// same object.
TEST(TextV3Builder, CancelledAtEveryCheckOfItsLongPasses) {
    SpoolDir spool;
    std::vector<std::string> texts;
    for (uint32_t d = 0; d < 1500; ++d) {
        std::string t;
        // Word numbers within a document lie at most 5 * 131 = 655 apart, less than 997, so the
        // six terms are distinct: document 0 holds w0, w131, w262, w393, w524 and w655, and
        // document 1 starts at w7.
        for (uint32_t w = 0; w < 6; ++w) t += (w ? " w" : "w") + std::to_string((d * 7 + w * 131) % 997);
        texts.push_back(t);
    }
    // 9,000 occurrences at 40 bytes each in a 128 KiB share: several runs, merged.
    const uint64_t share = 128 << 10;
    // Built before any cancel token is in scope, so this is the uncut result that the last round
    // has to reproduce.
    const std::string want = testing::build_object(texts, share);
    ASSERT_FALSE(want.empty());

    uint64_t cancelled = 0;
    // Each round cuts the build one check later. If an uncut build makes N checks, rounds 1 to N
    // end as cancelled and round N + 1 finishes having counted N, which is why the success branch
    // expects at - 1 and leaves the loop.
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        CancelToken token;
        const query_deadline::CancelScope scope(token);
        korvel::testing::CheckCounter counter(token, at);
        // The lambda gives KORVEL_TRY a function to return from, so a cancellation during a push
        // lands in the same result as one during finishing. The builder is local to it and is gone
        // before the spool directory is counted.
        StorageResult<std::optional<TextV3Artifact>> built = [&]() -> StorageResult<std::optional<TextV3Artifact>> {
            auto b = new_builder(share);
            for (uint32_t i = 0; i < texts.size(); ++i) KORVEL_TRY(b.push_text(node(i + 1), texts[i]));
            return text_v3_external::finish_blocking(std::move(b));
        }();
        if (built.ok()) {
            ASSERT_TRUE(*built);
            EXPECT_EQ(testing::artifact_bytes(**built), want);
            EXPECT_EQ(counter.checks(), at - 1) << "the build ran past a check that cancelled it";
            break;
        }
        ASSERT_TRUE(built.error().is<storage_error::Cancelled>()) << built.error().message();
        ++cancelled;
        EXPECT_EQ(spool.entries(), 0u);
        // Stops the loop if the build keeps being cancelled and never completes.
        ASSERT_LT(at, 10000u);
    }
    // Each occurrence is sorted into a run, written, merged at least once and assembled.
    EXPECT_GE(cancelled, 4 * 9000 / 4096);
}

TEST(TextV3Builder, SetUpTable) {
    SpoolDir dir;
    const std::vector<std::string> labels = {"Other", "Doc"};
    auto b = compaction_input::new_text_v3_builder(descriptor(), labels, 4096);
    ASSERT_TRUE(b.ok());
    // The id is the index of the matching label in the list, here 1 for "Doc"; an empty list
    // yields no id.
    EXPECT_EQ(b->label_id(), 1u);
    EXPECT_EQ(b->memory_budget(), 4096u);
    EXPECT_EQ(b->descriptor(), descriptor());
    EXPECT_EQ(compaction_input::new_text_v3_builder(descriptor(), {}, 4096)->label_id(), std::nullopt);
    EXPECT_EQ(message_of(compaction_input::new_text_v3_builder(descriptor(), labels, 0)),
              precondition_text("text external build memory budget must be greater than zero"));

    const std::string file = dir.path() + "/plain";
    // The temporary stream is destroyed at the end of the statement, so the file is closed and on
    // disk before the builder looks at the path.
    std::ofstream(file) << "x";
    ::setenv("KORVEL_INDEX_BUILD_SPOOL_DIR", file.c_str(), 1);
    EXPECT_EQ(message_of(compaction_input::new_text_v3_builder(descriptor(), labels, 4096)),
              precondition_text("text compaction spool path " + file + " is not a directory"));
    ::setenv("KORVEL_INDEX_BUILD_SPOOL_DIR", "", 1);
    ::setenv("KORVEL_COMPACTION_SPOOL_DIR", (dir.path() + "/missing").c_str(), 1);
    // The path in the message comes from the second variable, so that one is in use here. rfind
    // with position 0 is a prefix test: the system's reason after the colon is left open.
    EXPECT_EQ(message_of(compaction_input::new_text_v3_builder(descriptor(), labels, 4096))
                  .rfind(precondition_text("text compaction spool directory " + dir.path() + "/missing is not accessible: "), 0),
              0u);
    ::unsetenv("KORVEL_COMPACTION_SPOOL_DIR");
}

// --- Intake refusals ---

TEST(TextV3Builder, IntakeRefusalsPoisonTheBuilder) {
    SpoolDir dir;
    // One builder life: all pushes but the last must succeed, and the last must fail with the
    // given message.
    struct Case {
        const char* name;
        uint64_t share;
        std::vector<std::pair<uint32_t, std::string>> pushes;  // the last one fails
        std::string message;
    };
    // The order is strict, so a repeated id is refused like a smaller one. A record costs 40 bytes
    // plus its term: "short" takes 45 and fits in 100, while the 61-byte word takes 101 and can
    // never fit, even in an empty buffer.
    const std::vector<Case> cases = {
        {"descending NodeIds", 4096, {{2, "a"}, {1, "b"}}, precondition_text("text external builder requires strictly ascending NodeIds")},
        {"repeated NodeId", 4096, {{2, "a"}, {2, "b"}}, precondition_text("text external builder requires strictly ascending NodeIds")},
        {"record above the budget", 100, {{1, "short"}, {2, std::string(61, 'q')}},
         precondition_text("one text occurrence requires 101 logical bytes, exceeding KORVEL_INDEX_BUILD_MEMORY_BYTES=100")},
    };
    for (const Case& c : cases) {
        // Taken before the builder exists and compared after the inner block has destroyed it, so
        // a descriptor that outlives the builder shows up.
        const size_t fds = open_fds();
        {
            TextV3ExternalBuilder b = new_builder(c.share);
            for (size_t i = 0; i + 1 < c.pushes.size(); ++i) ASSERT_TRUE(b.push_text(node(c.pushes[i].first), c.pushes[i].second).ok());
            EXPECT_EQ(message_of(b.push_text(node(c.pushes.back().first), c.pushes.back().second)), c.message) << c.name;
            EXPECT_TRUE(b.poisoned()) << c.name;
            // Node 100 is above every id pushed before, so the order rule would accept it; the
            // refusal can come only from the earlier failure.
            EXPECT_EQ(message_of(b.push_text(node(100), "later")),
                      precondition_text("text external builder is poisoned by an earlier push failure"))
                << c.name;
            // Finishing fails before any file work: no spool file is created.
            EXPECT_EQ(message_of(text_v3_external::finish_blocking(std::move(b))),
                      precondition_text("cannot finish a poisoned text external builder"))
                << c.name;
        }
        EXPECT_EQ(open_fds(), fds) << c.name;
        EXPECT_EQ(dir.entries(), 0u) << c.name;
    }

    // A budget that holds exactly one record still builds: every push spills the one before.
    TextV3BuildCounters counters;
    // A one-letter term costs 40 + 1 = 41 bytes, the whole share. The two documents hold 3 + 2 = 5
    // occurrences, and each becomes a run of its own.
    const std::string one = build_object({"a b c", "b c"}, 41, &counters);
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(counters.runs_written, 5u);
    EXPECT_EQ(*testing::read_model(one), testing::model_of({{"a", "b", "c"}, {"b", "c"}}));
}

TEST(TextV3Builder, OccurrenceBufferRefusals) {
    SpoolDir dir;
    OccurrenceBuffer buffer(1 << 20, dir.path());
    // 2^32 is the first position that does not fit in 32 bits; UINT32_MAX, tried next, is the last
    // that does. The variable is set again before each push, so the position under test does not
    // depend on what push does with it.
    uint64_t position = uint64_t{1} << 32;
    EXPECT_EQ(message_of(buffer.push(position, 0, 5, "a")), invariant_text("text v3 token position exceeds u32"));
    position = UINT32_MAX;
    EXPECT_TRUE(buffer.push(position, 0, 5, "a").ok());

    // Pushing does not look for duplicates, so both pushes succeed. The pair is found when the
    // buffer is spilled.
    OccurrenceBuffer dup(1 << 20, dir.path());
    for (int i = 0; i < 2; ++i) {
        position = 3;
        ASSERT_TRUE(dup.push(position, 7, 9, "same").ok());
    }
    EXPECT_EQ(message_of(dup.spill_run()), invariant_text("text tokenizer emitted a duplicate term/doc/position occurrence"));

    // The same occurrence in two runs: the merge refuses it.
    OccurrenceBuffer across(1 << 20, dir.path());
    position = 3;
    ASSERT_TRUE(across.push(position, 7, 9, "same").ok());
    ASSERT_TRUE(across.spill_run().ok());
    position = 3;
    ASSERT_TRUE(across.push(position, 7, 9, "same").ok());
    // The first spill occupied the lowest slot, so the second has to merge with it, and the
    // duplicate surfaces as a failure of spill_run.
    EXPECT_EQ(message_of(across.spill_run()), invariant_text("duplicate text occurrence encountered while merging runs"));
}

// --- Runs ---

TEST(TextV3Builder, SpillsCarryLikeABinaryCounter) {
    SpoolDir dir;
    OccurrenceBuffer buffer(1 << 20, dir.path());
    // Slot occupancy after each spill, lowest slot first, reads as the number of spills in binary:
    // 1 is {1}, 2 is {0,1}, 3 is {1,1} and 4 is {0,0,1}. A spill that finds a slot taken merges
    // with it and carries the result upwards.
    const std::vector<std::vector<bool>> after = {{true}, {false, true}, {true, true}, {false, false, true}};
    for (uint32_t spill = 0; spill < after.size(); ++spill) {
        uint64_t position = 0;
        // The spill number serves as the document ordinal, so the merged runs share a term but
        // hold no duplicate occurrence.
        ASSERT_TRUE(buffer.push(position, spill, 1, "t").ok());
        ASSERT_TRUE(buffer.spill_run().ok());
        EXPECT_EQ(buffer.occupancy(), after[spill]) << spill;
    }
    EXPECT_EQ(buffer.runs_written(), 4u);
    // Spills 1 and 3 find the lowest slot free and merge nothing, spill 2 merges once and spill 4
    // twice. Merge outputs do not count as runs written, which stays at 4.
    EXPECT_EQ(buffer.merges(), 3u);
    // Folding consumes the buffer and joins what its slots hold into one run; the result is
    // optional inside a StorageResult, hence the double dereference below.
    auto run = std::move(buffer).fold();
    ASSERT_TRUE(run.ok() && *run);
    OccurrenceRunReader reader = *OccurrenceRunReader::open(std::move(**run), 1 << 20);
    for (uint32_t d = 0; d < 4; ++d) EXPECT_EQ(**reader.next(), (Occurrence{"t", d, 0, 1}));
    // The end of a run is stable: asking again after the last record gives nothing again and no
    // error.
    EXPECT_FALSE(*reader.next());
    EXPECT_FALSE(*reader.next());

    // One spill needs no merge.
    TextV3BuildCounters counters;
    ASSERT_FALSE(build_object({"a b", "c"}, uint64_t{1} << 30, &counters).empty());
    EXPECT_EQ(counters.runs_written, 1u);
    EXPECT_EQ(counters.run_merges, 0u);
}

// Writes the records in the order given, so callers must pass them already sorted by term,
// document and position.
RunFile write_run(const std::string& dir, const std::vector<Occurrence>& records) {
    OccurrenceRunWriter w = *OccurrenceRunWriter::create(dir);
    for (const auto& r : records) EXPECT_TRUE(w.write(text_v3_external::view_of(r)).ok());
    return *std::move(w).finish();
}

// Boils a complete read down to one string: the message of the first failure, whether in opening
// or in a record, or "ok" at the end. The run is taken by value and released with the reader on
// return.
std::string read_all(RunFile run, uint64_t limit = 1 << 20) {
    auto reader = OccurrenceRunReader::open(std::move(run), limit);
    if (!reader.ok()) return reader.error().message();
    for (;;) {
        auto r = reader->next();
        if (!r.ok()) return r.error().message();
        if (!*r) return "ok";
    }
}

// Several runs merged at once, as a larger share does: one ordered stream; an occurrence held
// by two runs fails the merge even when those runs are not read side by side.
TEST(TextV3Builder, ManyRunMerge) {
    SpoolDir dir;
    std::vector<Occurrence> all;
    for (uint32_t d = 0; d < 40; ++d) all.push_back({"t" + std::to_string(d % 6), d, d % 3, 3});
    std::vector<std::vector<Occurrence>> parts(5);
    // Dealing the records out in turn gives five runs of eight. Their terms are then out of order,
    // since the first run receives documents 0, 5 and 10 with terms t0, t5 and t4, so each part is
    // sorted before it is written.
    for (size_t i = 0; i < all.size(); ++i) parts[i % 5].push_back(all[i]);
    // Uses the library's own comparison, so the parts, the merge and the expected list agree on
    // one order.
    auto less = [](const Occurrence& x, const Occurrence& y) {
        return text_v3_external::compare_occurrences(text_v3_external::view_of(x), text_v3_external::view_of(y)) < 0;
    };
    std::vector<RunFile> runs;
    for (auto& p : parts) {
        std::sort(p.begin(), p.end(), less);
        runs.push_back(write_run(dir.path(), p));
    }
    auto merged = text_v3_external::merge_occurrence_runs(std::move(runs), dir.path(), 1 << 20);
    ASSERT_TRUE(merged.ok()) << message_of(merged);
    std::sort(all.begin(), all.end(), less);
    OccurrenceRunReader reader = *OccurrenceRunReader::open(std::move(*merged), 1 << 20);
    for (const Occurrence& o : all) EXPECT_EQ(**reader.next(), o);
    EXPECT_FALSE(*reader.next());

    std::vector<RunFile> twice;
    // The two "c" records differ in document length, 1 against 4, and are still the same
    // occurrence: term, document and position alone identify it.
    twice.push_back(write_run(dir.path(), {{"a", 1, 0, 2}, {"c", 1, 0, 1}}));
    twice.push_back(write_run(dir.path(), {{"b", 1, 0, 1}}));
    twice.push_back(write_run(dir.path(), {{"c", 1, 0, 4}}));
    EXPECT_EQ(message_of(text_v3_external::merge_occurrence_runs(std::move(twice), dir.path(), 1 << 20)),
              invariant_text("duplicate text occurrence encountered while merging runs"));
}

TEST(TextV3Builder, ChangedRunFilesFailTheirReader) {
    SpoolDir dir;
    const std::vector<Occurrence> records = {{"alpha", 0, 0, 2}, {"beta", 0, 1, 2}, {"beta", 3, 0, 1}};
    // Damages an intact run through its open file and names the message that reading it must give.
    struct Case {
        const char* name;
        std::function<void(RunFile&)> change;
        std::string message;
        // Upper bound for a single record; only the last case lowers it, to one byte less than the
        // 40 + 5 that "alpha" needs.
        uint64_t limit = 1 << 20;
    };
    // Offsets follow the layout: record count at 8, payload length at 16, first record at 28. That
    // record is a 4-byte term length, "alpha" at 32, the document at 37, the position at 41 and
    // the document length at 45. Writing 2 at 41 makes the position equal to the length 2, one
    // past the last valid one. A changed term byte that still decodes is noticed by the checksum
    // alone, while the other damaged record bytes must be reported by their own checks first.
    const std::vector<Case> cases = {
        {"intact", [](RunFile&) {}, "ok"},
        {"term byte", [](RunFile& r) { ASSERT_TRUE(r.file.write_at(28 + 4, "A").ok()); },
         invariant_text("text occurrence run checksum mismatch")},
        {"payload length", [](RunFile& r) { ASSERT_TRUE(r.file.write_at(16, std::string("\x01", 1)).ok()); },
         invariant_text("text occurrence run payload length is inconsistent")},
        {"magic", [](RunFile& r) { ASSERT_TRUE(r.file.write_at(0, "X").ok()); }, invariant_text("text occurrence run magic mismatch")},
        {"record count", [](RunFile& r) { ASSERT_TRUE(r.file.write_at(8, std::string("\x02", 1)).ok()); },
         invariant_text("text occurrence run has trailing or missing payload bytes")},
        {"term not UTF-8", [](RunFile& r) { ASSERT_TRUE(r.file.write_at(28 + 4, "\xff").ok()); },
         invariant_text("text occurrence run term is not UTF-8")},
        {"term length", [](RunFile& r) { ASSERT_TRUE(r.file.write_at(28, std::string("\x40", 1)).ok()); },
         invariant_text("text occurrence run term length exceeds remaining payload")},
        {"position at the length", [](RunFile& r) { ASSERT_TRUE(r.file.write_at(28 + 4 + 5 + 4, std::string("\x02", 1)).ok()); },
         invariant_text("text occurrence run position exceeds document length")},
        {"record above the limit", [](RunFile&) {}, invariant_text("text occurrence run record requires 45 bytes, exceeding its build limit"), 44},
    };
    for (const Case& c : cases) {
        RunFile run = write_run(dir.path(), records);
        // 28 + 21 + 2 * 20 = 89 bytes. If the layout changes, this fails and warns that the
        // offsets in the table have to move too.
        EXPECT_EQ(run.length, 28u + (4 + 5 + 12) + 2 * (4 + 4 + 12));
        c.change(run);
        EXPECT_EQ(read_all(std::move(run), c.limit), c.message) << c.name;
    }
    EXPECT_EQ(dir.entries(), 0u);
}

// --- Finishing ---

TEST(TextV3Builder, FinishEdgeCases) {
    SpoolDir dir;
    const size_t fds = open_fds();
    {
        // With no documents there is nothing to write: finishing succeeds and returns an empty
        // optional, not an error.
        auto none = text_v3_external::finish_blocking(new_builder());
        ASSERT_TRUE(none.ok());
        EXPECT_FALSE(none->has_value());
    }
    EXPECT_EQ(open_fds(), fds);

    TextV3ExternalBuilder b = new_builder();
    // Documents without a token still count as documents and get a table record of length 0,
    // although they add no occurrence and cause no run.
    ASSERT_TRUE(b.push_text(node(1), "").ok());
    ASSERT_TRUE(b.push_text(node(2), " ,;").ok());
    auto a = text_v3_external::finish_blocking(std::move(b));
    ASSERT_TRUE(a.ok() && *a) << message_of(a);
    EXPECT_EQ((*a)->term_count, 0u);
    EXPECT_EQ((*a)->doc_count, 2u);
    EXPECT_EQ((*a)->total_len, 0u);
    EXPECT_EQ((*a)->counters.runs_written, 0u);
    const std::string bytes = testing::artifact_bytes(**a);
    // Magic, two 20-byte document records, the fixed footer with an empty directory, and the
    // trailer.
    EXPECT_EQ(bytes.size(), 8u + 40 + 78 + 20);
    auto opened = verify_object(bytes);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened->footer.directory.empty());
    EXPECT_EQ(opened->footer.min_node_id, node(1));
    EXPECT_EQ(opened->footer.max_node_id, node(2));
    // Descriptors are counted only after the artifact has been released.
    a->reset();
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(dir.entries(), 0u);
}

// «ΟΔΟΣ» is indexed the way every query spells it: the analyzer's tokens are the terms.
TEST(TextV3Builder, TermsAreTheAnalyzersTokens) {
    const std::string object = build_object({"ΟΔΟΣ Ακρόπολη", "日本語"});
    auto model = testing::read_model(object);
    ASSERT_TRUE(model.ok());
    std::vector<std::string> terms;
    for (const auto& [t, _] : model->terms) terms.push_back(t);
    // Both texts are tokenised as one string. The comparison holds because no token repeats: the
    // object lists each term once, the tokenizer each occurrence.
    std::vector<std::string> expected = text::tokenize("ΟΔΟΣ Ακρόπολη 日本語");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(terms, expected);
    // The term ends in the ordinary small sigma, not the word-final form, so the last letter of
    // the capitalised word must fold to it.
    EXPECT_TRUE(model->terms.contains("οδοσ"));
    const TextV3Segment segment = *open_segment(std::make_shared<BytesSource>(SharedBytes(object)));
    TextV3SearchStats stats;
    TextV3Query q;
    q.terms = text::tokenize("οδοσ");
    static const SearchWorkspacePool pool(uint64_t{1} << 30);
    auto hits = search(std::nullopt, segment, q, stats, uint64_t{1} << 30, pool, ReadContext{});
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ((*hits)[0].node_id, node(1));
}

// Blocks of a term: 256 postings make one posting block, 257 make two (the second holds one).
TEST(TextV3Builder, PostingBlocksCutAtTwoHundredFiftySix) {
    for (size_t n : {256u, 257u}) {
        const std::string object = build_object(std::vector<std::string>(n, "t"));
        auto opened = verify_object(object);
        ASSERT_TRUE(opened.ok());
        const auto entries = *decode_dictionary_block(*decode_block_at(object, opened->footer.directory[0].block,
                                                                      opened->footer_offset, kDictionary));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].blocks.size(), n == 256 ? 1u : 2u);
        if (n == 257) {
            // Ordinals start at 0, so the 257th document has ordinal 256 and is both the first and
            // the last of its block.
            EXPECT_EQ(entries[0].blocks[1].first_document, 256u);
            EXPECT_EQ(entries[0].blocks[1].last_document, 256u);
        }
    }
}

// The smallest share (hundreds of runs) and a roomy one write the same bytes; the heap stays
// within the share plus a fixed slack; no spool file outlives a build that succeeds, fails or
// is dropped.
TEST(TextV3Builder, SmallestShareBuildsTheSameObject) {
    SpoolDir dir;
    const auto seed = static_cast<uint32_t>(korvel::testing::test_seed());
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);
    std::vector<std::string> words;
    for (int i = 0; i < 400; ++i) {
        std::string w;
        const int len = 1 + static_cast<int>(rng() % 7);
        for (int j = 0; j < len; ++j) w += static_cast<char>('a' + rng() % 6);
        words.push_back(w);
    }
    std::vector<std::string> texts;
    std::vector<std::vector<std::string>> tokens;
    for (int i = 0; i < 2000; ++i) {
        std::string t;
        const int len = static_cast<int>(rng() % 200);
        // Every third word comes from the first eight of the list, which gives a few terms very
        // long posting lists beside many rare ones. A length of 0 yields an empty document.
        for (int j = 0; j < len; ++j) t += words[rng() % (j % 3 ? words.size() : 8)] + " ";
        texts.push_back(t);
        tokens.push_back(text::tokenize(t));
    }
    const size_t fds = open_fds();

    // Builds all the texts with one share and returns the object bytes and counters. With a
    // non-null over it also records the largest excess of live heap above the share, sampled after
    // each push and not during finishing.
    auto build = [&](uint64_t share, int64_t* over) {
        TextV3ExternalBuilder b = new_builder(share);
#ifdef KORVEL_LIVE_BYTES
        // Measured after the builder is constructed, so only growth during the pushes counts. The
        // arithmetic is signed because the excess is negative while the buffer is still filling.
        const int64_t base = static_cast<int64_t>(KORVEL_LIVE_BYTES());
#endif
        for (uint32_t i = 0; i < texts.size(); ++i) {
            EXPECT_TRUE(b.push_text(node(i + 1), texts[i]).ok());
#ifdef KORVEL_LIVE_BYTES
            if (over) *over = std::max(*over, static_cast<int64_t>(KORVEL_LIVE_BYTES()) - base - static_cast<int64_t>(share));
#endif
        }
        (void)over;
        auto a = text_v3_external::finish_blocking(std::move(b));
        EXPECT_TRUE(a.ok() && *a) << message_of(a);
        return std::pair{testing::artifact_bytes(**a), (*a)->counters};
    };
    int64_t over = INT64_MIN;
    const auto [small, small_counters] = build(65536, &over);
    const auto [large, large_counters] = build(uint64_t{1} << 30, nullptr);
    // About 199,000 words at some 44 logical bytes each make 8.8 MB, roughly 133 fillings of 64
    // KiB, so 100 leaves room for the draw.
    EXPECT_GT(small_counters.runs_written, 100u);
    EXPECT_LE(small_counters.peak_logical_bytes, 65536u);
    EXPECT_EQ(large_counters.runs_written, 1u);
    EXPECT_TRUE(small == large) << "seed " << seed;
    auto model = testing::read_model(small);
    ASSERT_TRUE(model.ok()) << model.error().message();
    EXPECT_EQ(*model, testing::model_of(tokens)) << "seed " << seed;
#ifdef KORVEL_LIVE_BYTES
    // The object file's write buffer and the document being analysed come on top of the share.
    EXPECT_LT(over, int64_t{1} << 20) << "live bytes above the share";
    std::printf("%llu runs; live bytes at most %lld above the share\n",
                static_cast<unsigned long long>(small_counters.runs_written), static_cast<long long>(over));
#endif
    EXPECT_EQ(open_fds(), fds);

    // Dropped with runs in its slots, and failed halfway: nothing stays open.
    {
        TextV3ExternalBuilder b = new_builder(65536);
        for (uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(b.push_text(node(i + 1), texts[i]).ok());
        // Shows that runs really are open at this point; without it the check after the drop could
        // pass with nothing to release.
        EXPECT_GT(open_fds(), fds);
    }
    EXPECT_EQ(open_fds(), fds);
    {
        TextV3ExternalBuilder b = new_builder(65536);
        for (uint32_t i = 0; i < 300; ++i) ASSERT_TRUE(b.push_text(node(i + 1), texts[i]).ok());
        // Node 1 is below the 300 already pushed, so the order rule refuses it and poisons a
        // builder that holds open runs.
        EXPECT_FALSE(b.push_text(node(1), "late").ok());
        EXPECT_FALSE(text_v3_external::finish_blocking(std::move(b)).ok());
    }
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(dir.entries(), 0u);
}

}  // namespace
}  // namespace korvel::text_v3
