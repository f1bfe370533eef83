/*
 * Tests the external builder that turns ordered mutations into a text segment under a memory
 * budget. A builder is created, takes mutations in ascending NodeId order, and is then consumed
 * either by into_parts, which exposes the sorted runs and spools, or by finish, which gives the
 * whole object. The random test takes the first path, merges the runs, assembles the regions and
 * compares them with an in-memory model and across budgets; the layout and cancellation tests take
 * the second. A refused push poisons the builder, so later refusal cases need a fresh one.
 */
#include "storage/sst/text/v4/builder.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <random>

#include "core/hash.h"
#include "core/tokenize.h"
#include "storage/flush/cut_every_check.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "soak.h"
#include "text_v4_test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's count of live heap bytes (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
// Defined only under the address sanitizer; elsewhere the #ifdef blocks below drop out and live
// memory is not measured.
#define KORVEL_LIVE_BYTES() __sanitizer_get_current_allocated_bytes()
#endif

namespace korvel::text_v4 {
namespace {

using testing::invariant;
using testing::precondition;

SearchLsmState text_state() {
    SearchLsmState s;
    s.index_name = "idx";
    s.kind = SearchIndexKind::Text;
    s.generation_id[0] = 1;
    return s;
}

TextV4BuildContext context(std::vector<std::string> filters = {}) {
    TextV4BuildContext c;
    c.event_ranges = {{0, 5}};
    c.complete_filter_properties = std::move(filters);
    c.segment_id[15] = 7;
    return c;
}

TextV4ExternalSettings settings(uint64_t budget, std::optional<std::string> dir = std::nullopt) {
    TextV4ExternalSettings s;
    s.memory_budget = budget;
    s.spool_dir = std::move(dir);
    // WholeObjectLayout relies on this limit: a property with 4,097 distinct values goes one past
    // it and is dropped.
    s.cardinality_limits[0] = 4096;
    s.cardinality_limits[1] = 256;
    s.cardinality_limits[2] = 128;
    s.extra = 3;
    return s;
}

// Big-endian in the last four bytes, so a rising n gives the rising NodeIds that push_mutation
// demands; 258 ends in 0, 0, 1, 2.
NodeId node(uint32_t n) {
    NodeId id;
    for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return id;
}

TextV4Payload payload(std::string text, std::map<std::string, FilterValue> filters = {}) {
    TextV4Payload p;
    p.text = std::move(text);
    for (auto& [k, v] : filters) p.filters.entries.emplace(k, v);
    return p;
}

// The argument `true` selects a delta, which accepts before-images and suppressions; false would
// give a base.
TextV4ExternalBuilder delta_builder(uint64_t budget = 1 << 20, std::vector<std::string> filters = {}) {
    return *TextV4ExternalBuilder::create(text_state(), context(std::move(filters)), settings(budget), true, {});
}

TEST(TextV4Builder, CreationRefusals) {
    // 0x3FFFF is 262143, one byte under the minimum, and 0x40000 below is the minimum itself.
    EXPECT_EQ(TextV4ExternalBuilder::create(text_state(), context(), settings(0x3FFFF), true, {}).error().message(),
              precondition("text v4 external memory budget 262143 is below minimum 262144"));
    EXPECT_TRUE(TextV4ExternalBuilder::create(text_state(), context(), settings(0x40000), true, {}).ok());
    SearchLsmState vector_state = text_state();
    vector_state.kind = SearchIndexKind::Vector;
    // Reconciled statistics for a base fail before the generation is looked at.
    EXPECT_EQ(TextV4ExternalBuilder::create(vector_state, context(), settings(1 << 20), false, TextV4ReconciledStats{})
                  .error()
                  .message(),
              precondition("text v4 reconciled statistics are valid only for DeltaRun output"));
    // For a delta without reconciled statistics the check of the generation is reached, and the
    // same wrong kind is now what gets reported.
    EXPECT_EQ(TextV4ExternalBuilder::create(vector_state, context(), settings(1 << 20), true, {}).error().message(),
              invariant("text v4 build context disagrees with text generation"));
    struct Ranges {
        std::vector<SearchEventRange> ranges;
        bool ok;
    };
    // Ranges are half-open: 0 to 5 and 5 to 9 touch without overlapping, 4 to 9 shares event 4
    // with the first, and 3 to 3 holds nothing.
    const Ranges cases[] = {{{{0, 5}, {5, 9}}, true}, {{{0, 5}, {4, 9}}, false}, {{{3, 3}}, false}, {{}, false}};
    for (const auto& c : cases) {
        TextV4BuildContext ctx = context();
        ctx.event_ranges = c.ranges;
        auto b = TextV4ExternalBuilder::create(text_state(), ctx, settings(1 << 20), true, {});
        EXPECT_EQ(b.ok(), c.ok);
        if (!b.ok()) {
            EXPECT_EQ(b.error().message(), invariant("search delta event ranges are empty, invalid, or overlapping"));
        }
    }
    EXPECT_EQ(TextV4ExternalBuilder::create(text_state(), context({"b", ""}), settings(1 << 20), true, {})
                  .error()
                  .message(),
              invariant("text v4 complete filter property is empty"));
}

TEST(TextV4Builder, PushRefusalsPoisonTheBuilder) {
    auto b = delta_builder();
    EXPECT_EQ(b.push_mutation({node(1), 0, {}, payload("a")}).error().message(),
              precondition("text v4 external mutation uses reserved LSN zero"));
    // This mutation is acceptable in itself; it is refused only because the one before it failed.
    EXPECT_EQ(b.push_mutation({node(2), 1, {}, payload("a")}).error().message(),
              precondition("text v4 external builder is poisoned by an earlier push failure"));

    auto c = delta_builder();
    ASSERT_TRUE(c.push_mutation({node(1), 1, {}, payload("a")}).ok());
    // An equal id breaks the strict order just as a smaller one would, even with a higher LSN.
    EXPECT_EQ(c.push_mutation({node(1), 2, {}, payload("b")}).error().message(),
              precondition("text v4 external builder requires strictly ascending NodeIds"));
    EXPECT_TRUE(c.poisoned());

    // A base holds only live documents, so a before-image is refused even beside a valid
    // after-image.
    auto base = *TextV4ExternalBuilder::create(text_state(), context(), settings(1 << 20), false, {});
    EXPECT_EQ(base.push_mutation({node(1), 1, payload("a"), payload("b")}).error().message(),
              precondition("text v4 base requires before=None and one live after-image"));

    auto f = delta_builder(1 << 20, {"p"});
    EXPECT_EQ(f.push_mutation({node(1), 1, {}, payload("a", {{"q", FilterValue::of_bool(true)}})}).error().message(),
              precondition("text v4 payload contains an unadvertised native-filter property"));

    // At the minimum budget a mutation may carry 2048 bytes of text, before and after together.
    auto m = delta_builder(262144);
    // 1000 + 1048 bytes is exactly 2048. The next mutation has one byte more and a higher node id,
    // so its size is the only ground for refusing it.
    EXPECT_TRUE(m.push_mutation({node(1), 1, payload(std::string(1000, 'a')), payload(std::string(1048, 'b'))}).ok());
    EXPECT_EQ(m.push_mutation({node(2), 1, payload(std::string(1000, 'a')), payload(std::string(1049, 'b'))})
                  .error()
                  .message(),
              precondition("one text v4 mutation can require more than the 131072-byte per-record workspace"));

    // The per-record cap at the minimum budget: a key of 32768 - 66 bytes is admitted. A filter
    // key of a one-letter property and a string of v bytes is 50 + 2v long.
    for (size_t v : {size_t{16326}, size_t{16327}}) {
        // With v = 16326 the key is 50 + 32652 = 32702 bytes and the record 32768, an eighth of
        // the budget. One more byte in the string adds two to the key, which gives the 32770 of
        // the message.
        auto k = delta_builder(262144, {"p"});
        auto r = k.push_mutation({node(1), 1, {}, payload("x", {{"p", FilterValue::of_str(std::string(v, 'z'))}})});
        EXPECT_EQ(r.ok(), v == 16326) << v;
        if (!r.ok()) {
            EXPECT_EQ(r.error().message(),
                      precondition("one text v4 sort record requires 32770 bytes, above the per-record budget"));
        }
    }
}

TEST(TextV4Builder, MutationsBecomeRecords) {
    auto b = delta_builder(1 << 20, {"p"});
    // Equal documents before and after: nothing at all.
    ASSERT_TRUE(b.push_mutation({node(1), 4, payload("Same text"), payload("same TEXT")}).ok());
    // The comparison is of tokens, so text differing only in case counts as unchanged, and its LSN
    // 4 stays out of min_lsn below.
    EXPECT_EQ(b.counters().mutation_count, 0u);
    EXPECT_EQ(b.buffered_records(), 0u);
    // Tokens a, b, a: +1 for a and b, three occurrences, one filter record.
    ASSERT_TRUE(b.push_mutation({node(2), 5, {}, payload("a b a", {{"p", FilterValue::of_i64(3)}})}).ok());
    EXPECT_EQ(b.buffered_records(), 2u + 3u + 1u);
    // Before only: a suppression, one -1 per distinct before term.
    ASSERT_TRUE(b.push_mutation({node(3), 6, payload("x y x"), {}}).ok());
    // The 6 records from before plus one each for x and y: the second x adds none, and a
    // before-image writes no occurrences.
    EXPECT_EQ(b.buffered_records(), 6u + 2u);
    const auto& c = b.counters();
    EXPECT_EQ(c.mutation_count, 2u);
    EXPECT_EQ(c.live_count, 1u);
    EXPECT_EQ(c.suppress_count, 1u);
    // One document of three tokens arrives and one of three tokens goes, so both changes come to
    // zero.
    EXPECT_EQ(c.signed_doc_count, 0);
    EXPECT_EQ(c.signed_total_len, 0);
    EXPECT_EQ(c.min_lsn, 5u);
    EXPECT_EQ(c.max_lsn, 6u);

    auto parts = *std::move(b).into_parts();
    ASSERT_TRUE(parts.versions.has_value());
    auto table = *std::move(*parts.versions).finish();
    // The version table starts right after the object's 8-byte magic.
    EXPECT_EQ(table.ref.offset, 8u);
    EXPECT_EQ(table.ref.live_count, 1u);
    EXPECT_EQ(table.ref.suppress_count, 1u);
    // One record of 40 bytes: the suppression of node 3 is in the version table but has no
    // document record.
    EXPECT_EQ(*parts.documents.disk_length(), 40u);

    testing::BuildParams params;
    params.doc_count = 1;
    params.advertised = {"p"};
    // The merged records are collected first because the assembly takes them as one list; each
    // term is copied into a string of its own.
    auto built = *testing::build_from_records(*[&] {
        RunMerge r = *RunMerge::open(std::move(parts.final_runs), per_record_budget(1 << 20));
        std::vector<SortRecord> all;
        while (auto rec = *r.next()) all.push_back({std::string(rec->term), rec->fields});
        return std::optional(all);
    }(), params);
    // Document 0 has three tokens, with a at positions 0 and 2; the leading 1 is the change in
    // document frequency.
    EXPECT_EQ(built.terms.at("a"), std::make_tuple(int64_t{1}, uint64_t{1}, std::vector<Posting>{{0, 3, {0, 2}}}));
    // x occurs only in a before-image, so its frequency change of -1 is recorded without any
    // posting.
    EXPECT_EQ(std::get<0>(built.terms.at("x")), -1);
    EXPECT_EQ(std::get<1>(built.terms.at("x")), 0u);
}

TEST(TextV4Builder, DocumentFromRow) {
    PropertyMap row = {{"t1", Value::str("x")}, {"t2", Value::i64(7)}, {"t3", Value::str("y")},
                       {"p", Value::boolean(true)}, {"q", Value::f64(std::nan(""))}};
    const std::vector<std::string> text = {"t1", "t2", "t3"}, filters = {"p", "q"};
    auto doc = document_from_row(text, filters, true, row);
    ASSERT_TRUE(doc.has_value());
    // t2 is not a string and is passed over; the remaining texts are joined by one space.
    EXPECT_EQ(doc->text, "x y");
    // Only p remains: the NaN in q yields no filter entry.
    EXPECT_EQ(doc->filters.entries.size(), 1u);
    EXPECT_FALSE(document_from_row(text, filters, false, row).has_value());
    const std::vector<std::string> none = {"t2", "missing"};
    // With no string among the text properties there is no document at all, even though p could
    // supply a filter.
    EXPECT_FALSE(document_from_row(none, filters, true, row).has_value());
}

// The model: per term, df change and postings; per (property, value), its ordinals.
struct Model {
    std::map<std::string, int64_t> df;
    std::map<std::string, std::map<uint64_t, std::vector<uint32_t>>> postings;  // term -> doc -> positions
    std::map<uint64_t, uint32_t> lengths;
    std::map<std::string, std::map<std::string, std::vector<uint64_t>>> filters;
};

std::string random_text(std::mt19937_64& rng) {
    static const char* const words[] = {"alpha", "beta", "Gamma", "delta", "東京都", "한국어", "ΟΔΟΣ", "x²", "a_b"};
    std::string text;
    // Between 0 and 13 words, so an empty text is among the cases.
    const int n = static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) {
        // At the smallest budget a mutation may carry at most 2,048 bytes of text (before and after
        // together), so long tokens stop once one side could pass 1,000 bytes.
        const size_t long_len = 100 + rng() % 300;
        // With a long token the text is at most 850 bytes so far. The 12 further words at most
        // take up to 11 bytes each with their separator, which ends at 982 or less.
        if (rng() % 20 == 0 && text.size() + long_len + 2 <= 850) {
            text += std::string(long_len, static_cast<char>('a' + rng() % 3));  // a long token
        } else {
            text += words[rng() % 9];
        }
        text += rng() % 4 == 0 ? ", " : " ";
    }
    return text;
}

std::optional<TextV4Payload> random_payload(std::mt19937_64& rng) {
    // Absent one time in four, independently for each side, so about one mutation in sixteen has
    // neither side.
    if (rng() % 4 == 0) return std::nullopt;
    std::map<std::string, FilterValue> f;
    if (rng() % 2) f["author"] = FilterValue::of_str("w" + std::to_string(rng() % 5));
    if (rng() % 3 == 0) f["flag"] = FilterValue::of_bool(rng() % 2);
    return payload(random_text(rng), f);
}

struct Outcome {
    std::vector<SortRecord> stream;  // the merged sort records
    std::string object;              // the assembled regions, byte for byte
    std::string documents;   // the document spool
    Model decoded;
};

// A side analysed by the caller, as the search flush hands it over.
std::optional<TextV4AnalyzedSide> analysed(const std::optional<TextV4Payload>& p) {
    if (!p) return std::nullopt;
    TextV4AnalyzedSide side;
    side.document = *TextV4Document::analyze(*p);
    side.fingerprint = *side.document.payload_fingerprint();
    side.text_bytes = p->text.size();
    return side;
}

enum class Intake { Payloads, Analysed };

// Runs one set of mutations through the builder, merges its runs back into records, assembles
// these and decodes the result. It assembles twice more with other compression windows to check
// that the bytes do not depend on them. `spills` and `live_over_budget` are optional outputs.
Outcome build(const std::vector<TextV4Mutation>& mutations, uint64_t budget, const std::string& dir,
              uint64_t* spills = nullptr, [[maybe_unused]] int64_t* live_over_budget = nullptr,
              Intake intake = Intake::Payloads) {
    auto b = *TextV4ExternalBuilder::create(text_state(), context({"author", "flag"}), settings(budget, dir), true, {});
#ifdef KORVEL_LIVE_BYTES
    // What the builder allocates on creation lies before this mark and is left out of the measured
    // excess.
    const int64_t start = static_cast<int64_t>(KORVEL_LIVE_BYTES());
#endif
    for (const auto& m : mutations) {
        auto pushed = intake == Intake::Payloads
                          ? b.push_mutation(m)
                          : b.push_analyzed({m.node_id, m.lsn, analysed(m.before), analysed(m.after)});
        EXPECT_TRUE(pushed.ok()) << (pushed.ok() ? "" : pushed.error().message());
#ifdef KORVEL_LIVE_BYTES
        if (live_over_budget) {
            // The excess is signed: a build that stays under its budget reports a negative figure,
            // which is why the caller starts from INT64_MIN.
            const int64_t live = static_cast<int64_t>(KORVEL_LIVE_BYTES()) - start;
            *live_over_budget = std::max(*live_over_budget, live - static_cast<int64_t>(budget));
        }
#endif
    }
    // Has to be read before into_parts consumes the builder, and so counts only spills made while
    // mutations were pushed.
    if (spills) *spills = b.runs().runs_spilled();
    const uint64_t docs = b.counters().live_count;
    auto parts = *std::move(b).into_parts();
    testing::BuildParams params;
    params.doc_count = docs;
    params.mutation_count = parts.counters.mutation_count;
    // The assembly's block sizes follow the budget too; give both builds the same ones.
    params.budget = 262144;
    params.advertised = {"author", "flag"};
    std::vector<SortRecord> records;
    {
        // The scope ends the merge before the assembly starts; `records` holds its own copies of
        // the terms.
        RunMerge r = *RunMerge::open(std::move(parts.final_runs), per_record_budget(budget));
        while (auto rec = *r.next()) records.push_back({std::string(rec->term), rec->fields});
    }
    auto built = *testing::build_from_records(records, params);
    // Posting blocks compressed side by side, a few or all at once, land exactly as one by one.
    for (const uint64_t window : {uint64_t{16384}, uint64_t{1} << 40}) {
        params.compression_window = window;
        auto batched = *testing::build_from_records(records, params);
        EXPECT_TRUE(*batched.output.read_at(0, batched.output.length()) ==
                    *built.output.read_at(0, built.output.length()))
            << "window " << window;
        EXPECT_EQ(batched.assembly->postings_digest, built.assembly->postings_digest);
        EXPECT_EQ(batched.assembly->term_spool_bytes, built.assembly->term_spool_bytes);
        // With a single posting block nothing can wait beside it, so the pending bytes are
        // expected to exceed the reference only when there are more.
        if (window > (uint64_t{1} << 30) && built.assembly->posting_block_count > 1) {
            EXPECT_GT(batched.assembly->largest_pending_bytes, built.assembly->largest_pending_bytes);
        }
    }
    Outcome out;
    out.stream = records;
    out.object = *built.output.read_at(0, built.output.length());
    out.documents = *parts.documents.read_at(0, *parts.documents.disk_length());
    for (auto& [term, t] : built.terms) {
        // A term that only lost documents has no postings but still gets its df entry here.
        out.decoded.df[term] = std::get<0>(t);
        for (const Posting& p : std::get<2>(t)) {
            out.decoded.postings[term][p.ordinal] = p.positions;
            // Lengths are known only through postings, so a live document without tokens leaves no
            // entry; the model leaves it out as well.
            out.decoded.lengths[p.ordinal] = p.token_count;
        }
    }
    for (auto& [prop, values] : built.filter_members) {
        for (auto& [value, members] : values) {
            // The model creates a value only when it adds an ordinal, so an empty member list must
            // not appear here either.
            if (!members.empty()) out.decoded.filters[prop][value] = members;
        }
    }
    return out;
}

TEST(TextV4Builder, RandomMutationsMatchModelAtEveryBudget) {
    const uint64_t seed = korvel::testing::soak_seed(20240617);
    KORVEL_SEED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<TextV4Mutation> mutations;
    Model model;
    uint64_t ordinal = 0;
    for (uint32_t n = 1; n <= 16000; ++n) {
        // Braces evaluate their initialisers from left to right, so the draws come in a fixed
        // order and a seed reproduces the same mutations.
        TextV4Mutation m{node(n), 1 + rng() % 1000, random_payload(rng), random_payload(rng)};
        std::optional<std::vector<std::string>> before, after;
        if (m.before) before = text::tokenize(m.before->text);
        if (m.after) after = text::tokenize(m.after->text);
        // Mirrors the builder's rule: equal tokens and filters, or no side at all, write nothing
        // and take no ordinal.
        const bool same = (!m.before && !m.after) ||
                          (m.before && m.after && *before == *after && m.before->filters == m.after->filters);
        if (!same) {
            if (before) {
                // The set counts a term once per document: a before text "a b a" takes one from
                // the df of a, not two.
                std::set<std::string> distinct(before->begin(), before->end());
                for (const auto& t : distinct) --model.df[t];
            }
            if (after) {
                std::set<std::string> distinct(after->begin(), after->end());
                for (const auto& t : distinct) ++model.df[t];
                // Ordinals number live documents only; a suppression changes df and leaves
                // `ordinal` as it is.
                for (uint32_t i = 0; i < after->size(); ++i) model.postings[(*after)[i]][ordinal].push_back(i);
                if (!after->empty()) model.lengths[ordinal] = static_cast<uint32_t>(after->size());
                for (const auto& [k, v] : m.after->filters.entries) {
                    // Values are keyed by their encoded form, the form in which the assembled
                    // object lists its filter members.
                    model.filters[k][*search_delta::footer_codec::encode_within(v, 1 << 20)].push_back(ordinal);
                }
                ++ordinal;
            }
        }
        mutations.push_back(std::move(m));
    }
    std::erase_if(model.df, [&](const auto& kv) { return kv.second == 0 && !model.postings.contains(kv.first); });

    const std::string dir = spool::temp_dir();
    uint64_t small_spills = 0;
    int64_t over = INT64_MIN;
    Outcome small = build(mutations, 262144, dir, &small_spills, &over);
    Outcome large = build(mutations, uint64_t{1} << 30, dir);
    // A middle budget: fewer, larger runs than the smallest, the same object.
    uint64_t middle_spills = 0;
    Outcome middle = build(mutations, uint64_t{1} << 20, dir, &middle_spills);
    // Sides the caller analysed give what the builder's own analysis gives.
    Outcome analysed_intake = build(mutations, uint64_t{1} << 20, dir, nullptr, nullptr, Intake::Analysed);
    // Compared with the middle build because both use the 1 MiB budget, leaving the intake as the
    // sole difference.
    EXPECT_EQ(analysed_intake.object, middle.object) << "seed " << seed;
    EXPECT_EQ(analysed_intake.documents, middle.documents) << "seed " << seed;
    // Without these two checks the comparisons could pass with nearly everything kept in memory;
    // they prove that the smaller budgets did write many runs.
    EXPECT_GT(small_spills, 100u);
    EXPECT_GT(middle_spills, 16u);
    // Comparing the merged streams as well separates a difference in sorting or merging from one
    // in the assembly, whose bytes are compared next.
    EXPECT_TRUE(middle.stream == large.stream) << "seed " << seed;
    EXPECT_EQ(middle.object, large.object) << "seed " << seed;
    EXPECT_TRUE(small.stream == large.stream) << "seed " << seed;
    EXPECT_EQ(small.object, large.object) << "seed " << seed;
    EXPECT_EQ(small.documents, large.documents) << "seed " << seed;
    EXPECT_EQ(small.decoded.df, model.df) << "seed " << seed;
    EXPECT_EQ(small.decoded.postings, model.postings) << "seed " << seed;
    EXPECT_EQ(small.decoded.lengths, model.lengths) << "seed " << seed;
    EXPECT_EQ(small.decoded.filters, model.filters) << "seed " << seed;
#ifdef KORVEL_LIVE_BYTES
    // Buffers of the spool files and the documents being analysed come on top of the budget.
    EXPECT_LT(over, int64_t{1} << 20) << "live bytes above the budget";
#endif
}

// The files left in a directory.
int entries_of(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    closedir(d);
    return n;
}

// Entries are counted while the builder lives, after a poisoned builder is destroyed and while the
// parts are held: at none of these points may a spool file be listed.
TEST(TextV4Builder, SpoolDirectoryStaysEmpty) {
    char tmpl[] = "/tmp/korvel_ft4_spool_XXXXXX";
    // mkdtemp writes the chosen name into its argument, so the template must be a writable array.
    const std::string dir = mkdtemp(tmpl);
    auto entries = [&] { return entries_of(dir); };
    {
        auto b = *TextV4ExternalBuilder::create(text_state(), context(), settings(262144, dir), true, {});
        std::mt19937_64 rng(1);
        for (uint32_t n = 1; n < 300; ++n) ASSERT_TRUE(b.push_mutation({node(n), 1, {}, payload(random_text(rng))}).ok());
        EXPECT_EQ(entries(), 0);
        auto failed = b.push_mutation({node(1), 1, {}, payload("late")});  // out of order
        EXPECT_FALSE(failed.ok());
    }
    EXPECT_EQ(entries(), 0);
    {
        auto b = *TextV4ExternalBuilder::create(text_state(), context(), settings(262144, dir), true, {});
        ASSERT_TRUE(b.push_mutation({node(1), 1, {}, payload("one two")}).ok());
        auto parts = *std::move(b).into_parts();
        EXPECT_EQ(entries(), 0);
    }
    EXPECT_EQ(entries(), 0);
    rmdir(dir.c_str());
}

// The spills, the merges of runs and the assembly of the object (postings, dictionary,
// filters) check for cancellation on their way: a build cut at any check fails as cancelled
// and leaves no spool file; built whole afterwards it writes the object a build never cut
// writes, byte for byte.
TEST(TextV4Builder, CancelledAtEveryCheckThenBuiltWhole) {
    char tmpl[] = "/tmp/korvel_ft4_cut_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    // 1,500 documents of six words: 9,000 occurrences and as many df records, 1,000 terms.
    std::vector<TextV4Mutation> mutations;
    for (uint32_t n = 1; n <= 1500; ++n) {
        std::string text;
        // The steps of 131 stay apart modulo 997, so the six words of a document differ and each
        // gives one df record; n = 1 yields w7, w138, w269, w400, w531 and w662.
        for (uint32_t w = 0; w < 6; ++w) text += (w ? " w" : "w") + std::to_string((n * 7 + w * 131) % 997);
        mutations.push_back(
            {node(n), n, {}, payload(text, {{"author", FilterValue::of_str("a" + std::to_string(n % 5))}})});
    }
    // Starts over with a new builder on each call, so no builder state of a cut build carries into
    // the next; a failure, cancellation included, goes back to the caller as an error.
    auto build = [&](uint64_t budget, uint64_t* spills) -> StorageResult<std::string> {
        auto b = KORVEL_TRY(TextV4ExternalBuilder::create(text_state(), context({"author"}), settings(budget, dir),
                                                          true, {}));
        for (const auto& m : mutations) KORVEL_TRY(b.push_mutation(m));
        *spills = b.runs().runs_spilled();
        auto finished = KORVEL_TRY(std::move(b).finish());
        std::string object;
        if (fs::pread_full(finished->segment.file.get(), 0, finished->segment.length, object) != 0)
            return err(StorageError::invariant("the object cannot be read back"));
        return object;
    };
    struct Case {
        const char* name;
        uint64_t budget;
        bool spills;  // while taking the mutations
    };
    // 256 << 10 is the minimum budget and spills while mutations are pushed; 64 << 20 leaves the
    // writing to the finish.
    for (const Case& c : {Case{"runs spilled and merged", 256 << 10, true}, Case{"one run at the finish", 64 << 20, false}}) {
        SCOPED_TRACE(c.name);
        uint64_t spills = 0;
        const auto want = build(c.budget, &spills);
        ASSERT_TRUE(want.ok()) << want.error().message();
        EXPECT_EQ(spills > 1, c.spills) << spills;
        // Each cut attempt is followed by a look at the directory, and a completed build is held
        // against `want`, which was made before any cut.
        const uint64_t cancelled = korvel::testing::cut_at_every_check(
            [&] { return build(c.budget, &spills); },
            [&](const auto& got) { EXPECT_TRUE(*got == *want) << "a build after cuts writes other bytes"; },
            [&](uint64_t, uint64_t) { ASSERT_EQ(entries_of(dir), 0) << "a cut build left a spool file"; });
        // Each occurrence is written to a run and read back by the assembly at least, a check
        // every few thousand records of each.
        EXPECT_GE(cancelled, 2 * 9000 / kRecordsPerCheck);
    }
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace korvel::text_v4

namespace korvel::text_v4 {
namespace {

TEST(TextV4Finish, WholeObjectLayout) {
    auto empty = delta_builder();
    // A builder with nothing to write succeeds without a segment, whether it got no mutation or,
    // as next, only an unchanged one.
    EXPECT_FALSE(std::move(empty).finish()->has_value());
    auto unchanged = delta_builder();
    ASSERT_TRUE(unchanged.push_mutation({node(1), 1, payload("same"), payload("same")}).ok());
    EXPECT_FALSE(std::move(unchanged).finish()->has_value());
    auto poisoned = delta_builder();
    EXPECT_FALSE(poisoned.push_mutation({node(1), 0, {}, payload("x")}).ok());
    // Finishing after a failed push is refused with a message of its own, so no segment comes out
    // of a partial input.
    EXPECT_EQ(std::move(poisoned).finish().error().message(),
              precondition("cannot finish a poisoned text v4 external builder"));

    // Property "a" carries 4,097 values and is dropped; "b" stays.
    auto b = delta_builder(64 << 20, {"a", "b"});
    for (uint32_t n = 1; n <= 4097; ++n) {
        auto p = payload("doc " + std::to_string(n % 7), {{"a", FilterValue::of_i64(n)}, {"b", FilterValue::of_bool(n % 2)}});
        ASSERT_TRUE(b.push_mutation({node(n), n, {}, p}).ok());
    }
    // Suppresses node 5000 with the low LSN 9, so max_lsn below stays at 4097 and is shown not to
    // be simply the last one pushed.
    ASSERT_TRUE(b.push_mutation({node(5000), 9, payload("doc 3"), {}}).ok());
    auto result = std::move(b).finish();
    ASSERT_TRUE(result.ok()) << result.error().message();
    auto finished = std::move(**result);
    EXPECT_EQ(finished.dropped_filter_properties, std::vector<std::string>{"a"});
    const auto& seg = finished.segment.segment;
    EXPECT_EQ(seg.complete_filter_properties, std::vector<std::string>{"b"});
    EXPECT_EQ(seg.format, SearchSegmentFormat::TextV4);
    EXPECT_EQ(seg.role, SearchSegmentRole::Delta);
    EXPECT_EQ(seg.mutation_count, 4098u);
    EXPECT_EQ(seg.live_payload_count, 4097u);
    EXPECT_EQ(seg.suppress_count, 1u);
    EXPECT_EQ(seg.min_lsn, 1u);
    EXPECT_EQ(seg.max_lsn, 4097u);
    // 4,097 documents arrive and one leaves, a change of 4096. Each has two tokens, so the total
    // length changes by 8194 - 2 = 8192.
    EXPECT_EQ(seg.stats, SearchSegmentStats::text(SearchStatValue::of_delta(4096),
                                                  SearchStatValue::of_delta(2 * 4097 - 2), 0));
    EXPECT_NE(seg.content_xxh3, 0u);
    EXPECT_EQ(finished.segment.version_table.offset, 8u);

    std::string object;
    ASSERT_EQ(fs::pread_full(finished.segment.file.get(), 0, finished.segment.length, object), 0);
    ASSERT_EQ(object.size(), finished.segment.length);
    EXPECT_EQ(object.substr(0, 8), "KORVFT04");
    // The last 20 bytes are an 8-byte magic, the 8-byte footer length and a 4-byte checksum of the
    // footer.
    const std::string_view trailer = std::string_view(object).substr(object.size() - 20);
    EXPECT_EQ(trailer.substr(0, 8), "KFT4END!");
    const uint64_t footer_len = le::load_u64(trailer.data() + 8);
    EXPECT_EQ(footer_len, finished.segment.footer_length);
    // The footer ends where the trailer begins, so its length is enough to locate it from the end
    // of the object.
    const std::string_view footer = std::string_view(object).substr(object.size() - 20 - footer_len, footer_len);
    EXPECT_EQ(le::load_u32(trailer.data() + 16), crc32(footer));
    EXPECT_EQ(le::load_u16(footer.data()), 1u);
    // The document table follows the version table: the first record is node 1, LSN 1.
    const uint64_t docs = 8 + finished.segment.version_table.length;
    // Within a document record the node id takes bytes 0 to 15, the LSN starts at byte 16 and the
    // token count at byte 32.
    EXPECT_EQ(object.substr(docs, 16), node(1).as_bytes());
    EXPECT_EQ(le::load_u64(object.data() + docs + 16), 1u);
    EXPECT_EQ(le::load_u32(object.data() + docs + 32), 2u);  // "doc", "1"
}

}  // namespace
}  // namespace korvel::text_v4
