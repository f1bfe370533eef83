#include "storage/sst/text/v4/segment_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "storage/sst/text/v4/query_cursors.h"
#include "text_v4_read_test_util.h"

namespace korvel::text_v4 {
namespace {

using read_testing::build_segment;
using read_testing::CountingSource;
using read_testing::Doc;
using read_testing::invariant_text;
using read_testing::Segment;
using read_testing::SegmentOptions;

struct Opened {
    std::shared_ptr<CountingSource> source;
    std::shared_ptr<TextV4SegmentReader> reader;
};

Opened open_counting(const Segment& s) {
    auto source = std::make_shared<CountingSource>(s.object);
    auto reader = TextV4SegmentReader::open(source, s.state, s.segment);
    if (!reader.ok()) throw std::runtime_error(reader.error().message());
    source->requests = 0;
    source->ranges = 0;
    source->batch_sizes.clear();
    return {source, *reader};
}

std::string term_name(const char* stem, int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%03d", stem, i);
    return buf;
}

// 100 terms "p000".."p099" and 40 terms "t000".."t039", two terms per dictionary block.
Segment many_terms() {
    std::vector<Doc> docs;
    std::string text;
    for (int i = 0; i < 100; ++i) text += term_name("p", i) + " ";
    docs.push_back({text, {}});
    text.clear();
    for (int i = 0; i < 40; ++i) text += term_name("t", i) + " ";
    docs.push_back({text, {}});
    SegmentOptions o;
    o.dictionary_block = 2;
    return build_segment(docs, o);
}

TEST(TextV4SegmentReader, LookupsReadOnlyTheBlockThatMayHoldTheTerm) {
    const Segment s = many_terms();
    auto [source, reader] = open_counting(s);
    ASSERT_EQ(reader->footer().sparse_dictionary.size(), 70u);

    for (std::string absent : {"a", "zzz", "p0995", "p099a"}) {
        EXPECT_FALSE(lookup_term(*reader, absent)->has_value()) << absent;
    }
    // Below the first, above the last, and between two blocks ("p0995" lies past "p099", the
    // last term of its block, and before "t000"): no read.
    EXPECT_EQ(source->requests, 0u);
    auto hit = lookup_term(*reader, "t017");
    ASSERT_TRUE(hit.ok());
    ASSERT_TRUE(hit->has_value());
    EXPECT_EQ((*hit)->df, 1);
    EXPECT_EQ((*hit)->live_df, 1u);
    EXPECT_EQ(source->requests, 1u);
    // Inside a block's range but absent: that block is read (here from the cache).
    EXPECT_FALSE(lookup_term(*reader, "t016a")->has_value());
    EXPECT_EQ(source->requests, 1u);
}

TEST(TextV4SegmentReader, TheSeventeenthBlockEmptiesTheCache) {
    const Segment s = many_terms();
    auto [source, reader] = open_counting(s);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(lookup_term(*reader, term_name("t", 2 * i))->has_value());
    EXPECT_EQ(reader->cached_blocks(), 16u);
    EXPECT_EQ(source->requests, 16u);
    ASSERT_TRUE(lookup_term(*reader, term_name("t", 32))->has_value());
    EXPECT_EQ(reader->cached_blocks(), 1u);
    // The first block is read again; the seventeenth stays cached.
    ASSERT_TRUE(lookup_term(*reader, term_name("t", 0))->has_value());
    ASSERT_TRUE(lookup_term(*reader, term_name("t", 33))->has_value());
    EXPECT_EQ(source->requests, 18u);
    reader->clear_block_cache();
    EXPECT_EQ(reader->cached_blocks(), 0u);
}

TEST(TextV4SegmentReader, PrefixesKeepTheFirstSixtyFourTerms) {
    const Segment s = many_terms();
    auto [source, reader] = open_counting(s);
    auto p = expand_prefix(*reader, "p");
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->size(), 64u);
    EXPECT_EQ(p->front(), "p000");
    EXPECT_EQ(p->back(), "p063");
    EXPECT_EQ(*expand_prefix(*reader, "t03"), (std::vector<std::string>{"t030", "t031", "t032", "t033", "t034", "t035",
                                                                         "t036", "t037", "t038", "t039"}));
    EXPECT_TRUE(expand_prefix(*reader, "")->empty());
    // Inside the range of a block ("t010", "t011") and matching nothing: that block only.
    reader->clear_block_cache();
    source->requests = 0;
    EXPECT_TRUE(expand_prefix(*reader, "t0105")->empty());
    EXPECT_EQ(source->requests, 1u);

    DictionaryBlockStream stream(reader);
    EXPECT_EQ(*stream.next(0), (std::vector<std::pair<std::string, int64_t>>{{"p000", 1}, {"p001", 1}}));
    EXPECT_EQ(stream.next(70).error().message(),
              "precondition failed: text v4 dictionary block 70 leaves the 70-block directory");
}

// One cursor per found term, as a search builds them.
std::vector<TextV4TermCursor> cursors_for(const TextV4SegmentReader& reader, std::vector<std::string> terms) {
    std::vector<TextV4TermCursor> out;
    for (const auto& t : terms) {
        auto e = *lookup_term(reader, t);
        TextV4TermCursor c;
        c.term = t;
        c.blocks = e->blocks;
        out.push_back(std::move(c));
    }
    return out;
}

TEST(TextV4SegmentReader, PostingFetchesFillCursorsBatchByBatch) {
    std::vector<Doc> docs;
    for (int i = 0; i < 10; ++i) docs.push_back({i % 2 ? "cat dog" : "cat", {}});
    SegmentOptions o;
    o.posting_block = 3;
    const Segment s = build_segment(docs, o);
    auto [source, reader] = open_counting(s);
    auto cursors = cursors_for(*reader, {"cat", "dog"});
    ASSERT_EQ(cursors[0].blocks.size(), 4u);  // 10 postings in blocks of 3
    ASSERT_EQ(cursors[1].blocks.size(), 2u);
    source->requests = 0;

    uint64_t decoded = 0, fetched = 0;
    const size_t both[] = {0, 1};
    auto peak = fetch_posting_blocks(cursors, both, *reader, decoded, fetched);
    ASSERT_TRUE(peak.ok()) << peak.error().message();
    EXPECT_GT(*peak, 0u);
    EXPECT_EQ(source->requests, 1u);  // one multi-range read for both cursors
    EXPECT_EQ(fetched, 2u);
    EXPECT_EQ(decoded, 6u);
    EXPECT_EQ(cursors[0].current().ordinal, 0u);
    EXPECT_EQ(cursors[1].current().ordinal, 1u);
    // The memory model counts 40 bytes a loaded posting and 4 a position, as the reservation
    // assumes: three one-position postings per cursor here.
    EXPECT_EQ(estimate_query_workspace_bytes(cursors, FilterSet{}, 0, 0, 0),
              (3 + 64 * 4 + 40 * 3 + 4 * 3 + 136) + (3 + 64 * 2 + 40 * 3 + 4 * 3 + 136));

    const size_t repeated[] = {1, 1};
    EXPECT_EQ(fetch_posting_blocks(cursors, repeated, *reader, decoded, fetched).error().message(),
              invariant_text("text v4 posting cursor batch is not strictly increasing"));
    const size_t outside[] = {2};
    EXPECT_EQ(fetch_posting_blocks(cursors, outside, *reader, decoded, fetched).error().message(),
              invariant_text("text v4 posting cursor index leaves query plan"));
    EXPECT_EQ(*fetch_posting_blocks(cursors, {}, *reader, decoded, fetched), 0u);

    // The dog cursor's second block holds 7 and 9; a seek past 7 lands on 9.
    const size_t dog[] = {1};
    cursors[1].seek_pending = true;
    cursors[1].seek_target = 7;
    ASSERT_TRUE(fetch_posting_blocks(cursors, dog, *reader, decoded, fetched).ok());
    EXPECT_FALSE(cursors[1].seek_pending);
    EXPECT_EQ(cursors[1].current().ordinal, 9u);
    // Exhausted: no fetch item, no postings, no read.
    const uint64_t before = source->requests;
    EXPECT_EQ(*fetch_posting_blocks(cursors, dog, *reader, decoded, fetched), 0u);
    EXPECT_FALSE(cursors[1].has_posting());
    EXPECT_EQ(source->requests, before);

    // A seek target equal to the block's last ordinal leaves no posting in it.
    auto again = cursors_for(*reader, {"dog"});
    again[0].seek_pending = true;
    again[0].seek_target = cursors[1].blocks[0].last_ordinal;
    const size_t first[] = {0};
    EXPECT_EQ(fetch_posting_blocks(again, first, *reader, decoded, fetched).error().message(),
              invariant_text("text v4 block-max seek target disagrees with posting metadata"));
}

TEST(TextV4SegmentReader, DocumentRecordsComeInBatchesOf512) {
    std::vector<Doc> docs;
    for (int i = 0; i < 520; ++i) docs.push_back({"word " + std::to_string(i % 3), {}});
    const Segment s = build_segment(docs);
    auto [source, reader] = open_counting(s);
    std::vector<uint64_t> ordinals;
    for (uint64_t o = 0; o < 513; ++o) ordinals.push_back(512 - o);
    auto records = fetch_document_records(*reader, ordinals);
    ASSERT_TRUE(records.ok()) << records.error().message();
    ASSERT_EQ(records->size(), 513u);
    EXPECT_EQ(source->batch_sizes, (std::vector<size_t>{512, 1}));
    EXPECT_EQ((*records)[0].node_id, read_testing::read_node(513));
    EXPECT_EQ((*records)[0].lsn, 513u);
    EXPECT_EQ((*records)[0].token_count, 2u);
    EXPECT_EQ((*records)[512].node_id, read_testing::read_node(1));

    const uint64_t past[] = {520};
    EXPECT_EQ(fetch_document_records(*reader, past).error().message(),
              invariant_text("text v4 document ordinal leaves table"));
    // A record with its reserved bytes set, or LSN 0.
    for (auto [at, message] : {std::pair<size_t, const char*>{36, "text v4 document record is malformed"},
                               {16, "text v4 document record uses LSN zero"}}) {
        Segment bad = s;
        const uint64_t record = bad.footer.document_table.offset;
        std::memset(bad.object.data() + record + at, at == 36 ? 1 : 0, at == 36 ? 1 : 8);
        TextV4SegmentReader r(std::make_shared<BytesSource>(SharedBytes(bad.object)),
                              OpenedTextV4Segment{bad.footer, bad.footer_offset, bad.object.size()});
        const uint64_t zero[] = {0};
        EXPECT_EQ(fetch_document_records(r, zero).error().message(), invariant_text(message));
    }
}

TEST(TextV4SegmentReader, AFooterIsKeptPerObjectGeneration) {
    const Segment s = many_terms();
    auto memos = std::make_shared<SourceMemos>();
    BytesSource source(SharedBytes(s.object), "<segment>", memos);
    ASSERT_TRUE(open_segment(source, s.state, s.segment).ok());
    auto kept = memos->find<OpenedTextV4Segment>(0, 0x46543446);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->footer, s.footer);
    // The kept footer is still judged against the entry the caller passes: each entry a fresh
    // open refuses is refused with the same message once the footer is kept.
    const std::vector<std::function<void(SearchLsmState&, SearchSegmentRef&)>> changes = {
        [](SearchLsmState&, SearchSegmentRef& r) { r.content_xxh3 ^= 1; },
        [](SearchLsmState&, SearchSegmentRef& r) { r.live_payload_count += 1; },
        [](SearchLsmState&, SearchSegmentRef& r) { r.mutation_count += 1; },
        [](SearchLsmState&, SearchSegmentRef& r) { r.role = SearchSegmentRole::Delta; },
        [](SearchLsmState&, SearchSegmentRef& r) { r.stats.doc_count.absolute += 1; },
        [](SearchLsmState&, SearchSegmentRef& r) { r.complete_filter_properties.push_back("zzz"); },
        [](SearchLsmState& st, SearchSegmentRef&) { st.index_name += "x"; },
        [](SearchLsmState& st, SearchSegmentRef&) { st.kind = SearchIndexKind::Vector; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        SearchLsmState state = s.state;
        SearchSegmentRef other = s.segment;
        changes[i](state, other);
        auto fresh = open_segment(BytesSource(SharedBytes(s.object)), state, other);
        auto kept_open = open_segment(source, state, other);
        ASSERT_FALSE(fresh.ok()) << i;
        ASSERT_FALSE(kept_open.ok()) << i;
        EXPECT_EQ(kept_open.error().message(), fresh.error().message()) << i;
    }
    EXPECT_TRUE(open_segment(source, s.state, s.segment).ok());
    // Readers of one generation share the kept footer rather than a copy each.
    auto a = TextV4SegmentReader::open(std::make_shared<BytesSource>(SharedBytes(s.object), "<segment>", memos),
                                       s.state, s.segment);
    auto b = TextV4SegmentReader::open(std::make_shared<BytesSource>(SharedBytes(s.object), "<segment>", memos),
                                       s.state, s.segment);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(&(*a)->footer(), &(*b)->footer());
}

// Everything a search can read from a segment, decoded through the reader.
struct ReadModel {
    std::vector<std::tuple<std::string, int64_t, uint64_t, std::vector<Posting>>> terms;
    std::vector<std::vector<uint64_t>> filters;
    std::vector<TextV4DocumentInfo> documents;
    friend bool operator==(const ReadModel&, const ReadModel&) = default;
};

StorageResult<ReadModel> read_everything(const Segment& s, std::string_view object) {
    auto reader = KORVEL_TRY(TextV4SegmentReader::open(std::make_shared<BytesSource>(SharedBytes(std::string(object))),
                                                       s.state, s.segment));
    ReadModel m;
    for (const auto& sparse : reader->footer().sparse_dictionary) {
        const auto block = KORVEL_TRY(load_dictionary_block(*reader, sparse));
        for (const auto& e : *block) {
            std::vector<TextV4TermCursor> c(1);
            c[0].blocks = e.blocks;
            std::vector<Posting> postings;
            uint64_t decoded = 0, fetched = 0;
            const size_t only[] = {0};
            for (size_t b = 0; b < e.blocks.size(); ++b) {
                KORVEL_TRY(fetch_posting_blocks(c, only, *reader, decoded, fetched));
                for (const CursorPosting& p : c[0].postings) {
                    const auto at = c[0].positions_of(p);
                    postings.push_back({p.ordinal, p.token_count, std::vector<uint32_t>(at.begin(), at.end())});
                }
            }
            m.terms.emplace_back(e.term, e.df, e.live_df, std::move(postings));
        }
    }
    for (const auto& p : reader->footer().filter_directory) {
        for (const auto& v : p.values) {
            const SharedBytes stored = KORVEL_TRY(reader->source().read_range(v.block.offset, v.block.offset + v.block.stored_len));
            const std::string raw = KORVEL_TRY(decode_block(stored.view(), v.block, "filter posting block"));
            auto rows = KORVEL_TRY(text_v4::decode_filter_posting(raw, v.cardinality, v.posting, p.row_count));
            std::vector<uint64_t> members;
            for (uint64_t o = 0; o < p.row_count; ++o)
                if (rows.contains(o)) members.push_back(o);
            m.filters.push_back(std::move(members));
        }
    }
    std::vector<uint64_t> all(reader->document_count());
    for (uint64_t o = 0; o < all.size(); ++o) all[o] = o;
    m.documents = KORVEL_TRY(fetch_document_records(*reader, all));
    return m;
}

// Every byte of a small segment flipped in turn: the read fails with a named error or reads
// exactly what the intact segment holds (a flip in a byte no check covers, such as a node id
// or a fingerprint, changes what is read and is reported as a change of that record only).
TEST(TextV4SegmentReader, EveryFlippedByteIsCaughtOrHarmless) {
    std::vector<Doc> docs;
    const char* texts[] = {"red fox", "red red dog", "blue fox jumps", "dog"};
    for (int i = 0; i < 4; ++i)
        docs.push_back({texts[i], {{"tag", FilterValue::of_str(i % 2 ? "odd" : "even")}, {"n", FilterValue::of_i64(i)}}});
    SegmentOptions o;
    o.filter_properties = {"n", "tag"};
    o.posting_block = 2;
    o.dictionary_block = 2;
    const Segment s = build_segment(docs, o);
    const ReadModel intact = *read_everything(s, s.object);
    ASSERT_FALSE(intact.terms.empty());
    ASSERT_EQ(intact.filters.size(), 6u);

    const uint64_t docs_start = s.footer.document_table.offset;
    const uint64_t docs_end = docs_start + s.footer.document_table.length;
    size_t caught = 0, harmless = 0;
    for (size_t i = 0; i < s.object.size(); ++i) {
        std::string flipped = s.object;
        flipped[i] ^= 0x10;
        auto r = read_everything(s, flipped);
        if (!r.ok()) {
            const std::string m = r.error().message();
            EXPECT_EQ(m.rfind("invariant violation: ", 0), 0u) << "byte " << i << ": " << m;
            ++caught;
            continue;
        }
        // Only a document record's unchecked fields (node id, fingerprint, token count, a
        // non-zero LSN) may read differently.
        ReadModel expected = intact;
        expected.documents = r->documents;
        EXPECT_EQ(*r, expected) << "byte " << i;
        if (r->documents != intact.documents) {
            EXPECT_TRUE(i >= docs_start && i < docs_end) << "byte " << i;
        } else {
            // The version table is read by the search store, not by these reads.
            EXPECT_TRUE(i >= 8 && i < docs_start) << "byte " << i;
        }
        ++harmless;
    }
    std::printf("flipped %zu bytes: %zu caught, %zu harmless\n", s.object.size(), caught, harmless);
}

}  // namespace
}  // namespace korvel::text_v4
