// Test helpers of the version 4 build: run the assembler and the two writers over records, and
// decode what they wrote block by block (a plain model of the format, for the tests only).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/compress.h"
#include "core/little_endian.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/search_delta/footer_codec.h"
#include "storage/sst/text/v4/dictionary_writer.h"
#include "storage/sst/text/v4/postings_assembler.h"

namespace korvel::text_v4::testing {

// The display texts of the two error kinds the build raises.
inline std::string invariant(std::string_view m) { return "invariant violation: " + std::string(m); }
inline std::string precondition(std::string_view m) { return "precondition failed: " + std::string(m); }

// The ref's offset and stored_len select the compressed bytes, and raw_len is the decompressed
// size given to zstd. The ref must belong to this same file, because offsets count from its start.
inline std::string raw_block(paged_index::ScratchFile& file, const SearchBlockRef& ref) {
    std::string stored = *file.read_at(ref.offset, ref.stored_len);
    return *compress::zstd_decompress(stored, ref.raw_len);
}

// Layout, little-endian: a u32 posting count, then for each posting a u64 ordinal, a u32 token
// count, a u32 number of positions and that many u32 positions. One posting with two positions
// therefore fills 4 + 16 + 8 = 28 bytes.
inline std::vector<Posting> decode_postings(std::string_view raw) {
    std::vector<Posting> out;
    size_t at = 4;
    const uint32_t n = le::load_u32(raw.data());
    for (uint32_t i = 0; i < n; ++i) {
        Posting p;
        p.ordinal = le::load_u64(raw.data() + at);
        p.token_count = le::load_u32(raw.data() + at + 8);
        const uint32_t tf = le::load_u32(raw.data() + at + 12);
        at += 16;
        for (uint32_t j = 0; j < tf; ++j, at += 4) p.positions.push_back(le::load_u32(raw.data() + at));
        out.push_back(std::move(p));
    }
    return out;
}

// Entries are parsed by decode_term_entry, so a change to its layout is followed here without an
// edit, unlike decode_postings, which spells its layout out.
inline std::vector<TextV4TermDirectoryEntry> decode_dictionary_block(std::string_view raw) {
    search_delta::footer_codec::FooterReader r(raw);
    return *r.list<TextV4TermDirectoryEntry>([](auto& in) { return decode_term_entry(in); });
}

// The members of one filter posting (sparse gaps or dense bitmap).
inline std::vector<uint64_t> decode_filter_posting(std::string_view raw, bool dense) {
    std::vector<uint64_t> out;
    if (dense) {
        // Bit o % 8 of byte o / 8, lowest bit first, stands for ordinal o: a value of 5 in byte 1
        // gives members 8 and 10. The loop is bounded by the bytes and not by the document count,
        // so a stray padding bit shows up as an extra member.
        for (uint64_t o = 0; o < raw.size() * 8; ++o) {
            if (static_cast<uint8_t>(raw[o / 8]) & (1u << (o % 8))) out.push_back(o);
        }
        return out;
    }
    size_t pos = 0;
    uint64_t o = 0;
    while (pos < raw.size()) {
        const uint64_t v = *decode_sparse_varint(raw, pos);
        // The first varint is the ordinal itself and later ones are gaps from the previous member:
        // 3, 2, 5 decodes to 3, 5, 10.
        o = out.empty() ? v : o + v;
        out.push_back(o);
    }
    return out;
}

// Block refs in the assembly, dictionary and filter outputs point into `output`, so they can be
// read only while that file is kept.
struct Built {
    paged_index::ScratchFile output;
    // Optional because it is filled only after the assembler finishes. Its term and filter spools
    // have been moved into the writers by the time build_from_records returns.
    std::optional<AssemblyOutput> assembly;
    DictionaryOutput dictionary;
    FilterOutput filters;
    // Decoded: term -> (df, live df, postings); property -> value key -> members.
    std::map<std::string, std::tuple<int64_t, uint64_t, std::vector<Posting>>> terms;
    std::map<std::string, std::map<std::string, std::vector<uint64_t>>> filter_members;
};

struct BuildParams {
    uint64_t doc_count = 0;
    uint64_t mutation_count = 0;
    bool reconciled = false;
    uint64_t budget = 1 << 20;
    uint64_t posting_block_cardinality = 256;
    uint64_t dictionary_block_cardinality = 128;
    uint64_t distinct_cap = 4096;
    uint64_t compression_window = 0;
    std::vector<std::string> advertised;

    // Must be spelled out, since the constructor template below suppresses the implicit default
    // constructor.
    BuildParams() = default;
    // BuildParams([](BuildParams& p) { p.doc_count = 3; ... }): the fields a case changes.
    template <class F>
    explicit BuildParams(F set) {
        set(*this);
    }
};

// The limits are filled by position, so the order here must follow AssemblerLimits. The budget
// split, per_record_budget and one eighth (131072 bytes for the default 1 << 20), is repeated in
// the write_dictionary call.
inline AssemblerLimits limits_of(const BuildParams& p) {
    return AssemblerLimits{p.doc_count, p.mutation_count, p.reconciled, p.posting_block_cardinality, 3,
                           per_record_budget(p.budget), p.budget / 8, p.distinct_cap, p.compression_window};
}

// Feeds sorted records through the assembler and both writers, then decodes everything.
inline StorageResult<Built> build_from_records(const std::vector<SortRecord>& records, const BuildParams& p) {
    const std::string dir = spool::temp_dir();
    Built b{*paged_index::ScratchFile::create_in(dir), {}, {}, {}, {}, {}};
    // Six bytes go in first, so no block starts at offset 0 and a writer that recorded offsets
    // relative to its own first block would fail to decode.
    KORVEL_TRY(b.output.append("header"));
    auto assembler = KORVEL_TRY(PostingsAssembler::create(b.output, *paged_index::ScratchFile::create_in(dir),
                                                          *paged_index::ScratchFile::create_in(dir), limits_of(p)));
    // A record that the assembler rejects ends the build here and its error goes back to the test
    // unchanged.
    for (const auto& r : records) KORVEL_TRY(assembler.take(r));
    b.assembly.emplace(KORVEL_TRY(std::move(assembler).finish()));
    b.dictionary = KORVEL_TRY(write_dictionary(b.output, std::move(b.assembly->term_spool), b.assembly->term_count,
                                               p.dictionary_block_cardinality, 3, per_record_budget(p.budget),
                                               p.budget / 8));
    std::vector<std::string> advertised;
    for (const auto& name : p.advertised) {
        // Binary search needs the dropped names in sorted order. Advertised "a" and "b" with "b"
        // dropped leaves only "a" for write_filters.
        if (!std::binary_search(b.assembly->dropped_filter_properties.begin(),
                                b.assembly->dropped_filter_properties.end(), name)) {
            advertised.push_back(name);
        }
    }
    b.filters = KORVEL_TRY(write_filters(b.output, std::move(b.assembly->filter_spool), b.assembly->filter_directory,
                                         advertised, p.doc_count, p.budget, 3));
    for (const auto& block : b.dictionary.sparse_dictionary) {
        for (auto& e : decode_dictionary_block(raw_block(b.output, block.block))) {
            std::vector<Posting> postings;
            // Blocks are joined in directory order, so a term split into blocks of 256 and 44
            // postings yields one list of 300.
            for (const auto& m : e.blocks) {
                for (auto& posting : decode_postings(raw_block(b.output, m.block))) postings.push_back(posting);
            }
            b.terms[e.term] = {e.df, e.live_df, std::move(postings)};
        }
    }
    for (const auto& prop : b.filters.directory) {
        // Taking the reference before the loop creates the entry, so a property without values
        // still appears, with an empty map.
        auto& values = b.filter_members[prop.property];
        for (const auto& v : prop.values) {
            // The key is the encoded form of the value, so a test must encode a value the same way
            // to look it up.
            values[*search_delta::footer_codec::encode_within(v.value, 1 << 20)] = decode_filter_posting(
                raw_block(b.output, v.block), v.posting == search_delta::FilterPostingKind::Dense);
        }
    }
    return b;
}

}  // namespace korvel::text_v4::testing
