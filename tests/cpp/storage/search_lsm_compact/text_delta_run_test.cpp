// Text DeltaRuns over real FT4 deltas and Nodes tables: the merged object holds the newest
// version of every node and each term's summed document-frequency change, damaged or
// disagreeing sources stop the run, and the reconciled builder refuses what breaks its order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "../ingest/session_fixture.h"
#include "run_fixture.h"
#include "core/query_deadline.h"
#include "storage/cache/range_source.h"
#include "storage/compact/object_names.h"
#include "storage/search_lsm_compact/text_delta_run.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/text/v4/builder.h"
#include "storage/sst/text/v4/segment_reader.h"

namespace korvel::text_run_test {
namespace {

using search_delta::kCanonicalSuppressionFingerprint;
using search_delta::SearchVersionRecord;
using search_lsm_compact::PreparedSearchRun;
using testing::node_n;
using delta_run_test::env_of;
using delta_run_test::read_fd;
namespace t4 = text_v4;

// Answers for one variable and leaves others unset. The string is captured by copy, so the lookup
// stays valid after the caller's argument is gone.
env::Lookup share_env(std::string bytes) {
    return [bytes](const char* name) -> env::Value {
        if (std::string_view(name) == "KORVEL_INDEX_BUILD_MEMORY_BYTES") return bytes;
        return std::nullopt;
    };
}

// An active text state without segments. Calls return different generation ids, so the deltas of
// one stack and the reader that checks them have to use the same stored state, not a second call.
SearchLsmState text_state() {
    SearchLsmState s;
    s.index_name = "docs";
    s.kind = SearchIndexKind::Text;
    s.catalog_signature = "sig";
    s.generation_id = uuid::new_v7();
    s.status = SearchLsmStatus::Active;
    return s;
}

// A builder in reconciled mode, chosen by passing statistics as the last argument to create, where
// round() passes nullopt. The default budget is 1 MiB, and the limit case below reports half of
// it, 524288 bytes, as the workspace for one record.
t4::TextV4ExternalBuilder reconciled_builder(uint64_t budget = 1 << 20) {
    auto config = text_v4_external::config_from_env(256, 128, 3);
    EXPECT_TRUE(config.ok());
    config->memory_budget = budget;
    t4::TextV4BuildContext c;
    c.event_ranges = {{0, 2}};
    c.segment_id = uuid::new_v7();
    auto b = t4::TextV4ExternalBuilder::create(text_state(), c, *config, true, t4::TextV4ReconciledStats{1, 2, {}});
    EXPECT_TRUE(b.ok()) << b.error().message();
    return std::move(*b);
}

// With text, makes a live winner whose fingerprint is computed from that same document, so version
// and payload agree. Without text, makes a suppression with no document. The refusal cases start
// from such a consistent winner and break one thing.
t4::TextV4ReconciledWinner winner(uint64_t n, uint64_t lsn, std::optional<std::string> text) {
    t4::TextV4ReconciledWinner w;
    w.version = SearchVersionRecord::suppress(node_n(n), lsn, kCanonicalSuppressionFingerprint);
    if (text) {
        w.document = t4::TextV4Payload{*text, {}};
        const uint64_t fp = *t4::TextV4Document::analyze(*w.document)->payload_fingerprint();
        w.version = SearchVersionRecord::live(node_n(n), lsn, fp, 7);
    }
    return w;
}

TEST(TextReconciledBuilder, RefusesWhatBreaksItsOrder) {
    struct Case {
        const char* name;
        std::function<StorageResult<void>(t4::TextV4ExternalBuilder&)> steps;
        std::string want;
    };
    // The filter term is built with an explicit length of 9 because its first byte is NUL; without
    // the length the string would end there and repeat the empty-term case. The last two cases fix
    // the size limit from both sides: a title of 8192 bytes fits the 524288-byte workspace and
    // 8193 does not.
    const std::vector<Case> cases = {
        {"lsn zero", [](auto& b) { return b.push_reconciled(winner(1, 0, "a b")); },
         "precondition failed: text v4 reconciled version uses reserved LSN zero"},
        {"same node twice",
         [](auto& b) -> StorageResult<void> {
             // The first push has to succeed, or its own error would be returned and miss the
             // expected text. The second one has a higher LSN and is still refused, since a node
             // may appear once whatever its versions are.
             KORVEL_TRY(b.push_reconciled(winner(2, 5, "a")));
             return b.push_reconciled(winner(2, 6, std::nullopt));
         },
         "precondition failed: text v4 reconciled builder requires strictly ascending NodeIds"},
        {"live without document",
         [](auto& b) {
             // The version stays live while its document is taken away.
             auto w = winner(1, 5, "a");
             w.document.reset();
             return b.push_reconciled(w);
         },
         "precondition failed: text v4 reconciled live winner has no payload"},
        {"suppress with document",
         [](auto& b) {
             auto w = winner(1, 5, "a");
             // Replaces the version but keeps the document, the reverse mismatch of the case
             // above.
             w.version = SearchVersionRecord::suppress(node_n(1), 5, kCanonicalSuppressionFingerprint);
             return b.push_reconciled(w);
         },
         "precondition failed: text v4 reconciled suppress winner carries a live payload"},
        {"other fingerprint",
         [](auto& b) {
             auto w = winner(1, 5, "a");
             // Flipping one bit guarantees a value different from the computed fingerprint.
             w.version.payload_fingerprint ^= 1;
             return b.push_reconciled(w);
         },
         "precondition failed: text v4 reconciled live payload fingerprint disagrees with its winner"},
        {"empty term", [](auto& b) { return b.push_term_delta("", 1); },
         "precondition failed: text v4 reconciled term statistic has an invalid term"},
        {"filter term", [](auto& b) { return b.push_term_delta(std::string("\0filter:x", 9), 1); },
         "precondition failed: text v4 reconciled term statistic has an invalid term"},
        {"terms out of order",
         [](auto& b) -> StorageResult<void> {
             KORVEL_TRY(b.push_term_delta("b", 1));
             return b.push_term_delta("a", 1);
         },
         "precondition failed: text v4 reconciled term statistics must be strictly increasing"},
        {"poisoned",
         [](auto& b) -> StorageResult<void> {
             (void)b.push_term_delta("", 1);
             // This term is valid by itself, so the refusal can come only from the failed push
             // before it, whose result is dropped on purpose.
             return b.push_term_delta("a", 1);
         },
         "precondition failed: text v4 external builder is poisoned by an earlier push failure"},
        {"8 KiB document in a 1 MiB budget", [](auto& b) { return b.push_reconciled(winner(1, 5, std::string(8192, 'a'))); },
         "ok"},
        {"one byte more",
         [](auto& b) { return b.push_reconciled(winner(1, 5, std::string(8193, 'a'))); },
         "precondition failed: one text v4 reconciled payload can require more than the 524288-byte per-record "
         "workspace"},
    };
    // Cases get a new builder because a failed push poisons the one it was made on.
    for (const auto& c : cases) {
        auto b = reconciled_builder();
        auto r = c.steps(b);
        EXPECT_EQ(r ? "ok" : r.error().message(), c.want) << c.name;
    }
}

// ---- Whole text DeltaRuns over a writer session's Nodes tables.

const std::vector<std::string> kWords = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "eta", "theta"};

// Keeps two views of the same writes. The session and the store hold real Nodes tables and FT4
// deltas, described by state and descriptors, while documents, newest and seen_terms form a plain
// model of the outcome. round() advances both, run() merges the stored side, and tests compare
// contents_of() with expected().
class TextDeltaRunTest : public testing::SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        session = open_session();
        ASSERT_TRUE(session);
        // The entry has to name the same index as text_state(), because basis() hands it to the
        // merge as the catalog's declaration of that index.
        entry.name = "docs";
        entry.label = "Doc";
        entry.properties = {"title", "body"};
        state = text_state();
        // The range cache belongs to the process, so ranges read by an earlier test could
        // otherwise still be served here.
        RangeCache::reset_process_cache_for_testing();
    }

    // A node's write: its properties and labels, or a tombstone (none).
    using Write = std::optional<std::pair<std::string, PropertyMap>>;

    // Returns nothing for a tombstone, for a label other than Doc and for a node without text, so
    // these three look alike to the delta: the node is not in the index.
    std::optional<t4::TextV4Payload> document_of(const Write& w) const {
        if (!w) return std::nullopt;
        return t4::document_from_row(entry.properties, {}, w->first == "Doc", w->second);
    }

    // Writes the round, flushes it, and builds its delta from each node's before and after
    // documents, as a flush would.
    std::string round(const std::map<uint64_t, Write>& writes) {
        std::vector<t4::TextV4Mutation> mutations;
        for (const auto& [n, w] : writes) {
            // The LSN comes from the session, so the delta's version and the row in the Nodes
            // table refer to the same write.
            auto lsn = w ? session->upsert_node(node_n(n), {w->first}, w->second) : session->tombstone_node(node_n(n));
            EXPECT_TRUE(lsn.ok()) << lsn.error().message();
            if (!lsn) return {};
            t4::TextV4Mutation m;
            m.node_id = node_n(n);
            m.lsn = *lsn;
            // A node missing from the model leaves the before side empty, which makes this write
            // an insertion.
            if (auto it = documents.find(n); it != documents.end()) m.before = it->second;
            m.after = document_of(w);
            // This also covers a node that was outside the index and stays outside. The Nodes
            // table then holds a newer row than the delta's version, and the model keeps the older
            // LSN: rewriting a node with the same text at LSN 9 after LSN 4 leaves 4 in newest.
            if (m.before == m.after) continue;  // the flush records no change
            if (m.after) {
                documents[n] = *m.after;
                const uint64_t fp = *t4::TextV4Document::analyze(*m.after)->payload_fingerprint();
                newest[n] = SearchVersionRecord::live(node_n(n), *lsn, fp, 0);
            } else {
                // Reached only when the node had a document before, since none before and none
                // after was skipped above. The suppression stays in newest, because the merged run
                // must still hide older versions.
                documents.erase(n);
                newest[n] = SearchVersionRecord::suppress(node_n(n), *lsn, kCanonicalSuppressionFingerprint);
            }
            mutations.push_back(std::move(m));
        }
        commit(*session);
        auto flushed = testing::flush_session(*session, ns);
        EXPECT_TRUE(flushed.ok()) << flushed.error().message();
        // The flush above has already stored the node rows, so a round without index changes still
        // affects what basis() shows. It adds no segment and does not advance the event sequence.
        if (mutations.empty()) return {};

        auto config = text_v4_external::config_from_env(256, 128, 3);
        EXPECT_TRUE(config.ok());
        t4::TextV4BuildContext context;
        const uint64_t event = state.next_event_seq;
        // One event per delta, starting where the last delta ended, so the ranges join without
        // gaps and whole_stack_plan can claim everything up to next_event_seq.
        context.event_ranges = {{event, event + 1}};
        context.segment_id = uuid::new_v7();
        auto b = t4::TextV4ExternalBuilder::create(state, context, *config, true, std::nullopt);
        EXPECT_TRUE(b.ok()) << b.error().message();
        for (auto& m : mutations) EXPECT_TRUE(b->push_mutation(std::move(m)).ok());
        auto done = std::move(*b).finish();
        // Finishing can succeed and still hand back no object, and then there is no error to
        // print, hence the check inside the message.
        EXPECT_TRUE(done.ok() && *done) << (done.ok() ? "" : done.error().message());
        const auto& seg = (*done)->segment;
        std::string bytes;
        SstDescriptor d = delta_run_test::store_delta(ns, seg, SstKind::TextIndex, "docs", "-text-index-docs.ft4", bytes);
        // Segments and descriptors are appended together, so the same index in both vectors means
        // the same delta. The damage test depends on this when it takes entry 1 of each.
        state.segments.push_back(seg.segment);
        state.next_event_seq = event + 1;
        descriptors.push_back(d);
        return bytes;
    }

    compact::SearchCompactionPlan plan() const { return delta_run_test::whole_stack_plan(state, descriptors); }

    // Taken from the session at the time of the call, so rows flushed after the last delta are
    // visible to the merge. The disagreement checks rely on that.
    Manifest basis() const {
        Manifest m = session->manifest_state().manifest;
        m.text_indexes = {entry};
        return m;
    }

    // Three documents, then three of which two rewrite the first ones: with a 512 KiB share
    // one winner goes per message, four winner messages, then the term statistics.
    void two_rounds() {
        // Node 1 wins from the first round and nodes 2, 3 and 4 from the second. These are
        // messages 0 to 3, which makes the term statistics message 4, the number the probes below
        // test for.
        std::map<uint64_t, Write> first, second;
        for (uint64_t n = 1; n <= 3; ++n) first[n] = doc("alpha", "beta");
        for (uint64_t n = 2; n <= 4; ++n) second[n] = doc("gamma", "");
        round(first);
        round(second);
    }

    // Plan and basis are built anew for each call. The probe's callback gets the message number
    // before the builder handles that message, so a test can fail, throw or cancel at a chosen
    // point.
    StorageResult<PreparedSearchRun> run(const search_lsm_compact::DeltaRunBuilderProbe& probe = {},
                                         std::string share = "524288") {
        return search_lsm_compact::merge_text_delta_run(plan(), basis(), ns, share_env(share), probe);
    }

    // The merged object as the model sees it: versions, and term -> df change.
    struct Contents {
        std::vector<SearchVersionRecord> versions;
        std::map<std::string, int64_t> df;
    };
    Contents contents_of(PreparedSearchRun& out) {
        Contents c;
        auto source = std::make_shared<BytesSource>(SharedBytes(read_fd(out.file.get())));
        auto reader = t4::TextV4SegmentReader::open(source, state, *out.output.segment);
        EXPECT_TRUE(reader.ok()) << reader.error().message();
        if (!reader) return c;
        auto table = search_delta::SearchVersionTable::open(source, (*reader)->footer().binding.version_table);
        EXPECT_TRUE(table.ok());
        // Pages are joined in table order, so the comparison with expected() checks the order of
        // the nodes as well as their versions.
        for (uint32_t p = 0; p < table->ref().page_count; ++p) {
            auto page = table->read_page(p);
            c.versions.insert(c.versions.end(), page->begin(), page->end());
        }
        // The sparse dictionary leads to the blocks that hold the terms. The values are signed
        // changes, not absolute counts, so zero and negative numbers are legitimate.
        for (const auto& sparse : (*reader)->footer().sparse_dictionary) {
            auto block = t4::load_dictionary_block(**reader, sparse);
            EXPECT_TRUE(block.ok());
            for (const auto& e : **block) c.df[e.term] = e.df;
        }
        return c;
    }

    // Newest versions with fresh ordinals, and the df change of each term from an empty index
    // (terms that came and went stay with 0).
    Contents expected() const {
        Contents c;
        uint64_t ordinal = 0;
        for (const auto& [n, r] : newest) {
            c.versions.push_back(r);
            // Ordinals number live records only. For live, suppress, live, the live ones get 0 and
            // 1 and the suppression keeps its record unchanged.
            if (r.operation == SearchVersionRecord::Operation::Live) c.versions.back().payload_ordinal = ordinal++;
        }
        for (const auto& t : seen_terms) c.df[t] = 0;
        for (const auto& [n, doc] : documents) {
            auto analyzed = t4::TextV4Document::analyze(doc);
            // Document frequency counts a document once per term, so "alpha alpha" adds 1, as does
            // a word found in both title and body.
            std::set<std::string> distinct(analyzed->tokens.begin(), analyzed->tokens.end());
            for (const auto& t : distinct) ++c.df[t];
        }
        return c;
    }

    // Terms are recorded when the write is made up, before it is known whether it reaches the
    // index. seen_terms can therefore include words used only under another label or in a write
    // that a later one in the same round replaced. Empty texts set no property.
    Write doc(std::string title, std::string body, std::string label = "Doc") {
        for (const auto* text : {&title, &body}) {
            auto analyzed = t4::TextV4Document::analyze(t4::TextV4Payload{*text, {}});
            for (const auto& t : analyzed->tokens) seen_terms.insert(t);
        }
        PropertyMap p;
        if (!title.empty()) p["title"] = Value::str(title);
        if (!body.empty()) p["body"] = Value::str(body);
        return std::make_pair(label, p);
    }

    std::unique_ptr<WriterSession> session;
    TextIndexDescriptor entry;
    SearchLsmState state;
    std::vector<SstDescriptor> descriptors;
    std::map<uint64_t, t4::TextV4Payload> documents;
    // Holds suppressed nodes too, unlike documents, but not nodes that have never been in the
    // index.
    std::map<uint64_t, SearchVersionRecord> newest;
    std::set<std::string> seen_terms;
};

TEST_P(TextDeltaRunTest, RandomRoundsMergeToNewestVersionsAndSummedTermDeltas) {
    int merged = 0;
    // Fixed seeds make the random rounds repeatable.
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        auto words = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i) s += (i ? " " : "") + kWords[rng() % kWords.size()];
            return s;
        };
        const int rounds = 2 + static_cast<int>(rng() % 3);
        for (int r = 0; r < rounds; ++r) {
            std::map<uint64_t, Write> writes;
            const int n = 1 + static_cast<int>(rng() % 40);
            for (int i = 0; i < n; ++i) {
                // Drawing up to 40 writes from 60 ids makes rewrites between rounds common. The
                // factor keeps the seeds apart, as they share one session: seed 1 uses 1000 to
                // 1059 and seed 2 uses 2000 to 2059, so rows left by an earlier seed do not meet
                // the new model.
                const uint64_t id = 1000 * seed + rng() % 60;
                // Of seven outcomes, three leave the node outside the index, one writes a title
                // alone, and the remaining three write a title with a body that may be empty.
                switch (rng() % 7) {
                    case 0: writes[id] = std::nullopt; break;
                    case 1: writes[id] = doc(words(3), words(2), "Other"); break;
                    case 2: writes[id] = doc("", ""); break;  // no text: not a member
                    case 3: writes[id] = doc(words(1), ""); break;
                    default: writes[id] = doc(words(1 + rng() % 4), words(rng() % 6));
                }
            }
            round(writes);
        }
        // A round whose writes change nothing in the index adds no delta, so a seed can end with
        // fewer than two. The count after the loop makes sure this does not hollow out the test.
        if (state.segments.size() >= 2) {
            auto out = run();
            ASSERT_TRUE(out.ok()) << out.error().message();
            ++merged;
            const Contents got = contents_of(*out), want = expected();
            EXPECT_EQ(got.versions, want.versions);
            // The merged dictionary keeps every term that any source changed, even at 0.
            for (const auto& [term, df] : got.df) {
                ASSERT_TRUE(want.df.contains(term)) << term;
                EXPECT_EQ(df, want.df.at(term)) << term;
            }
            // Only terms with a nonzero change must be present. A zero may belong to a word that
            // was recorded by doc() but never entered a delta, and such a word has no reason to be
            // in the merged dictionary.
            for (const auto& [term, df] : want.df) {
                if (df != 0) {
                    EXPECT_TRUE(got.df.contains(term)) << term;
                }
            }
            // The merged document count must equal the sum over the sources: deltas of +5, -2 and
            // 0 give +3.
            int64_t docs = 0;
            for (const auto& s : state.segments) docs += s.stats.doc_count.delta;
            EXPECT_EQ(out->output.segment->stats.doc_count.delta, docs);
            EXPECT_EQ(out->output.descriptor->path,
                      "sst/level1/" + compact::simple_hex(out->output.segment->sst_id) + "-text-index-docs.ft4");
        }
        // The next seed starts a new generation with an empty stack and an empty model. The
        // session and its Nodes tables carry on.
        state = text_state();
        descriptors.clear();
        newest.clear();
        documents.clear();
        seen_terms.clear();
    }
    EXPECT_GE(merged, 3);
}

TEST_P(TextDeltaRunTest, DamagedOrDisagreeingSourcesStopTheRun) {
    std::map<uint64_t, Write> first, second;
    for (uint64_t n = 1; n <= 30; ++n) first[n] = doc("alpha beta " + std::to_string(n), "gamma");
    for (uint64_t n = 10; n <= 20; ++n) second[n] = doc("delta", "eps " + std::to_string(n));
    round(first);
    const std::string bytes = round(second);
    // The newer of the two deltas, which rewrote nodes 10 to 20. round() returned its intact
    // bytes.
    const SstDescriptor victim = descriptors[1];
    const std::string location = search_lsm_compact::object_location(ns.paths, victim.path);
    const std::string corrupted = "corrupted artefact at " + victim.path + ": ";
    const uint64_t size = bytes.size();
    // Reading the intact object gives the real section offsets, so the flips land in the intended
    // sections even if sizes change.
    auto source = std::make_shared<BytesSource>(SharedBytes(bytes));
    auto reader = t4::TextV4SegmentReader::open(source, state, state.segments[1]);
    ASSERT_TRUE(reader.ok());
    const auto& footer = (*reader)->footer();
    struct Case {
        const char* name;
        uint64_t offset;
    };
    const std::vector<Case> flips = {
        {"magic", 1},
        {"version table", footer.binding.version_table.offset + 200},
        {"document table", footer.document_table.offset + 20},
        {"postings", footer.postings.offset + 2},
        {"footer", size - 30},
        {"trailer", size - 10},
    };
    for (const auto& c : flips) {
        // Starts from the intact bytes, so damage does not add up between cases. XOR with a
        // nonzero value always changes the byte.
        std::string bad = bytes;
        bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x21);
        ASSERT_TRUE(ns.store->put(location, bad, PutMode::overwrite()).ok());
        // Without this the merge could be served ranges cached from the object as it was before
        // the overwrite.
        RangeCache::reset_process_cache_for_testing();
        auto out = run();
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_TRUE(out.error().message().starts_with(corrupted)) << c.name << ": " << out.error().message();
    }
    ASSERT_TRUE(ns.store->put(location, bytes, PutMode::overwrite()).ok());
    RangeCache::reset_process_cache_for_testing();
    // The control run: with the bytes restored the same plan succeeds, so the failures above came
    // from the flips and those below come from the Nodes rows.
    ASSERT_TRUE(run().ok());

    // A document that changed after its delta was written.
    ASSERT_TRUE(session->upsert_node(node_n(15), {"Doc"}, PropertyMap{{"title", Value::str("zeta")}}).ok());
    commit(*session);
    ASSERT_TRUE(testing::flush_session(*session, ns).ok());
    auto changed = run();
    ASSERT_FALSE(changed.ok());
    EXPECT_TRUE(changed.error().message().starts_with(
        "corrupted artefact at <captured-nodes-snapshot>: text payload for NodeId " +
        search_lsm_compact::node_id_list(node_n(15)) + " fingerprints to 0x"))
        << changed.error().message();
    // Relabelled away although the delta says it is live.
    ASSERT_TRUE(session->upsert_node(node_n(15), {"Other"}, PropertyMap{{"title", Value::str("delta")}}).ok());
    commit(*session);
    ASSERT_TRUE(testing::flush_session(*session, ns).ok());
    auto relabelled = run();
    ASSERT_FALSE(relabelled.ok());
    // The full text can be compared here, while the fingerprint error above ends in a computed
    // value and is matched by its beginning.
    EXPECT_EQ(relabelled.error().message(), "corrupted artefact at <captured-nodes-snapshot>: text membership for NodeId " +
                                                search_lsm_compact::node_id_list(node_n(15)) +
                                                " disagrees with its source winner");
}

TEST_P(TextDeltaRunTest, BuilderFailuresAgainstMergeFailuresAndRefusals) {
    two_rounds();
    struct Case {
        const char* name;
        std::function<StorageResult<void>(uint64_t)> before;
        std::string want;
    };
    // These cases fix which error wins when both sides fail. If the builder stops on message 0 the
    // merge still has winners to send, and its own complaint is reported. An exception is reported
    // as a panic even at that point.
    const std::vector<Case> cases = {
        {"builder fails on its first message",
         [](uint64_t) -> StorageResult<void> { return err(StorageError::invariant("builder broke")); },
         "precondition failed: text DeltaRun builder stopped before consuming all winners"},
        {"builder fails on the term message",
         [](uint64_t m) -> StorageResult<void> {
             // By message 4 the four winners have been consumed, so the merge has no complaint of
             // its own and the builder's error comes through.
             if (m == 4) return err(StorageError::invariant("builder broke"));
             return {};
         },
         "invariant violation: builder broke"},
        {"builder crashes", [](uint64_t) -> StorageResult<void> { throw std::runtime_error("boom"); },
         "invariant violation: text DeltaRun builder panicked: boom"},
    };
    for (const auto& c : cases) {
        auto out = run({c.before});
        EXPECT_EQ(out.ok() ? "ok" : out.error().message(), c.want) << c.name;
    }
    auto p = plan();
    Manifest m = basis();
    m.text_indexes.clear();
    EXPECT_EQ(search_lsm_compact::merge_text_delta_run(p, m, ns, share_env("524288")).error().message(),
              "precondition failed: text DeltaRun catalog entry is missing or ambiguous");
    // Changes the copied plan only; the fresh basis has its catalog entry again, so this refusal
    // is about the source format.
    p.state.segments[0].format = SearchSegmentFormat::VectorV6;
    EXPECT_EQ(search_lsm_compact::merge_text_delta_run(p, basis(), ns, share_env("524288")).error().message(),
              "invariant violation: text DeltaRun selected a non-FT4 delta source");
    // The three values fit one winner per 512 KiB of share, with a floor of 1 and a ceiling of
    // 512: 100 MiB gives 200, 400 KiB would give 0 and is raised to 1, and 1 GiB would give 2048
    // and is cut to 512.
    EXPECT_EQ(search_lsm_compact::text_batch_limit(100ull << 20), 200u);
    EXPECT_EQ(search_lsm_compact::text_batch_limit(400ull << 10), 1u);
    EXPECT_EQ(search_lsm_compact::text_batch_limit(1ull << 30), 512u);
}

// The builder runs on a thread of its own under the caller's cancellation flag: a cancel
// raised while it builds reaches its checks, and the run reports the cancel, not the merge's
// refused send that follows it. Then a run never cancelled builds the same object as before.
TEST_P(TextDeltaRunTest, ACancelReachesTheBuilderThread) {
    two_rounds();
    auto whole = run();
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    const Contents want = contents_of(*whole);
    // Four winner messages, then the term statistics: cut while the merge still sends, and
    // once it has sent everything.
    for (const uint64_t cut : {uint64_t{0}, uint64_t{4}}) {
        SCOPED_TRACE("cancelled before message " + std::to_string(cut));
        // A token of its own for each cut, since the previous one is already cancelled.
        CancelToken token;
        const query_deadline::CancelScope scope(token);
        // Empty means the chosen message was never reached, which is a different failure from a
        // builder that reached it and did not see the cancel.
        std::optional<bool> builder_sees_it;
        auto out = run({[&](uint64_t m) -> StorageResult<void> {
            if (m == cut) {
                // Raised on the builder's side, so the check right after it shows whether the
                // caller's token is in force there. The probe then returns success, leaving the
                // cancel to be noticed by the run's own checks.
                token.cancel();
                builder_sees_it = !query_deadline::check().ok();
            }
            return {};
        }});
        EXPECT_EQ(builder_sees_it, std::optional<bool>(true));
        ASSERT_FALSE(out.ok());
        EXPECT_TRUE(out.error().is<storage_error::Cancelled>()) << out.error().message();
    }
    // The cancel scopes ended with the loop bodies, so this run is not under a cancelled token.
    auto again = run();
    ASSERT_TRUE(again.ok()) << again.error().message();
    const Contents got = contents_of(*again);
    EXPECT_EQ(got.versions, want.versions);
    EXPECT_EQ(got.df, want.df);
}

// Runs the fixture's tests once for each store that backends() lists, with the store's name in the
// test name.
INSTANTIATE_TEST_SUITE_P(Stores, TextDeltaRunTest, ::testing::ValuesIn(testing::backends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace korvel::text_run_test
