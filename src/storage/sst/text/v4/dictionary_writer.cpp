/*
 * Turns two scratch spools into the compressed dictionary and filter blocks of a segment, checking
 * lengths, checksums and ordering on the way. write_dictionary reads term records front to back,
 * gathers them in a Block and hands it to close_block, which encodes, writes and empties it and
 * adds one reference to the result. write_filters instead reads postings at the offsets its
 * directory gives, validates them in full and writes each as its own block. Both count the
 * metadata they keep in resident_bytes and fail once it passes the resident budget.
 */
#include "storage/sst/text/v4/dictionary_writer.h"
#include "storage/sst/text/v4/errors.h"

#include <bit>

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/saturating.h"
#include "storage/sst/search_delta/filter_posting.h"
#include "storage/sst/text/v4/block_writer.h"

namespace korvel::text_v4 {
namespace {


// Entries gathered for the next dictionary block. logical is a size estimate that starts at 8 and
// grows by the record length plus 64 for each entry; it decides when to close the block, while
// close_block measures the real encoded size.
struct Block {
    std::vector<TextV4TermDirectoryEntry> entries;
    uint64_t logical = 8;
};

// On success the caller's block is empty again and out has one more reference. On an error the
// block may already be partly moved from, so the build can't go on with it.
StorageResult<void> close_block(paged_index::ScratchFile& output, Block& block, int zstd_level,
                                uint64_t block_workspace, uint64_t resident_budget, DictionaryOutput& out) {
    // Reached with no entries when block_cardinality is 0; back() and front() below need at least
    // one.
    if (block.entries.empty()) {
        return err(StorageError::precondition("one text v4 dictionary entry cannot fit the configured block workspace"));
    }
    KORVEL_TRY(query_deadline::check());
    std::string raw = KORVEL_TRY(encode_record(block.entries, kWireLimit, "dictionary block"));
    // The first entry of a block is taken whatever its estimate, so the encoded size has to be
    // checked here.
    if (raw.size() > block_workspace) {
        return err(StorageError::precondition("text v4 dictionary block exceeds configured workspace"));
    }
    out.largest_block = std::max<uint64_t>(out.largest_block, raw.size());
    if (block.entries.size() > UINT32_MAX) return err(invariant("text v4 dictionary term count exceeds u32"));
    TextV4DictionaryBlockRef ref;
    ref.block = KORVEL_TRY(write_block(output, raw, zstd_level, "dictionary block"));
    ref.last_term = block.entries.back().term;  // a block of one entry: first and last are the same
    ref.first_term = std::move(block.entries.front().term);
    ref.entry_count = static_cast<uint32_t>(block.entries.size());
    // Each reference is charged 88 bytes plus both terms, so terms of 5 and 7 bytes cost 100. The
    // sum saturates, so it can't wrap round to a small value and slip under the budget.
    out.resident_bytes = saturating_add(out.resident_bytes,
                                        saturating_add(88, ref.first_term.size() + ref.last_term.size()));
    if (out.resident_bytes > resident_budget) {
        return err(StorageError::precondition("text v4 sparse dictionary metadata exceeds configured resident budget"));
    }
    out.sparse_dictionary.push_back(std::move(ref));
    // A fresh Block also resets logical; clearing the entries alone would carry the old estimate
    // into the next block.
    block = Block{};
    return {};
}

}  // namespace

// The spool must hold exactly term_count records: a shorter one fails in a read, a longer one at
// the final position check. A count of 0 gives an empty dictionary, provided the spool is empty
// too.
StorageResult<DictionaryOutput> write_dictionary(paged_index::ScratchFile& output, paged_index::ScratchFile term_spool,
                                                 uint64_t term_count, uint64_t block_cardinality, int zstd_level,
                                                 uint64_t block_workspace, uint64_t resident_budget) {
    KORVEL_TRY(term_spool.rewind());
    const uint64_t spool_length = KORVEL_TRY(term_spool.disk_length());
    DictionaryOutput out;
    Block block;
    // Bytes consumed so far, headers included; a pending header is counted when first read and not
    // again.
    uint64_t position = 0;
    uint64_t remaining = term_count;
    // Kept outside Block so that term order is checked across block boundaries as well.
    std::optional<std::string> previous_term;
    std::string header, bytes;
    // An entry read but not taken waits here for the next block (in place of a seek back).
    std::optional<std::pair<uint32_t, uint32_t>> pending;
    while (remaining > 0) {
        if (block.entries.size() >= block_cardinality) {
            KORVEL_TRY(close_block(output, block, zstd_level, block_workspace, resident_budget, out));
        }
        uint32_t len, crc;
        if (pending) {
            std::tie(len, crc) = *pending;
            pending.reset();
        } else {
            if (!KORVEL_TRY(term_spool.read_exact(8, header))) {
                return err(StorageError(IoError{0, "failed to fill whole buffer"}));
            }
            len = le::load_u32(header.data());
            crc = le::load_u32(header.data() + 4);
            position += 8;
        }
        // Bounds the read of the record body, so a damaged length is refused before that many
        // bytes are requested.
        if (len == 0 || len > block_workspace) return err(invariant("text v4 term spool record length is invalid"));
        // With a workspace of 1000 and records of 400 bytes the estimate goes 8, 472, 936; a third
        // would make 1400, so the block closes with two and the third record's body stays unread
        // for now. An empty block skips this test, so one large record can still start a block.
        if (!block.entries.empty() && block.logical + len + 64 > block_workspace) {
            pending.emplace(len, crc);
            KORVEL_TRY(close_block(output, block, zstd_level, block_workspace, resident_budget, out));
            continue;
        }
        if (!KORVEL_TRY(term_spool.read_exact(len, bytes))) {
            return err(StorageError(IoError{0, "failed to fill whole buffer"}));
        }
        position += len;
        if (crc32(bytes) != crc) return err(invariant("text v4 term spool checksum mismatch"));
        if (len > kWireLimit) return err(invariant("term spool entry length is invalid"));
        search_delta::footer_codec::FooterReader reader(bytes);
        auto entry = decode_term_entry(reader);
        if (entry) {
            // Folds an error from finish into entry, so that one branch below reports both kinds
            // of failure.
            if (auto end = reader.finish(); !end) entry = err(end.error());
        }
        if (!entry) return err(invariant("term spool entry decode failed: " + entry.error().message));
        // Strictly less, so a repeated term is refused as well as one out of order.
        if (previous_term && !(*previous_term < entry->term)) {
            return err(invariant("text v4 term spool is not strictly sorted"));
        }
        previous_term = entry->term;
        block.logical += len + 64;
        block.entries.push_back(std::move(*entry));
        // The last block is closed here, however few entries it holds, because the loop ends once
        // remaining is 0.
        if (--remaining == 0) KORVEL_TRY(close_block(output, block, zstd_level, block_workspace, resident_budget, out));
    }
    if (position != spool_length) return err(invariant("text v4 term spool has trailing bytes"));
    return out;
}

// Walks directory with one cursor, next, in step with advertised, so entries must be grouped by
// property in the same order. For advertised a, b, c and entries for a, a, c the result holds two
// values, none and one. A posting is written only after its own checks have passed.
StorageResult<FilterOutput> write_filters(paged_index::ScratchFile& output, paged_index::ScratchFile filter_spool,
                                          const std::vector<FilterPostingRef>& directory,
                                          const std::vector<std::string>& advertised, uint64_t doc_count,
                                          uint64_t build_budget, int zstd_level) {
    const uint64_t spool_length = KORVEL_TRY(filter_spool.disk_length());
    const uint64_t workspace = per_record_budget(build_budget);
    // An eighth of the build budget: 64 MiB allows 8 MiB of directory metadata.
    const uint64_t resident_budget = build_budget / 8;
    const uint64_t dense_size = search_delta::dense_bitmap_bytes(doc_count);
    FilterOutput out;
    auto charge = [&](uint64_t bytes) -> StorageResult<void> {
        out.resident_bytes = saturating_add(out.resident_bytes, bytes);
        if (out.resident_bytes > resident_budget) {
            return err(StorageError::precondition("text v4 filter output directory exceeds configured resident budget"));
        }
        return {};
    };
    size_t next = 0;
    for (const std::string& property : advertised) {
        FilterPropertyRef prop;
        prop.property = property;
        prop.row_count = doc_count;
        for (; next < directory.size() && directory[next].property == property; ++next) {
            KORVEL_TRY(query_deadline::check());
            const FilterPostingRef& e = directory[next];
            // Must precede the next test, whose offset + length could otherwise wrap and appear to
            // lie within the spool.
            if (e.length > UINT64_MAX - e.offset) return err(invariant("text v4 filter spool range overflows"));
            if (e.length == 0 || e.length > workspace || e.offset + e.length > spool_length) {
                return err(invariant("text v4 filter spool reference is invalid"));
            }
            std::string bytes = KORVEL_TRY(filter_spool.read_at(e.offset, e.length));
            if (bytes.size() != e.length) return err(StorageError(IoError{0, "failed to fill whole buffer"}));
            if (crc32(bytes) != e.crc32) return err(invariant("text v4 filter spool checksum mismatch"));
            // A cardinality of at least 1 lets the sparse branch read a first ordinal
            // unconditionally. With doc_count 0 no entry gets past this test.
            if (e.cardinality == 0 || e.cardinality > doc_count) {
                return err(invariant("text v4 filter spool cardinality is invalid"));
            }
            if (e.dense) {
                if (bytes.size() != dense_size) return err(invariant("text v4 dense filter spool length is invalid"));
                // With 70 documents, 70 % 64 is 6, so only the low 6 bits of the last word may be
                // set. A multiple of 64 uses the whole word and leaves no spare bits to check.
                if (doc_count % 64 != 0) {
                    const uint64_t last_word = le::load_u64(bytes.data() + bytes.size() - 8);
                    if (last_word >> (doc_count % 64) != 0) {
                        return err(invariant("text v4 dense filter has bits beyond document table"));
                    }
                }
                uint64_t bits = 0;
                for (size_t i = 0; i < bytes.size(); i += 8) bits += std::popcount(le::load_u64(bytes.data() + i));
                if (bits != e.cardinality) return err(invariant("text v4 dense filter/cardinality mismatch"));
            } else {
                size_t pos = 0;
                // The first varint is an ordinal and the others are gaps: 3, 4, 10 with
                // cardinality 3 means 3, 7, 17, which needs at least 18 documents. The range test
                // comes before the end test so that the last ordinal is checked too.
                uint64_t ordinal = KORVEL_TRY(decode_sparse_varint(bytes, pos));
                for (uint64_t k = 1;; ++k) {
                    if (ordinal >= doc_count) return err(invariant("text v4 filter spool ordinal leaves document table"));
                    if (k == e.cardinality) {
                        if (pos != bytes.size()) return err(invariant("text v4 sparse filter spool has trailing bytes"));
                        break;
                    }
                    const uint64_t gap = KORVEL_TRY(decode_sparse_varint(bytes, pos));
                    if (gap == 0) return err(invariant("text v4 filter spool ordinals are duplicated"));
                    // A wrapped sum could come out below doc_count and pass the range test.
                    if (gap > UINT64_MAX - ordinal) return err(invariant("text v4 filter spool ordinal overflows"));
                    ordinal += gap;
                }
            }
            out.largest_raw_posting = std::max<uint64_t>(out.largest_raw_posting, bytes.size());
            FilterValueRef ref;
            ref.value = e.value;
            ref.cardinality = e.cardinality;
            ref.posting = e.dense ? search_delta::FilterPostingKind::Dense : search_delta::FilterPostingKind::Sparse;
            ref.block = KORVEL_TRY(write_block(output, bytes, zstd_level, "filter posting block"));
            // Only string and byte values add their length to the flat 80.
            const bool sized = e.value.kind == FilterValue::Kind::Str || e.value.kind == FilterValue::Kind::Bytes;
            KORVEL_TRY(charge(saturating_add(80, sized ? e.value.bytes.size() : 0)));
            prop.values.push_back(std::move(ref));
        }
        KORVEL_TRY(charge(saturating_add(56, property.size())));
        out.directory.push_back(std::move(prop));
    }
    // The cursor stops for good at an entry whose property isn't advertised or comes out of order;
    // this turns the entries left over into an error instead of dropping them.
    if (next < directory.size()) {
        return err(invariant("text v4 filter spool contains unadvertised property " + directory[next].property));
    }
    return out;
}

}  // namespace korvel::text_v4
