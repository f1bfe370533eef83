/*
 * Tests reading older full-text objects, in versions 2 and 3, and answering BM25 searches from
 * them. Small writers turn a token corpus into object bytes, brute_force scores the same corpus
 * without an index, and the two results must be equal. The snapshot tests list such an object in a
 * manifest, add memory versions or faults, and separate three outcomes: hits, no answer (the
 * object may not be used) and an error. The last part adopts an object as the only segment of a
 * generation, where state, fingerprint and barrier must be written in that order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "../search_lsm/search_lsm_fixtures.h"
#include "../sst/text/v3/text_v3_test_util.h"
#include "core/write_records.h"
#include "search_read_fixture.h"
#include "text_generation_fixture.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/search_lsm/catalog_signature.h"
#include "storage/search_read/legacy_text_index.h"
#include "storage/search_read/bm25_read.h"
#include "storage/search_read/legacy_text_search.h"
#include "storage/search_read/memtable_entries.h"
#include "storage/search_read/search_objects.h"
#include "storage/flush/check_counter.h"

namespace korvel {
// Named, so the helpers cannot meet another test file's in a unity build.
namespace legacy_text_test {

using search_lsm_read::LegacyTextIndex;
using search_lsm_read::LegacyTextIndexHandle;
using text::Bm25QueryTerms;
using text::SearchHit;
using text_v3::testing::node;
using text_v3::testing::u32_bytes;
using text_v3::testing::u64_bytes;
using Corpus = std::vector<std::vector<std::string>>;  // tokens of each document, by ordinal

// ---- Small writers of the two object versions.

// One version 2 posting as written: ordinal, tf, positions.
struct V2Posting {
    // Index into V2Body::documents, so it must stay below the document count; the malformed cases
    // set it to exactly that count.
    uint32_t ordinal = 0;
    uint32_t tf = 0;
    std::vector<uint32_t> positions;
};
// Plain data with no checks of its own. The count and the two lists are separate fields so that a
// test can make them disagree.
struct V2Body {
    uint32_t document_count = 0;
    uint64_t total_tokens = 0;
    std::vector<NodeId> documents;
    std::vector<uint32_t> lengths;
    std::vector<std::pair<std::string, std::vector<V2Posting>>> terms;  // written in this order
};

// Writes whatever the body holds, valid or not. Lists carry a 64-bit element count in front, while
// document_count goes out separately as 32 bits; that is how a count of 7 can stand before 6
// documents.
std::string write_v2(const V2Body& b) {
    std::string out = "KORVFT02";
    out += u32_bytes(b.document_count) + u64_bytes(b.total_tokens) + u64_bytes(b.documents.size());
    for (const NodeId& id : b.documents) out += id.as_bytes();
    out += u64_bytes(b.lengths.size());
    for (uint32_t l : b.lengths) out += u32_bytes(l);
    out += u64_bytes(b.terms.size());
    for (const auto& [term, postings] : b.terms) {
        // A term is its byte length, its bytes and its posting count, and the postings follow
        // directly. Nothing is padded, so one wrong count shifts the reading of all that comes
        // after it.
        out += u64_bytes(term.size()) + term + u64_bytes(postings.size());
        for (const V2Posting& p : postings) {
            out += u32_bytes(p.ordinal) + u32_bytes(p.tf) + u64_bytes(p.positions.size());
            for (uint32_t x : p.positions) out += u32_bytes(x);
        }
    }
    return out;
}

// Document d is node(10 * (d + 1)): ascending, with gaps for NodeIds the object lacks.
NodeId doc_id(size_t d) { return node(static_cast<uint32_t>(10 * (d + 1))); }

// Inverts the corpus into a valid body. The std::map puts the terms in byte order and the outer
// loop visits documents in ascending order, so each posting list comes out strictly ascending, as
// the decoder demands.
V2Body v2_of(const Corpus& corpus) {
    V2Body b;
    b.document_count = static_cast<uint32_t>(corpus.size());
    std::map<std::string, std::vector<V2Posting>> terms;
    for (uint32_t d = 0; d < corpus.size(); ++d) {
        b.documents.push_back(doc_id(d));
        b.lengths.push_back(static_cast<uint32_t>(corpus[d].size()));
        b.total_tokens += corpus[d].size();
        for (uint32_t p = 0; p < corpus[d].size(); ++p) {
            auto& list = terms[corpus[d][p]];
            // A new posting opens when the term is first met in this document. For document 2 of
            // kCorpus, "fox fox quick", the first "fox" opens {2, 0, {}} and the second reuses it,
            // which ends with tf 2 and positions 0 and 1.
            if (list.empty() || list.back().ordinal != d) list.push_back({d, 0, {}});
            list.back().positions.push_back(p);
            ++list.back().tf;
        }
    }
    b.terms.assign(terms.begin(), terms.end());
    return b;
}

// Builds the version 3 object from the same ids and lengths as v2_of, so both versions of one
// corpus can be compared with each other.
std::string v3_of(const Corpus& corpus) {
    std::vector<std::pair<NodeId, uint32_t>> docs;
    for (size_t d = 0; d < corpus.size(); ++d) docs.emplace_back(doc_id(d), static_cast<uint32_t>(corpus[d].size()));
    // Small blocks so searches cross block boundaries.
    return text_v3::testing::assemble(docs, text_v3::testing::postings_of(corpus), 3, 4).object;
}

// ---- An independent BM25 over the token lists: every document, every term, nothing indexed.

bool has_phrase(const std::vector<std::string>& doc, const std::vector<std::string>& phrase) {
    // A phrase matches when its tokens stand next to each other in order. The loop adds to `at`
    // rather than subtracting sizes, which would wrap for a document shorter than the phrase.
    if (phrase.size() > doc.size()) return false;
    for (size_t at = 0; at + phrase.size() <= doc.size(); ++at) {
        if (std::equal(phrase.begin(), phrase.end(), doc.begin() + static_cast<ptrdiff_t>(at))) return true;
    }
    return false;
}

// The reference answer for the index search. It collects the query's terms, keeps the documents
// that hold all phrases, adds one score per term and document, and ranks the sums. A missing k
// returns all hits; k of 0 returns none.
std::vector<SearchHit> brute_force(const Corpus& corpus, const Bm25QueryTerms& q, std::optional<uint64_t> k) {
    // Sorted, so that the prefix expansion below takes its terms in byte order.
    std::set<std::string> vocabulary;
    uint64_t total = 0;
    for (const auto& doc : corpus) {
        vocabulary.insert(doc.begin(), doc.end());
        total += doc.size();
    }
    // Being a set, it scores a term once even when it comes from a plain term, a phrase and a
    // prefix at the same time.
    std::set<std::string> wanted(q.terms.begin(), q.terms.end());
    for (const auto& p : q.phrases) wanted.insert(p.begin(), p.end());
    for (const std::string& prefix : q.prefixes) {
        // The limit of 64 expansions is counted per prefix, not for the whole query.
        int taken = 0;
        for (const std::string& t : vocabulary) {
            if (t.rfind(prefix, 0) == 0 && taken < 64) {
                wanted.insert(t);
                ++taken;
            }
        }
    }
    const double n = static_cast<double>(corpus.size());
    double avgdl = corpus.empty() ? 1.0 : static_cast<double>(total) / n;
    // The lower bound of 1 matters for corpora of mostly empty documents: 9 documents with 3
    // tokens average 0.33, which is then taken as 1.
    if (avgdl < 1.0) avgdl = 1.0;
    std::map<size_t, double> scores;
    // Terms are added in byte order. Floating-point sums depend on the order of addition, so
    // another order could change the last bits and break the exact comparison.
    for (const std::string& term : wanted) {
        double df = 0;
        // Counts the documents that hold the term, not its occurrences.
        for (const auto& doc : corpus) df += std::count(doc.begin(), doc.end(), term) > 0 ? 1 : 0;
        if (df == 0) continue;
        // The 1.0 inside the logarithm keeps the weight positive even when each document has the
        // term. "fox" is in 4 of the 6 documents of kCorpus: ln(2.5 / 4.5 + 1), about 0.44.
        const double idf = std::log(((n - df) + 0.5) / (df + 0.5) + 1.0);
        for (size_t d = 0; d < corpus.size(); ++d) {
            const double tf = static_cast<double>(std::count(corpus[d].begin(), corpus[d].end(), term));
            if (tf == 0) continue;
            bool passes = true;
            // Phrases act as a filter on all terms, plain ones included. They add no score of
            // their own beyond that of the words in them.
            for (const auto& p : q.phrases) passes = passes && has_phrase(corpus[d], p);
            if (!passes) continue;
            const double dl = static_cast<double>(corpus[d].size());
            // BM25 with k1 = 1.5 and b = 0.75, where 2.5 is k1 + 1. For a document of average
            // length with tf 1 the factor is 2.5 / (1.5 + 1) = 1, so the score equals idf.
            // Regrouping the expression may change the rounding.
            scores[d] += (tf * 2.5) * idf / (((dl / avgdl) * 0.75 + 0.25) * 1.5 + tf);
        }
    }
    std::vector<SearchHit> out;
    for (const auto& [d, s] : scores) out.push_back({doc_id(d), s});
    std::sort(out.begin(), out.end(), [](const SearchHit& a, const SearchHit& b) {
        // Equal scores rank by NodeId, which makes the order total and the cut at k repeatable.
        return a.score != b.score ? a.score > b.score : a.node_id < b.node_id;
    });
    if (k && out.size() > *k) out.resize(*k);
    return out;
}

// ---- Snapshots over objects written by the test.

std::string message_of(const StorageError& e) { return e.message(); }

// Holds a manifest and a memtable that a test edits freely; snap() turns their current state into
// a snapshot. The manifest starts with the label "Doc" and the text index "docs" over its property
// "body", and with no objects.
struct LegacyFixture : search_read_test::SnapshotFixture {
    Manifest m;
    std::shared_ptr<Memtable> memtable = std::make_shared<Memtable>();

    LegacyFixture() {
        LabelDef doc;
        doc.name = "Doc";
        doc.properties = {search_lsm_test::prop("body", DataTypeKind::Utf8, false, false)};
        m.schema.labels.emplace("Doc", doc);
        m.text_indexes.push_back(TextIndexDescriptor{"docs", "Doc", {"body"}});
        // Labels must be in the dictionary before put_node, which dereferences the id it looks up.
        // "Other" gets an id but no definition in the schema.
        m.label_dict.intern("Doc");
        m.label_dict.intern("Other");
    }
    // Lists `object` as the index's only older object.
    void add_object(const std::string& object, uint64_t doc_count) {
        SstDescriptor d = search_lsm_test::index_sst(0x41, SstKind::TextIndex, "docs", 1, 10);
        d.kind_specific.value = TextIndexStats{doc_count, 0, 0};
        // The listed size has to equal the stored length. A later case raises it by one byte and
        // the object is no longer used.
        d.size_bytes = object.size();
        put(d.path, object);
        m.ssts.push_back(d);
    }
    // Puts a node record with exactly these labels into the memtable, as a version newer than what
    // the object was built from. Each name must already be interned.
    void put_node(const NodeId& id, std::vector<std::string> labels) {
        NodeWriteRecord r;
        for (const std::string& l : labels) r.labels.push_back(*m.label_dict.id_of(l));
        memtable->insert(MemKey::node(id), MemEntry{1, std::make_shared<const std::string>(r.to_json())});
    }
    // A null payload marks the node as deleted.
    void tombstone(const NodeId& id) { memtable->insert(MemKey::node(id), MemEntry{1, nullptr}); }

    // Takes the manifest and a copy of the memtable as they stand at the call, so changes to the
    // fixture have to come first.
    Snapshot snap() const {
        auto loaded = manifest::build_sst_level_index(ManifestPointer{}, std::nullopt, std::nullopt, m);
        return Snapshot(std::move(loaded), std::make_shared<const Memtable>(*memtable),
                        NamespaceStore{faulty, NamespacePaths("root", "acme")});
    }
    // The result has three levels: an error fails the query, an empty optional means that the
    // object may not answer, and a vector, even an empty one, is the answer. Each call takes a new
    // snapshot.
    StorageResult<std::optional<std::vector<SearchHit>>> search(const Bm25QueryTerms& q, std::optional<uint64_t> k,
                                                                const std::string& label = "Doc") const {
        return search_lsm_read::legacy_text_search(k, snap(), "docs", label, q);
    }
};

// Six documents with NodeIds 10 to 60 and 3 + 4 + 3 + 2 + 0 + 6 = 18 tokens, 3 on average.
// Document 4 is empty on purpose: it counts towards the total and the average but cannot match.
const Corpus kCorpus = {
    {"quick", "brown", "fox"},
    {"lazy", "dog", "quick", "fox"},
    {"fox", "fox", "quick"},
    {"brown", "dog"},
    {},
    {"quick", "brown", "fox", "jumps", "quick", "brown"},
};

// Passes the terms on as given, without sorting them or removing repeats.
Bm25QueryTerms query(std::vector<std::string> terms, std::vector<std::vector<std::string>> phrases = {},
                     std::vector<std::string> prefixes = {}) {
    return Bm25QueryTerms{std::move(terms), std::move(phrases), std::move(prefixes)};
}

// ---- Loading.

TEST(LegacyTextLoad, MalformedObjectsAreRefused) {
    // Each version 2 case copies this valid body and spoils one thing. Its terms are in byte
    // order, so terms[0] is "brown" with postings for documents 0, 3 and 5.
    const V2Body good = v2_of(kCorpus);
    auto v2_with = [&](const std::function<void(V2Body&)>& change) {
        V2Body b = good;
        change(b);
        return write_v2(b);
    };
    const std::string v3 = v3_of(kCorpus);
    // The table starts after the 8-byte magic and its records are 20 bytes apart, so the second
    // NodeId begins at 8 + 20 = 28 and takes 16 bytes.
    std::string v3_equal_ids = v3;
    // The second document record gets the first one's NodeId.
    std::copy_n(v3.begin() + 8, 16, v3_equal_ids.begin() + 28);
    // Makes an object of zeros with just the magic and the 20-byte trailer filled in. At 28 bytes
    // these two use up all the space, so a footer of length 1 would start at byte 7, inside the
    // magic.
    auto v3_with_footer_length = [](uint64_t length, uint64_t size) {
        std::string b(size, '\0');
        b.replace(0, 8, "KORVFT03");
        b.replace(size - 20, 20, text_v3::testing::trailer(length, 0));
        return b;
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::string message;
    };
    // The messages are matched word for word, so each case proves which check refused it. In the
    // long document list, UINT64_MAX / 16 entries of 16 bytes still fit a 64-bit product, so the
    // refusal concerns the size of the body and not an overflow.
    const std::vector<Case> cases = {
        {"shorter than the magic", "KORVFT0", "text index body too short for magic"},
        {"another magic", "KORVVG04........", "text index magic mismatch: [75, 79, 82, 86, 86, 71, 48, 52]"},
        {"v2 header cut", std::string("KORVFT02") + "\x01\x00", "text index v2 decode failed: unexpected end of the header"},
        {"v2 document count above the list", v2_with([](V2Body& b) { ++b.document_count; }),
         "text index v2 decode failed: document count 7 disagrees with 6 documents and 6 document lengths"},
        {"v2 one length missing", v2_with([](V2Body& b) { b.lengths.pop_back(); }),
         "text index v2 decode failed: document count 6 disagrees with 6 documents and 5 document lengths"},
        {"v2 posting ordinal equal to the document count",
         v2_with([](V2Body& b) { b.terms[0].second.back().ordinal = b.document_count; }),
         "text index v2 decode failed: posting ordinal 6 of term \"brown\" is not below the document count 6"},
        {"v2 postings out of order", v2_with([](V2Body& b) { std::swap(b.terms[0].second[0], b.terms[0].second[1]); }),
         "text index v2 decode failed: postings of term \"brown\" are not strictly ascending"},
        {"v2 term listed twice", v2_with([](V2Body& b) { b.terms.push_back(b.terms[0]); }),
         "text index v2 decode failed: term \"brown\" is listed twice"},
        {"v2 document list longer than the body",
         std::string("KORVFT02") + u32_bytes(1) + u64_bytes(0) + u64_bytes(UINT64_MAX / 16),
         "text index v2 decode failed: document list runs past the body"},
        {"v3 of 27 bytes", std::string("KORVFT03") + std::string(19, '\0'), "text v3 body too short"},
        {"v3 footer overlapping the header", v3_with_footer_length(1, 28), "text v3 footer overlaps the header"},
        {"v3 footer length above the limit", v3_with_footer_length(0x4000001, 28), "text v3 footer length is invalid"},
        {"v3 two equal NodeIds", v3_equal_ids, "text v3 document table is not strictly sorted by NodeId"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = search_lsm_read::decode_legacy_text_object(c.bytes);
        ASSERT_FALSE(r.ok());
        // Damaged bytes are reported as a broken invariant, a different kind from a failed store
        // read.
        EXPECT_TRUE(r.error().is<storage_error::Invariant>());
        EXPECT_EQ(message_of(r.error()), "invariant violation: " + c.message);
    }
    // The footer length limit itself is accepted (the object then fails a later check).
    auto at_limit = search_lsm_read::decode_legacy_text_object(v3_with_footer_length(0x4000000, 28));
    // Only the length message is ruled out here. 0x4000000 is the largest accepted length, and
    // 0x4000001 in the table above is the first refused one.
    EXPECT_NE(message_of(at_limit.error()), "invariant violation: text v3 footer length is invalid");
}

// At 4 bytes per position, 2^61 positions come to 2^63 bytes. That still fits 64 bits, so an
// overflow check alone would let the count through.
TEST(LegacyTextLoad, PositionCountPastTheBodyReservesNothing) {
    // One term whose only posting declares 2^61 positions; the decoder must refuse it from the
    // bytes left rather than reserve for the count.
    std::string b = std::string("KORVFT02") + u32_bytes(1) + u64_bytes(1) + u64_bytes(1) + std::string(doc_id(0).as_bytes()) +
                    u64_bytes(1) + u32_bytes(1) + u64_bytes(1) + u64_bytes(1) + "a" + u64_bytes(1) + u32_bytes(0) +
                    u32_bytes(1) + u64_bytes(uint64_t{1} << 61);
    auto r = search_lsm_read::decode_legacy_text_object(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message_of(r.error()), "invariant violation: text index v2 decode failed: position list runs past the body");
}

// Searches use the decoded index whatever the version, so documents, lengths and terms have to
// come out equal field by field.
TEST(LegacyTextLoad, BothVersionsDecodeToTheSameIndex) {
    auto v2 = search_lsm_read::decode_legacy_text_object(write_v2(v2_of(kCorpus)));
    auto v3 = search_lsm_read::decode_legacy_text_object(v3_of(kCorpus));
    ASSERT_TRUE(v2.ok()) << message_of(v2.error());
    ASSERT_TRUE(v3.ok()) << message_of(v3.error());
    EXPECT_EQ(v2->documents, v3->documents);
    EXPECT_EQ(v2->document_lengths, v3->document_lengths);
    EXPECT_EQ(v2->terms, v3->terms);
    EXPECT_EQ(v2->total_tokens, 18u);
    EXPECT_EQ(v3->total_tokens, 18u);
    EXPECT_EQ(v2->document_count, 6u);
    // The version 3 table is already in NodeId order, so sorting it again changes nothing.
    EXPECT_EQ(v3->sorted_documents, v3->documents);
}

// ---- Scoring.

TEST(LegacyTextScoring, EqualsBruteForceBitForBit) {
    std::mt19937 rng(7);
    // Some words are prefixes of others, so prefix "a" expands to a, ab and abc, and prefix "b" to
    // b and ba.
    const std::vector<std::string> vocabulary = {"a", "ab", "abc", "b", "ba", "c", "cd", "d"};
    // One GiB, far more than these corpora need, so the workspace reservation does not interfere
    // with the scoring checks.
    SearchWorkspacePool pool(uint64_t{1} << 30);
    // Fixed corpora first: no documents at all, and documents so short that the average length
    // is below 1 (then taken as 1).
    const std::vector<Corpus> fixed = {{}, {{"a"}, {}, {}, {}, {"b", "a"}, {}, {}, {}, {}}};
    // Two rounds use the fixed corpora and 40 use random ones.
    for (int round = 0; round < 42; ++round) {
        Corpus corpus;
        if (round < static_cast<int>(fixed.size())) {
            corpus = fixed[round];
        } else {
            corpus.resize(1 + rng() % 30);
            for (auto& doc : corpus) {
                // Lengths run from 0 to 8, so empty documents turn up as well.
                doc.resize(rng() % 9);
                for (auto& t : doc) t = vocabulary[rng() % vocabulary.size()];
            }
        }
        auto pick = [&] { return vocabulary[rng() % vocabulary.size()]; };
        std::vector<Bm25QueryTerms> queries = {
            query({pick()}),
            query({pick(), pick()}),
            query({}, {{pick(), pick()}}),
            query({pick()}, {{pick()}}),
            query({}, {}, {"a"}),
            query({pick()}, {{pick(), pick()}, {pick()}}, {"b"}),
        };
        for (auto& q : queries) {
            // pick() may draw the same word twice. The index gets the terms sorted and without
            // repeats, which matches brute_force, where a set makes each term count once.
            std::sort(q.terms.begin(), q.terms.end());
            q.terms.erase(std::unique(q.terms.begin(), q.terms.end()), q.terms.end());
        }
        std::vector<std::string> objects = {write_v2(v2_of(corpus))};
        // Version 3 has no form for an index without documents.
        if (!corpus.empty()) objects.push_back(v3_of(corpus));
        for (const std::string& object : objects) {
            auto index = search_lsm_read::decode_legacy_text_object(object);
            ASSERT_TRUE(index.ok()) << message_of(index.error());
            for (const auto& q : queries) {
                for (std::optional<uint64_t> k : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
                    // Runs with and without k, because a cut at 3 must give the same hits as
                    // ranking everything and then truncating.
                    auto got = index->search(k, q, pool, ReadContext{});
                    ASSERT_TRUE(got.ok()) << message_of(got.error());
                    EXPECT_EQ(*got, brute_force(corpus, q, k)) << "round " << round;
                }
            }
        }
    }
}

TEST(LegacyTextScoring, PhrasesAndPrefixes) {
    Corpus corpus = {{"a", "b"}, {"a", "x", "b"}, {"b", "a"}, {"a", "b", "c"}};
    // 70 terms share the prefix "p"; only the first 64 in byte order may score.
    for (int i = 0; i < 70; ++i) corpus.push_back({"p" + std::to_string(100 + i)});
    auto index = *search_lsm_read::decode_legacy_text_object(write_v2(v2_of(corpus)));
    SearchWorkspacePool pool(uint64_t{1} << 30);
    // Compares which documents match, not their rank, so the hits are put back into NodeId order.
    auto nodes_of = [&](const Bm25QueryTerms& q) {
        std::vector<NodeId> out;
        const auto hits = index.search(std::nullopt, q, pool, ReadContext{});
        for (const SearchHit& h : *hits) out.push_back(h.node_id);
        std::sort(out.begin(), out.end());
        return out;
    };
    // "b" right after "a": documents 0 and 3, not 1 (two positions after) nor 2 (before).
    EXPECT_EQ(nodes_of(query({}, {{"a", "b"}})), (std::vector<NodeId>{doc_id(0), doc_id(3)}));
    // Phrases with no common document leave nothing, even with plain terms that occur.
    EXPECT_EQ(nodes_of(query({"a"}, {{"a", "b"}, {"b", "a"}})), std::vector<NodeId>{});
    // The names p100 to p169 have equal length, so byte order is also numeric order. The first 64
    // are p100 to p163, held by documents 4 to 67.
    const auto prefixed = nodes_of(query({}, {}, {"p"}));
    ASSERT_EQ(prefixed.size(), 64u);
    EXPECT_EQ(prefixed.front(), doc_id(4));
    EXPECT_EQ(prefixed.back(), doc_id(4 + 63));
}

TEST(LegacyTextScoring, ResultBudgetWithoutK) {
    Corpus corpus(12, std::vector<std::string>{"x"});
    // One document without "x" leaves eleven hits in twelve documents. The expected estimate of 11
    // x 320 = 3520 therefore counts the hits and not the documents.
    corpus[11] = {"y"};
    auto index = *search_lsm_read::decode_legacy_text_object(write_v2(v2_of(corpus)));
    SearchWorkspacePool pool(uint64_t{1} << 30);
    // The limit comes from a lookup passed to the search, so the test does not depend on the
    // process environment.
    const env::Lookup env = [](const char* name) -> env::Value {
        if (std::string_view(name) == "KORVEL_SEARCH_MAX_RESULT_BYTES") return "3200";
        return std::nullopt;
    };
    // Ten scoring documents fit 3200 bytes at 320 each; eleven do not.
    corpus.resize(10);
    // `index` was decoded before the corpus shrank and still has eleven matching documents. This
    // second object is built from the ten that are left.
    auto ten = search_lsm_read::decode_legacy_text_object(write_v2(v2_of(corpus)))->search(std::nullopt, query({"x"}), pool,
                                                                                        ReadContext{}, env);
    ASSERT_TRUE(ten.ok());
    EXPECT_EQ(ten->size(), 10u);
    auto eleven = index.search(std::nullopt, query({"x"}), pool, ReadContext{}, env);
    ASSERT_FALSE(eleven.ok());
    const auto* e = eleven.error().get_if<storage_error::SearchResultLimitExceeded>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->estimated_bytes, 3520u);
    EXPECT_EQ(e->limit_bytes, 3200u);
    // With k the budget does not apply, and equal scores rank by NodeId.
    auto top = index.search(2, query({"x"}), pool, ReadContext{}, env);
    ASSERT_TRUE(top.ok());
    // The second hit is compared with the first one's score, so the test asks for a tie without
    // stating the value.
    EXPECT_EQ(*top, (std::vector<SearchHit>{{doc_id(0), (*top)[0].score}, {doc_id(1), (*top)[0].score}}));
}

TEST(LegacyTextScoring, WorkspaceIsReservedBeforeScoring) {
    auto index = *search_lsm_read::decode_legacy_text_object(write_v2(v2_of(kCorpus)));
    // 3 kept hits x 320 + 6 documents x 64 = 1344 bytes; with a phrase 6 x 160.
    SearchWorkspacePool small(1000);
    // The estimate takes all 6 documents although "fox" is in only 4 of them, because it is made
    // before any posting is scored. 1344 is above the pool's 1000, so the search is refused.
    auto r = index.search(3, query({"fox"}), small, ReadContext{});
    ASSERT_FALSE(r.ok());
    const auto* e = r.error().get_if<storage_error::QueryWorkspaceExceeded>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->required_bytes, 1344u);
    auto phrased = index.search(3, query({}, {{"quick", "fox"}}), small, ReadContext{});
    ASSERT_FALSE(phrased.ok());
    // Hits take 3 x 320 = 960 bytes and documents 6 x 160 = 960, so the phrase raises the need
    // from 1344 to 1920.
    EXPECT_EQ(phrased.error().get_if<storage_error::QueryWorkspaceExceeded>()->required_bytes, 960u + 960u);
}

TEST(LegacyTextScoring, CommonTermsAreCancelledWithinTheirPostings) {
    // One term in every document: a cancel must not wait for all its postings, nor for the
    // ranking of every scored document.
    Corpus corpus(20000, std::vector<std::string>{"common"});
    // Document numbers 0, 7, ... 19999 make 2858 extra postings, which gives the total of about
    // 22,900 used at the end.
    for (size_t d = 0; d < corpus.size(); d += 7) corpus[d].push_back("rare");
    auto index = *search_lsm_read::decode_legacy_text_object(write_v2(v2_of(corpus)));
    SearchWorkspacePool pool(uint64_t{1} << 30);
    const Bm25QueryTerms q = query({"common", "rare"});
    const auto want = brute_force(corpus, q, 10);

    uint64_t cancelled = 0;
    // Repeats the whole search and cancels it one check later each time, until a run finishes
    // before its cancelling check is reached. This covers a cancel at each check of the search in
    // turn.
    for (uint64_t at = 1;; ++at) {
        SCOPED_TRACE("cancelled at check " + std::to_string(at));
        CancelToken token;
        // The token and its scope have to outlive the search below, and each run needs a fresh
        // token because a cancelled one would stop the next run at once.
        const query_deadline::CancelScope scope(token);
        testing::CheckCounter counter(token, at);
        auto got = index.search(10, q, pool, ReadContext{});
        if (got.ok()) {
            EXPECT_EQ(*got, want);
            // A run that finished made one check fewer than the one that would have cancelled it.
            EXPECT_EQ(counter.checks(), at - 1) << "the search ran past a check that cancelled it";
            break;
        }
        ASSERT_TRUE(got.error().is<storage_error::Cancelled>()) << message_of(got.error());
        // The final bound uses integer division: 2 + 5 + 4 - 1 = 10 cancelled runs at least. A
        // search that only checked once per term would stay far below that.
        ++cancelled;
        // Ends the loop with a failure if the search keeps being cancelled without coming to an
        // end.
        ASSERT_LT(at, 1000u);
    }
    // 2 terms, ~22,900 postings and 20,000 scored documents: a check per term alone makes 2.
    EXPECT_GE(cancelled, 2 + 22900 / 4096 + 20000 / 4096 - 1);
}

// ---- The search over a snapshot.

TEST(LegacyTextSearch, AnswersFromEitherVersionLikeTheBruteForce) {
    const Bm25QueryTerms q = query({"fox", "quick"}, {}, {"br"});
    for (const std::string& object : {write_v2(v2_of(kCorpus)), v3_of(kCorpus)}) {
        LegacyFixture f;
        f.add_object(object, kCorpus.size());
        // With k of 0 the search still counts as answered: the optional holds an empty list.
        for (std::optional<uint64_t> k : {std::optional<uint64_t>(), std::optional<uint64_t>(2), std::optional<uint64_t>(0)}) {
            auto r = f.search(q, k);
            ASSERT_TRUE(r.ok()) << message_of(r.error());
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ(**r, brute_force(kCorpus, q, k));
        }
    }
}

// The object may answer only while it still describes the label. A memory version that carries the
// label forbids it, and so does a deleted or relabelled node that the object contains. Changes to
// nodes the object lacks do no harm.
TEST(LegacyTextSearch, MemoryVersionsDecideWhetherTheObjectMayAnswer) {
    struct Case {
        std::string name;
        std::function<void(LegacyFixture&)> change;
        bool answered;
    };
    // The object holds NodeIds 10, 20, ... 60. node(5) is below them, node(15) and node(25) fall
    // into gaps, and doc_id(5) is the last document, 60.
    const std::vector<Case> cases = {
        {"nothing in memory", [](LegacyFixture&) {}, true},
        {"a new node of the label, absent from the object", [](LegacyFixture& f) { f.put_node(node(5), {"Doc"}); }, false},
        {"an object node now without the label", [](LegacyFixture& f) { f.put_node(doc_id(2), {"Other"}); }, false},
        {"a node of another label, absent from the object", [](LegacyFixture& f) { f.put_node(node(15), {"Other"}); },
         true},
        {"a tombstone of an object node", [](LegacyFixture& f) { f.tombstone(doc_id(5)); }, false},
        {"a tombstone inside the bounds, not in the object", [](LegacyFixture& f) { f.tombstone(node(25)); }, true},
        {"a tombstone outside the bounds", [](LegacyFixture& f) { f.tombstone(node(1000)); }, true},
        {"an unreadable record",
         [](LegacyFixture& f) {
             f.memtable->insert(MemKey::node(node(7)), MemEntry{1, std::make_shared<const std::string>("{")});
         },
         true /* an error, checked below */},
    };
    // Both versions must come to the same decision for each memory state.
    for (const std::string& object : {write_v2(v2_of(kCorpus)), v3_of(kCorpus)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (object.starts_with("KORVFT02") ? " (v2)" : " (v3)"));
            LegacyFixture f;
            f.add_object(object, kCorpus.size());
            c.change(f);
            auto r = f.search(query({"fox"}), 10);
            // This case is recognised by its name: an undecodable record is an error, so
            // has_value() cannot be asked.
            if (c.name == "an unreadable record") {
                EXPECT_FALSE(r.ok());
                continue;
            }
            ASSERT_TRUE(r.ok()) << message_of(r.error());
            EXPECT_EQ(r->has_value(), c.answered);
        }
    }
}

// An object that is missing, damaged or built for another label is not the query's failure. The
// search succeeds with an empty optional, which tells the caller to find the answer in another
// way.
TEST(LegacyTextSearch, UnusableObjectsLeaveTheSearchUnanswered) {
    V2Body bad = v2_of(kCorpus);
    // The terms are sorted as brown, dog, fox, so index 2 is the queried term. Its last ordinal
    // becomes 6, one past the last document.
    bad.terms[2].second.back().ordinal = bad.document_count;  // "fox"
    struct Case {
        std::string name;
        std::function<void(LegacyFixture&)> setup;
    };
    const std::vector<Case> cases = {
        {"no object listed", [](LegacyFixture&) {}},
        {"index over another label", [](LegacyFixture& f) {
             f.add_object(v3_of(kCorpus), 6);
             // The object itself is intact; only the index definition names a different label from
             // the "Doc" that the search asks for.
             f.m.text_indexes[0].label = "Other";
         }},
        {"v2 posting ordinal equal to the document count", [&](LegacyFixture& f) { f.add_object(write_v2(bad), 6); }},
        {"listed one byte longer than stored", [](LegacyFixture& f) {
             f.add_object(v3_of(kCorpus), 6);
             // The stored bytes stay valid, so only the comparison of listed and stored size can
             // reject this one.
             ++f.m.ssts.back().size_bytes;
         }},
        {"object deleted", [](LegacyFixture& f) {
             f.add_object(v3_of(kCorpus), 6);
             f.remove(f.m.ssts.back().path);
         }},
        {"v3 footer damaged", [](LegacyFixture& f) {
             const std::string object = v3_of(kCorpus);
             f.add_object(object, 6);
             // The trailer is the last 20 bytes, so 25 from the end hits the footer just in front
             // of it.
             f.flip(f.m.ssts.back().path, object.size() - 25);
         }},
        {"not a text object", [](LegacyFixture& f) { f.add_object(std::string("KORVVG04") + std::string(40, 'x'), 6); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyFixture f;
        c.setup(f);
        auto r = f.search(query({"fox"}), 10);
        ASSERT_TRUE(r.ok()) << message_of(r.error());
        EXPECT_FALSE(r->has_value());
    }
}

// The counterpart of the unusable objects: these failures say nothing about the object's contents,
// so they reach the caller as errors instead of an empty optional.
TEST(LegacyTextSearch, StoreFailuresDeadlineAndCacheCapacityAreErrors) {
    LegacyFixture f;
    f.add_object(write_v2(v2_of(kCorpus)), 6);
    // The object has id 0x41, which is 65, and "s65" picks its key.
    f.faulty->fail(testing::StoreOp::Head, "s65");
    auto r = f.search(query({"fox"}), 10);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<storage_error::ObjectStore>());

    // A passed deadline is the query's error, not a reason to scan.
    Snapshot late = f.snap();
    ReadContext ctx;
    // One second in the past, so the deadline has already expired when the search starts.
    ctx.deadline = ReadContext::Clock::now() - std::chrono::seconds(1);
    late.set_read_context(ctx);
    // Removes the injected store failure; otherwise it could be reported in place of the timeout.
    f.faulty->rule = nullptr;
    auto timed_out = search_lsm_read::legacy_text_search(10, late, "docs", "Doc", query({"fox"}));
    ASSERT_FALSE(timed_out.ok());
    EXPECT_TRUE(timed_out.error().is<storage_error::Timeout>()) << message_of(timed_out.error());

    // A version 2 object too large for the search-index cache, before a byte is read.
    LegacyFixture g;
    const std::string object = write_v2(v2_of(kCorpus));
    g.add_object(object, 6);
    Snapshot s = g.snap();
    // The cache key is the full path including the namespace prefix, and its length is part of the
    // size estimate.
    const std::string key = s.namespace_prefix() + "/" + g.m.ssts.back().path;
    // The last capacity belongs to the search-index cache. It is set one byte below the estimate
    // of 6 x object size + key length + 192, so the smallest possible shortfall is tested.
    auto cache = SstCache::create(1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20,
                                  6 * object.size() + key.size() + 192 - 1);
    s.set_sst_cache(cache);
    auto refused = search_lsm_read::legacy_text_search(10, s, "docs", "Doc", query({"fox"}));
    ASSERT_FALSE(refused.ok());
    const auto* e = refused.error().get_if<storage_error::CacheCapacity>();
    ASSERT_NE(e, nullptr) << message_of(refused.error());
    // The error names the full estimate, which is capacity + 1 here.
    EXPECT_EQ(e->required_bytes, 6 * object.size() + key.size() + 192);
}

// The cache is attached to the snapshot `s`, so both searches must use that same snapshot;
// f.search() would take a new one without it.
TEST(LegacyTextSearch, OpenedObjectsServeLaterSearchesFromTheCache) {
    for (const std::string& object : {write_v2(v2_of(kCorpus)), v3_of(kCorpus)}) {
        SCOPED_TRACE(object.substr(0, 8));
        LegacyFixture f;
        f.add_object(object, kCorpus.size());
        Snapshot s = f.snap();
        const std::string key = s.namespace_prefix() + "/" + f.m.ssts.back().path;
        // Exactly the estimate of a version 2 object: still read and kept.
        const uint64_t capacity = 6 * object.size() + key.size() + 192;
        s.set_sst_cache(SstCache::create(1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, capacity));
        auto first = search_lsm_read::legacy_text_search(3, s, "docs", "Doc", query({"fox"}));
        ASSERT_TRUE(first.ok()) << message_of(first.error());
        ASSERT_TRUE(first->has_value());
        // Every store operation on the object fails from now on.
        f.faulty->rule = [](testing::StoreOp, const std::string& k) -> std::optional<ObjectStoreError> {
            if (k.ends_with("s65")) return ObjectStoreError{ObjectStoreError::Kind::Generic, "injected"};
            return std::nullopt;
        };
        auto again = search_lsm_read::legacy_text_search(3, s, "docs", "Doc", query({"fox"}));
        ASSERT_TRUE(again.ok()) << message_of(again.error());
        // Equal hits show that the cached object was served; an empty optional would mean that the
        // search gave up on it.
        EXPECT_EQ(*again, *first);
    }
}

// A document table source whose answers the test can spoil.
class ProbeSource final : public ByteSource {
public:
    explicit ProbeSource(std::string object) : object_(std::move(object)) {}
    StorageResult<SharedBytes> read_range(uint64_t start, uint64_t end) const override {
        return SharedBytes(object_.substr(start, end - start));
    }
    // Counts one call per batch, however many ranges it holds, because the test limits round trips
    // and not bytes. read_range is not counted.
    StorageResult<void> read_ranges(std::span<const ByteRange> ranges, std::span<SharedBytes> out) const override {
        ++calls;
        for (size_t i = 0; i < ranges.size(); ++i) {
            std::string b = object_.substr(ranges[i].start, ranges[i].end - ranges[i].start);
            // Drops the last byte, so a 16-byte NodeId probe comes back with 15.
            if (short_answers) b.pop_back();
            out[i] = SharedBytes(std::move(b));
        }
        return {};
    }
    uint64_t size() const override { return object_.size(); }
    const std::string& location() const override { return location_; }

    // Mutable because the reading methods are const.
    mutable int calls = 0;
    bool short_answers = false;

private:
    std::string object_;
    std::string location_ = "probe";
};

// Looks up changed NodeIds in a version 3 document table by binary search over ranges, with the
// probes of one step sent as one batch. Several ids therefore cost no more passes than one.
TEST(LegacyTextSearch, MembershipProbesBatchPasses) {
    Corpus corpus(1000, std::vector<std::string>{"w"});
    const std::string object = v3_of(corpus);
    auto source = std::make_shared<ProbeSource>(object);
    auto segment = text_v3::open_segment(source);
    ASSERT_TRUE(segment.ok()) << message_of(segment.error());
    struct Case {
        std::string name;
        std::vector<NodeId> changed;
        bool present;
        int max_reads;
    };
    // The table holds 10 to 10000 in steps of 10. 1 and 20000 lie outside these bounds and must be
    // settled without a read; 15, 5005 and 9995 lie between documents and need the full search.
    const std::vector<Case> cases = {
        {"none", {}, false, 0},
        {"outside the bounds only", {node(1), node(20000)}, false, 0},
        {"first and last documents", {doc_id(0), doc_id(999)}, true, 10},
        {"three absent between documents, one repeated", {node(15), node(15), node(5005), node(9995)}, false, 10},
        {"an absent and a present one", {node(15), doc_id(500)}, true, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the segment may already have read through this source, so the count starts anew
        // for each case.
        source->calls = 0;
        auto r = search_lsm_read::ranged_documents_contain(*segment, c.changed);
        ASSERT_TRUE(r.ok()) << message_of(r.error());
        EXPECT_EQ(*r, c.present);
        // At most floor(log2(1000)) + 1 = 10 passes of one request each.
        EXPECT_LE(source->calls, c.max_reads);
    }
    source->short_answers = true;
    // node(15) is inside the bounds, which forces a read. The short answer has to become an error,
    // because taking it as "absent" could let an outdated object answer.
    auto spoiled = search_lsm_read::ranged_documents_contain(*segment, std::vector<NodeId>{node(15)});
    ASSERT_FALSE(spoiled.ok());
    EXPECT_EQ(message_of(spoiled.error()),
              "invariant violation: text v3 document membership probe range returned 15 bytes, expected 16");
}

// The visit goes through the memtable in key order and then through the overlay; the two are not
// merged by key. node(0) has the lowest key and still comes last.
TEST(LegacyTextSearch, MemtableEntriesVisitTheOverlayAfterTheMemtable) {
    LegacyFixture f;
    f.tombstone(node(2));
    f.put_node(node(1), {"Doc"});
    auto overlay = std::make_shared<Memtable>();
    overlay->insert(MemKey::node(node(0)), MemEntry{2, nullptr});
    Snapshot s = f.snap();
    s.set_overlay(overlay);
    std::vector<NodeId> seen;
    search_lsm_read::memtable_entries(s, [&](const MemKey& k, const MemEntry&) {
        seen.push_back(k.id);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<NodeId>{node(1), node(2), node(0)}));
    // The search sees the overlay's records as well.
    f.add_object(v3_of(kCorpus), 6);
    Snapshot t = f.snap();
    auto staged = std::make_shared<Memtable>();
    NodeWriteRecord r;
    r.labels.push_back(*f.m.label_dict.id_of("Doc"));
    // The staged record puts a node under "Doc" that the object lacks. It exists only in the
    // overlay, so the missing answer below shows that the overlay was consulted.
    staged->insert(MemKey::node(node(3)), MemEntry{2, std::make_shared<const std::string>(r.to_json())});
    t.set_overlay(staged);
    auto answered = search_lsm_read::legacy_text_search(5, t, "docs", "Doc", query({"fox"}));
    ASSERT_TRUE(answered.ok());
    EXPECT_FALSE(answered->has_value());
}

// What both text index reads leave out: nodes the memory versions moved away from the label,
// or no answer at all once a memory version carries it.
TEST(LegacyTextSearch, MemtableChangedNodesOfALabel) {
    struct Case {
        std::string name;
        std::function<void(LegacyFixture&)> write;
        // An empty optional means that a memory version carries the label, so no list of changed
        // nodes would be enough.
        std::optional<std::vector<NodeId>> changed;
    };
    const std::vector<Case> cases = {
        {"nothing in memory", [](LegacyFixture&) {}, std::vector<NodeId>{}},
        {"deleted and relabelled nodes, in key order",
         [](LegacyFixture& f) {
             // The writes go in as 7, 3, 5 and the expected list is 3, 5, 7, so the order comes
             // from the keys and not from the inserts. A node without labels counts as changed,
             // too.
             f.tombstone(node(7));
             f.put_node(node(3), {"Other"});
             f.put_node(node(5), {});
         },
         std::vector<NodeId>{node(3), node(5), node(7)}},
        {"one node written under the label",
         [](LegacyFixture& f) {
             f.tombstone(node(7));
             // One matching label among several is enough to give up the list, and the tombstone
             // written before it does not matter any more.
             f.put_node(node(9), {"Other", "Doc"});
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LegacyFixture f;
        c.write(f);
        auto r = search_lsm_read::memtable_changed_nodes(f.snap(), "Doc");
        ASSERT_TRUE(r.ok()) << message_of(r.error());
        EXPECT_EQ(*r, c.changed);
    }
    // A record that does not decode fails the read rather than being skipped.
    LegacyFixture f;
    f.memtable->insert(MemKey::node(node(4)), MemEntry{1, std::make_shared<const std::string>("{")});
    EXPECT_FALSE(search_lsm_read::memtable_changed_nodes(f.snap(), "Doc").ok());
}

// When the index has a generation, the same entry point takes its hits from there; the manifest
// lists no older object through add_object here.
TEST(LegacyTextSearch, SearchLsmGenerationAnswersFirst) {
    search_read_test::TextGeneration g;
    g.build({{{1, "cat dog"}, {2, "cat"}}});
    const Snapshot s = g.snapshot(g.m);
    auto hits = search_lsm_read::legacy_text_search(10, s, "docs", "Doc", query({"cat"}));
    ASSERT_TRUE(hits.ok()) << message_of(hits.error());
    ASSERT_TRUE(hits->has_value());
    // The hits must be identical to those of a direct bm25_search on the same snapshot.
    EXPECT_EQ(**hits, search_lsm_read::bm25_search(10, s, "docs", query({"cat"}), {}, {})->hits);
    EXPECT_EQ((*hits)->size(), 2u);
    // An empty answer of the generation is an answer, not a reason to scan.
    auto empty = search_lsm_read::legacy_text_search(10, s, "docs", "Doc", query({"zebra"}));
    ASSERT_TRUE(empty.ok());
    // The optional is filled but its list is empty, which differs from the empty optional of an
    // unusable object.
    ASSERT_TRUE(empty->has_value());
    EXPECT_TRUE((*empty)->empty());
}

// ---- An older object adopted as the only segment of a Search-LSM generation.

struct AdoptedFixture : LegacyFixture {
    SearchLsmState state;

    // Lists `object` as the base of a generation whose statistics and fingerprint match it.
    void adopt(const std::string& object, const Corpus& corpus) {
        uint64_t total = 0;
        std::set<std::string> vocabulary;
        for (const auto& d : corpus) {
            total += d.size();
            vocabulary.insert(d.begin(), d.end());
        }
        SstDescriptor d = search_lsm_test::index_sst(0x51, SstKind::TextIndex, "docs", 1, 10);
        // Document count, distinct terms and total tokens. For kCorpus that is 6, 6 and 18.
        d.kind_specific.value = TextIndexStats{corpus.size(), vocabulary.size(), total};
        d.size_bytes = object.size();
        d.row_count = corpus.size();
        d.min_key = doc_id(0);
        // The corpus must not be empty: the last document's id is taken from size() - 1.
        d.max_key = doc_id(corpus.size() - 1);
        put(d.path, object);
        m.ssts.push_back(d);

        state.index_name = "docs";
        state.kind = SearchIndexKind::Text;
        // The signature is computed from the manifest, so the label and the index definition have
        // to be in place; the base constructor adds them.
        state.catalog_signature = *search_lsm::catalog_signature_for(m, SearchIndexKind::Text, "docs");
        state.generation_id = search_lsm_test::id_of(0x50);
        state.status = SearchLsmStatus::Active;
        // The base stands for one event: its range is {0, 1}, and both the frontier and the next
        // event number are therefore 1.
        state.next_event_seq = 1;
        state.base_frontier = 1;
        SearchSegmentRef s = search_lsm_test::segment(0x51, SearchSegmentRole::Base, SearchSegmentFormat::TextV3Base,
                                                       {{0, 1}}, 1, 10);
        s.mutation_count = s.live_payload_count = corpus.size();
        s.suppress_count = 0;
        // A base records totals as absolute values. One of the cases below swaps in a delta with
        // the same number 6 and is turned away.
        s.stats = SearchSegmentStats::text(SearchStatValue::of_absolute(corpus.size()),
                                           SearchStatValue::of_absolute(total), 0);
        // Derived from the descriptor, so it comes after the last field of `d` is set.
        s.content_xxh3 = search_lsm::legacy_base_fingerprint(d, s.format, {});
        state.segments = {s};
        // Must be the same id that seal() gives the barrier's descriptor.
        state.compat_barrier_sst_id = search_lsm_test::id_of(0x5B);
    }
    // Writes the barrier for the state as it now stands.
    void seal() {
        // Encodes the state with the changes the test has made, so a spoiled field is in the
        // manifest and the barrier alike. What a case tests is the base against its object, not
        // the barrier against the state.
        const std::string barrier = search_lsm::encode_barrier_object(state).value();
        m.search_lsm = {state};
        m.ssts.push_back(search_lsm::barrier_descriptor(state, search_lsm_test::id_of(0x5B), 0, "sst/level0/d.slb",
                                                        barrier.size()));
        put("sst/level0/d.slb", barrier);
    }
};

// A base that does not fit its object leads to an empty optional and not to an error, like the
// unusable objects above.
TEST(LegacyTextSearch, AdoptedBaseServesOnlyWhenItDescribesTheObject) {
    struct Case {
        std::string name;
        bool v2;
        std::function<void(AdoptedFixture&)> change;
        bool answered;
    };
    // adopt() labels the segment TextV3Base for both versions, so the version 2 case has a format
    // that its bytes contradict. The fingerprint case flips one bit, the smallest possible
    // difference.
    const std::vector<Case> cases = {
        {"ranged object, consistent", false, [](AdoptedFixture&) {}, true},
        {"version 2 object", true, [](AdoptedFixture&) {}, false},
        {"document count recorded as a change", false,
         [](AdoptedFixture& f) { f.state.segments[0].stats.doc_count = SearchStatValue::of_delta(6); }, false},
        {"filter properties listed", false,
         [](AdoptedFixture& f) { f.state.segments[0].complete_filter_properties = {"tag"}; }, false},
        {"fingerprint of another object", false, [](AdoptedFixture& f) { f.state.segments[0].content_xxh3 ^= 1; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdoptedFixture f;
        f.adopt(c.v2 ? write_v2(v2_of(kCorpus)) : v3_of(kCorpus), kCorpus);
        // The change falls between adopt() and seal(), so it alters a complete state before the
        // barrier is written.
        c.change(f);
        f.seal();
        auto r = f.search(query({"fox"}), 3);
        ASSERT_TRUE(r.ok()) << message_of(r.error());
        EXPECT_EQ(r->has_value(), c.answered);
        if (c.answered && r->has_value()) {
            // An adopted base must score exactly like the plain older object, so the same
            // reference applies.
            EXPECT_EQ(**r, brute_force(kCorpus, query({"fox"}), 3));
        }
    }
}

}  // namespace legacy_text_test
}  // namespace korvel
