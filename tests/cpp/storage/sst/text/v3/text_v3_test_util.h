// Test helpers of the version 3 full-text object: objects assembled by hand from postings (any
// block sizes, for the checks), objects built by the external builder, and a plain model of
// what an object holds, decoded through the whole-object verification.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/compress.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "core/tokenize.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/text/v3/builder.h"
#include "storage/sst/text/v3/format.h"
#include "storage/sst/text/v3/reader.h"

namespace korvel::text_v3::testing {

inline std::string invariant_text(std::string_view m) { return "invariant violation: " + std::string(m); }
inline std::string precondition_text(std::string_view m) { return "precondition failed: " + std::string(m); }

// A success returns "ok" instead of reading an error that is not there, so a test that compares
// messages fails legibly when the expected refusal did not happen.
template <class T>
std::string message_of(const StorageResult<T>& r) {
    return r.ok() ? "ok" : r.error().message();
}

// Writes n big-endian into the last four bytes: node(258) ends in 0, 0, 1, 2. Bytewise order of
// the ids is therefore the numeric order of n.
inline NodeId node(uint32_t n) {
    NodeId id;
    for (int i = 0; i < 4; ++i) id.bytes[12 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return id;
}

inline std::string u32_bytes(uint32_t v) {
    char b[4];
    le::store(b, v);
    return std::string(b, 4);
}
inline std::string u64_bytes(uint64_t v) {
    char b[8];
    le::store(b, v);
    return std::string(b, 8);
}

inline std::string trailer(uint64_t footer_length, uint32_t crc) {
    return u64_bytes(footer_length) + std::string(kTrailerMagic) + u32_bytes(crc);
}

// The stored form of `raw` with its reference at `offset`.
inline std::pair<std::string, BlockRef> store_block(std::string_view raw, uint64_t offset) {
    std::string stored = *compress::zstd_compress(raw, kZstdLevel);
    // The checksum covers the compressed bytes, not `raw`, and the reference is built before the
    // return moves `stored` away.
    const BlockRef ref{offset, static_cast<uint32_t>(stored.size()), static_cast<uint32_t>(raw.size()), crc32(stored)};
    return {std::move(stored), ref};
}

// A dictionary block opens with its entry count as eight bytes, and the encoded entries follow
// back to back.
inline std::string dictionary_raw(const std::vector<TermEntry>& entries) {
    std::string raw = u64_bytes(entries.size());
    for (const TermEntry& e : entries) encode_term_entry(raw, e);
    return raw;
}

// An object written the way the format lays it out, with blocks of the given sizes.
struct Assembled {
    std::string object;
    Footer footer;
    uint64_t footer_offset = 0;
};
// Appends magic, document records, posting blocks, dictionary blocks, footer and trailer in that
// order, since each reference needs the offset at which its block lands. Callers pass documents in
// ascending node order, postings in ascending document order, and block sizes of at least 1: a
// step of zero would never advance the loops.
inline Assembled assemble(const std::vector<std::pair<NodeId, uint32_t>>& docs,
                          const std::map<std::string, std::vector<Posting>>& terms, size_t posting_block = 256,
                          size_t dictionary_block = 128,
                          const std::function<void(std::vector<TermEntry>&)>& tweak_entries = {},
                          const std::function<void(Footer&)>& tweak_footer = {}) {
    Assembled a;
    a.object = std::string(kMagic);
    Footer& f = a.footer;
    for (const auto& [id, len] : docs) {
        a.object += id.as_bytes();
        a.object += u32_bytes(len);
        f.total_len += len;
    }
    f.doc_count = static_cast<uint32_t>(docs.size());
    f.doc_table_len = kDocRecordBytes * docs.size();
    // Without documents the footer keeps its default node bounds, as there is no front or back to
    // read.
    if (!docs.empty()) {
        f.min_node_id = docs.front().first;
        f.max_node_id = docs.back().first;
    }
    std::vector<TermEntry> entries;
    for (const auto& [term, postings] : terms) {
        TermEntry e{term, static_cast<uint32_t>(postings.size()), {}};
        // The last block takes the remainder: 600 postings at 256 per block give blocks of 256,
        // 256 and 88.
        for (size_t at = 0; at < postings.size(); at += posting_block) {
            const std::span<const Posting> chunk(postings.data() + at, std::min(posting_block, postings.size() - at));
            // The current object size becomes the block's offset, so `stored` has to be appended
            // before the next block is made.
            auto [stored, ref] = store_block(encode_posting_block(chunk), a.object.size());
            // The frequency bound starts at 0 and the length bound at UINT32_MAX, so the first
            // posting of the chunk sets both.
            PostingBlockRef p{ref, chunk.front().document, chunk.back().document, 0, UINT32_MAX};
            for (const Posting& q : chunk) {
                p.max_term_frequency = std::max(p.max_term_frequency, q.tf);
                p.min_document_length = std::min(p.min_document_length, q.document_length);
            }
            e.blocks.push_back(p);
            a.object += stored;
        }
        entries.push_back(std::move(e));
    }
    // Runs after the posting blocks are written but before the dictionary is encoded, so altered
    // entries still get matching block checksums and can contradict the postings they point at.
    if (tweak_entries) tweak_entries(entries);
    for (size_t at = 0; at < entries.size(); at += dictionary_block) {
        const std::vector<TermEntry> chunk(entries.begin() + static_cast<ptrdiff_t>(at),
                                           entries.begin() + static_cast<ptrdiff_t>(std::min(entries.size(), at + dictionary_block)));
        auto [stored, ref] = store_block(dictionary_raw(chunk), a.object.size());
        f.directory.push_back({chunk.front().term, chunk.back().term, ref});
        a.object += stored;
    }
    f.term_count = entries.size();
    // `f` refers to `a.footer`, so a change made here shows in the returned footer as well as in
    // the encoded bytes, and the trailer's checksum matches it.
    if (tweak_footer) tweak_footer(f);
    a.footer_offset = a.object.size();
    const std::string footer = encode_footer(f);
    a.object += footer;
    a.object += trailer(footer.size(), crc32(footer));
    return a;
}

// Postings of a tokenized corpus, as the builder makes them.
inline std::map<std::string, std::vector<Posting>> postings_of(const std::vector<std::vector<std::string>>& docs) {
    std::map<std::string, std::vector<Posting>> out;
    for (uint32_t d = 0; d < docs.size(); ++d) {
        const uint32_t len = static_cast<uint32_t>(docs[d].size());
        for (uint32_t p = 0; p < len; ++p) {
            auto& list = out[docs[d][p]];
            // Documents are visited in ascending order, so the last posting alone tells whether
            // this document already has one. The document "a b a" gives the term a one posting
            // with tf 2, length 3 and positions 0 and 2.
            if (list.empty() || list.back().document != d) list.push_back({d, 0, len, {}});
            list.back().positions.push_back(p);
            ++list.back().tf;
        }
    }
    return out;
}

// What an object holds, read through the whole-object verification.
struct Model {
    std::vector<std::pair<NodeId, uint32_t>> documents;
    std::map<std::string, std::pair<uint32_t, std::vector<Posting>>> terms;
    uint64_t total_len = 0;
    friend bool operator==(const Model&, const Model&) = default;
};
// The callback fills the terms while the object is verified. The document table is decoded only
// once verification has succeeded, because its record count comes from the object itself.
inline StorageResult<Model> read_model(std::string_view object) {
    Model m;
    auto opened = verify_object(object, [&](const TermEntry& e, std::span<const Posting> postings) {
        m.terms[e.term] = {e.df, std::vector<Posting>(postings.begin(), postings.end())};
    });
    if (!opened.ok()) return err(opened.error());
    for (uint32_t i = 0; i < opened->footer.doc_count; ++i) {
        const char* rec = object.data() + kDocTableOffset + kDocRecordBytes * i;
        m.documents.push_back({*NodeId::from_bytes({rec, 16}), le::load<uint32_t>(rec + 16)});
    }
    m.total_len = opened->footer.total_len;
    return m;
}

// The expected counterpart of read_model, computed from tokens alone so that the two can be
// compared with ==. Document d becomes node first_node + d.
inline Model model_of(const std::vector<std::vector<std::string>>& docs, uint32_t first_node = 1) {
    Model m;
    for (uint32_t d = 0; d < docs.size(); ++d) {
        m.documents.push_back({node(first_node + d), static_cast<uint32_t>(docs[d].size())});
        m.total_len += docs[d].size();
    }
    for (auto& [term, postings] : postings_of(docs)) m.terms[term] = {static_cast<uint32_t>(postings.size()), postings};
    return m;
}

inline TextIndexDescriptor descriptor() { return TextIndexDescriptor{"idx", "Doc", {"body"}}; }

// The bytes of a finished artifact.
inline std::string artifact_bytes(TextV3Artifact& a) { return *a.file.read_at(0, a.length); }

// An object built by the external builder from `texts` (node ids 1, 2, ...).
inline std::string build_object(const std::vector<std::string>& texts, uint64_t share = uint64_t{1} << 30,
                                TextV3BuildCounters* counters = nullptr) {
    auto b = compaction_input::new_text_v3_builder(descriptor(), {}, share);
    // A failure at any step, or a build that yields no artifact, comes back as an empty string,
    // and `counters` is then left untouched.
    if (!b.ok()) return {};
    for (uint32_t i = 0; i < texts.size(); ++i) {
        if (!b->push_text(node(i + 1), texts[i]).ok()) return {};
    }
    auto a = text_v3_external::finish_blocking(std::move(*b));
    if (!a.ok() || !*a) return {};
    if (counters) *counters = (*a)->counters;
    return artifact_bytes(**a);
}

// The number of open file descriptors of the process.
inline size_t open_fds() {
    // The iterator's own descriptor is listed too, so the count is meaningful only against another
    // count taken the same way.
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace korvel::text_v3::testing
