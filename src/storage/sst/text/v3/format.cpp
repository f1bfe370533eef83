/*
 * Turns footers, dictionary blocks and posting blocks into bytes and back, and checks what it
 * reads against the format limits and the reference that led to it. Reading starts at the end of
 * the object: the trailer gives the footer's length, the footer gives the directory, a directory
 * entry leads to a dictionary block, and its term entries lead to posting blocks. The footer and
 * dictionary decoders check structure only, so their validate functions must run before offsets,
 * counts or order are relied on. Blocks pass through decode_block, which checks and decompresses
 * them, before their content is parsed. The functions share no state, and failures come back as
 * results.
 */
#include "storage/sst/text/v3/format.h"

#include <algorithm>

#include "core/binary_codec.h"
#include "core/compress.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "core/saturating.h"

namespace korvel::text_v3 {

namespace {

// Carries a codec error over into a StorageError, naming the structure being read, as in "text v3
// footer decode failed: ...".
StorageError decode_failed(std::string_view label, std::string_view why) {
    return invariant("text v3 " + std::string(label) + " decode failed: " + std::string(why));
}

// Big-endian comparison of NodeIds is the bytewise comparison of their 16 bytes.
bool node_above(const NodeId& a, const NodeId& b) { return a.bytes > b.bytes; }

CodecResult<NodeId> read_node_id(BinaryReader& r) {
    auto raw = r.raw(16);
    if (!raw.ok()) return err(raw.error());
    // The read above yields exactly 16 bytes or fails, so the conversion is dereferenced without a
    // test of its own.
    return *NodeId::from_bytes(*raw);
}

// Takes the fields in the order encode_block_ref writes them, 8 + 4 + 4 + 4 = 20 bytes. The two
// must change together, along with kBlockRefBytes.
CodecResult<BlockRef> read_block_ref(BinaryReader& r) {
    BlockRef ref;
    ref.offset = KORVEL_TRY(r.u64());
    ref.stored_length = KORVEL_TRY(r.u32());
    ref.raw_length = KORVEL_TRY(r.u32());
    ref.crc32 = KORVEL_TRY(r.u32());
    return ref;
}

// Mirrors encode_footer_head and then encode_dictionary_block_ref. The part before the entries is
// 2 + 4 + 4 * 8 + 2 * 16 + 8 = 78 bytes, which is kFooterFixedBytes. Values are taken as they
// stand; validate_footer judges them.
CodecResult<Footer> read_footer(std::string_view bytes) {
    BinaryReader r(bytes);
    Footer f;
    f.version = KORVEL_TRY(r.u16());
    f.doc_count = KORVEL_TRY(r.u32());
    f.total_len = KORVEL_TRY(r.u64());
    f.doc_table_offset = KORVEL_TRY(r.u64());
    f.doc_table_len = KORVEL_TRY(r.u64());
    f.term_count = KORVEL_TRY(r.u64());
    f.min_node_id = KORVEL_TRY(read_node_id(r));
    f.max_node_id = KORVEL_TRY(read_node_id(r));
    const uint64_t count = KORVEL_TRY(r.u64());
    // The count is still unverified, so it may size the reservation only up to the cap. A larger
    // count is still read in full if the entries are there, and otherwise the first read past the
    // end stops the loop.
    f.directory.reserve(static_cast<size_t>(std::min(count, kDirectoryReserveCap)));
    for (uint64_t i = 0; i < count; ++i) {
        DictionaryBlockRef d;
        d.first_term = std::string(KORVEL_TRY(r.text()));
        d.last_term = std::string(KORVEL_TRY(r.text()));
        d.block = KORVEL_TRY(read_block_ref(r));
        f.directory.push_back(std::move(d));
    }
    // Leftover bytes mean that the declared count and the content disagree, so the footer is
    // refused rather than partly used.
    if (r.remaining() != 0) return err(CodecError{std::string(kTrailingBytes)});
    return f;
}

// Reads two nested counted lists, the terms and the posting block references of each term. The
// limit of 128 terms, the term order and the block ranges are left to validate_dictionary_block.
CodecResult<std::vector<TermEntry>> read_dictionary_block(std::string_view raw) {
    BinaryReader r(raw);
    const uint64_t count = KORVEL_TRY(r.u64());
    std::vector<TermEntry> out;
    out.reserve(static_cast<size_t>(std::min(count, kDictionaryReserveCap)));
    for (uint64_t i = 0; i < count; ++i) {
        TermEntry e;
        e.term = std::string(KORVEL_TRY(r.text()));
        e.df = KORVEL_TRY(r.u32());
        const uint64_t blocks = KORVEL_TRY(r.u64());
        e.blocks.reserve(static_cast<size_t>(std::min(blocks, kBlockRefReserveCap)));
        for (uint64_t b = 0; b < blocks; ++b) {
            PostingBlockRef p;
            p.block = KORVEL_TRY(read_block_ref(r));
            p.first_document = KORVEL_TRY(r.u32());
            p.last_document = KORVEL_TRY(r.u32());
            p.max_term_frequency = KORVEL_TRY(r.u32());
            p.min_document_length = KORVEL_TRY(r.u32());
            e.blocks.push_back(p);
        }
        out.push_back(std::move(e));
    }
    if (r.remaining() != 0) return err(CodecError{std::string(kTrailingBytes)});
    return out;
}

// A varint of a posting block, which must fit 32 bits.
StorageResult<uint32_t> read_u32_varint(std::string_view raw, size_t& pos, std::string_view label) {
    const uint64_t v = KORVEL_TRY(read_varint(raw, pos));
    // A longer varint is valid for read_varint, so the width is tested before narrowing. Without
    // this, 4294967296 would silently become 0.
    if (v > UINT32_MAX) return err(invariant("text v3 " + std::string(label) + " exceeds u32"));
    return static_cast<uint32_t>(v);
}

}  // namespace

StorageError invariant(std::string_view message) { return StorageError::invariant(message); }

void encode_block_ref(std::string& out, const BlockRef& ref) {
    BinaryWriter w(out);
    w.u64(ref.offset);
    w.u32(ref.stored_length);
    w.u32(ref.raw_length);
    w.u32(ref.crc32);
}

// The 20 bytes of the block reference come first, then four u32 fields, 36 bytes in all.
// read_dictionary_block reads them back in this order.
void encode_posting_block_ref(std::string& out, const PostingBlockRef& ref) {
    encode_block_ref(out, ref.block);
    BinaryWriter w(out);
    w.u32(ref.first_document);
    w.u32(ref.last_document);
    w.u32(ref.max_term_frequency);
    w.u32(ref.min_document_length);
}

// Appends one entry without any count of entries. A dictionary block is a u64 entry count followed
// by these, so the caller writes that count first.
void encode_term_entry(std::string& out, const TermEntry& entry) {
    BinaryWriter w(out);
    w.bytes(entry.term);
    w.u32(entry.df);
    w.u64(entry.blocks.size());
    for (const PostingBlockRef& b : entry.blocks) encode_posting_block_ref(out, b);
}

void encode_dictionary_block_ref(std::string& out, const DictionaryBlockRef& ref) {
    BinaryWriter w(out);
    w.bytes(ref.first_term);
    w.bytes(ref.last_term);
    encode_block_ref(out, ref.block);
}

// The count is a parameter and f.directory is ignored, so the head can be written while the
// entries are held elsewhere. Exactly directory_count entries must follow, or read_footer fails.
void encode_footer_head(std::string& out, const Footer& f, uint64_t directory_count) {
    BinaryWriter w(out);
    w.u16(f.version);
    w.u32(f.doc_count);
    w.u64(f.total_len);
    w.u64(f.doc_table_offset);
    w.u64(f.doc_table_len);
    w.u64(f.term_count);
    w.raw(f.min_node_id.as_bytes());
    w.raw(f.max_node_id.as_bytes());
    w.u64(directory_count);
}

std::string encode_footer(const Footer& footer) {
    std::string out;
    encode_footer_head(out, footer, footer.directory.size());
    for (const DictionaryBlockRef& d : footer.directory) encode_dictionary_block_ref(out, d);
    return out;
}

// Document ordinals and positions are stored as gaps: documents 5 and 9 become 5 and 4, positions
// 3, 10 and 12 become 3, 7 and 2. Both must be strictly ascending, because the unsigned
// subtraction wraps otherwise, and decode_posting_block then refuses the block. An empty span
// gives a lone zero count, which validate_posting_block_meta rejects.
std::string encode_posting_block(std::span<const Posting> postings) {
    std::string out;
    append_varint(out, postings.size());
    uint32_t previous = 0;
    for (size_t i = 0; i < postings.size(); ++i) {
        const Posting& p = postings[i];
        append_varint(out, i == 0 ? p.document : p.document - previous);
        previous = p.document;
        append_varint(out, p.tf);
        append_varint(out, p.document_length);
        // The number of positions is written beside tf, and decoding requires the two to be equal,
        // so positions must hold exactly tf values.
        append_varint(out, p.positions.size());
        // Starts afresh for each posting, so its first position is absolute and does not depend on
        // the posting before it.
        uint32_t last = 0;
        for (size_t j = 0; j < p.positions.size(); ++j) {
            append_varint(out, j == 0 ? p.positions[j] : p.positions[j] - last);
            last = p.positions[j];
        }
    }
    return out;
}

// The length check comes first because the magic and both loads use fixed offsets: the footer
// length at 0, the magic at 8 and the CRC-32 at 16. The length and the CRC-32 are returned as
// read.
StorageResult<Trailer> parse_trailer(std::string_view bytes) {
    KORVEL_TRY(check_range_length("trailer", bytes.size(), kTrailerBytes));
    if (bytes.substr(8, 8) != kTrailerMagic) return err(invariant("text v3 trailer magic mismatch"));
    return Trailer{le::load<uint64_t>(bytes.data()), le::load<uint32_t>(bytes.data() + 16)};
}

StorageResult<void> check_range_length(std::string_view label, uint64_t got, uint64_t expected) {
    if (got != expected) {
        return err(invariant("text v3 " + std::string(label) + " range returned " + decimal(got) + " bytes, expected " +
                             decimal(expected)));
    }
    return {};
}

StorageResult<Footer> decode_footer(std::string_view bytes) {
    auto f = read_footer(bytes);
    if (!f.ok()) return err(decode_failed("footer", f.error().message));
    return std::move(*f);
}

// footer_offset is where the footer begins, and so the end of the space that blocks may occupy.
// The version is tested first because the other rules hold for this version only.
StorageResult<void> validate_footer(const Footer& f, uint64_t footer_offset) {
    if (f.version != kVersion) return err(invariant("text v3 footer version " + decimal(f.version) + " is unsupported"));
    if (f.doc_count == 0) return err(invariant("text v3 non-empty object declares zero documents"));
    // Equal bounds pass, as in an object with a single document.
    if (node_above(f.min_node_id, f.max_node_id)) return err(invariant("text v3 NodeId bounds are reversed"));
    if (f.doc_table_offset != kDocTableOffset)
        return err(invariant("text v3 document table must immediately follow the magic"));
    // With a u32 document count the product stays below 2^37, so neither it nor table_end can
    // overflow. Three documents give 60 bytes and a table that ends at 68.
    const uint64_t table_len = kDocRecordBytes * f.doc_count;
    if (f.doc_table_len != table_len) {
        return err(invariant("text v3 document table length " + decimal(f.doc_table_len) + ", expected " +
                             decimal(table_len)));
    }
    const uint64_t table_end = kDocTableOffset + table_len;
    if (footer_offset < table_end) return err(invariant("text v3 document table overlaps the footer"));
    // Documents without any terms are valid. There is then no dictionary to check, and term_count
    // and the directory must agree on that.
    if (f.term_count == 0) {
        if (!f.directory.empty()) return err(invariant("text v3 empty vocabulary has dictionary blocks"));
        return {};
    }
    if (f.directory.empty()) return err(invariant("text v3 non-empty vocabulary has no dictionary"));
    // The lowest offset at which the next dictionary block may start. Gaps are allowed, since
    // posting blocks lie before the dictionary: with the table ending at 68, a block at 500 of 40
    // bytes moves this to 540.
    uint64_t end = table_end;
    for (size_t i = 0; i < f.directory.size(); ++i) {
        const DictionaryBlockRef& d = f.directory[i];
        // Within an entry the two terms may be equal, for a block of one term. Between entries the
        // order is strict, so a term belongs to at most one block, and the binary search in
        // find_dictionary_block depends on it.
        if (d.first_term.empty() || d.first_term > d.last_term ||
            (i > 0 && !(f.directory[i - 1].last_term < d.first_term))) {
            return err(invariant("text v3 dictionary directory is not strictly sorted"));
        }
        // Must run before the sum below, since it rules out that offset plus length overflows.
        KORVEL_TRY(check_block_range(d.block, footer_offset, kDictionary));
        if (d.block.offset < end) return err(invariant("text v3 dictionary blocks overlap or are out of order"));
        end = d.block.offset + d.block.stored_length;
    }
    return {};
}

// Applies to both kinds of block, so its lower bound is just the end of the magic. validate_footer
// also holds dictionary blocks to the end of the document table.
StorageResult<void> check_block_range(const BlockRef& ref, uint64_t footer_offset, std::string_view label) {
    if (ref.stored_length == 0 || ref.stored_length > kMaxStoredBytes || ref.raw_length == 0 ||
        ref.raw_length > kMaxRawBytes) {
        return err(invariant("text v3 " + std::string(label) + " block lengths are invalid"));
    }
    // Keeps the sum in the next test from wrapping. An offset of 2^64 - 10 with a length of 20
    // would otherwise end at 10 and seem to lie before the footer.
    if (ref.offset > UINT64_MAX - ref.stored_length) return err(invariant("text v3 block range overflows u64"));
    if (ref.offset < kDocTableOffset || ref.offset + ref.stored_length > footer_offset)
        return err(invariant("text v3 " + std::string(label) + " block is outside the data section"));
    return {};
}

StorageResult<std::string> decode_block(std::string_view stored, const BlockRef& ref, std::string_view label) {
    const std::string l(label);
    KORVEL_TRY(check_range_length(label, stored.size(), ref.stored_length));
    // The checksum covers the stored, compressed bytes, so damaged data is refused before it
    // reaches the decompressor.
    if (crc32(stored) != ref.crc32) return err(invariant("text v3 " + l + " block checksum mismatch"));
    // Repeated from check_block_range because this function can be called without it, and
    // raw_length sets the output limit of the decompression below.
    if (ref.raw_length > kMaxRawBytes) return err(invariant("text v3 " + l + " raw block length exceeds the format limit"));
    // One byte more than declared is enough to tell an overlong stream from an exact one.
    auto raw = compress::zstd_decompress(stored, uint64_t{ref.raw_length} + 1, compress::OnExcess::Stop);
    if (!raw.ok()) return err(invariant("text v3 " + l + " decompression failed: " + raw.error().message));
    KORVEL_TRY(check_range_length("decompressed block", raw->size(), ref.raw_length));
    return std::move(*raw);
}

StorageResult<std::string> decode_block_at(std::string_view object, const BlockRef& ref, uint64_t footer_offset,
                                           std::string_view label) {
    // Has to precede the substr, which throws when the offset is past the end and silently
    // shortens a range that runs over it.
    KORVEL_TRY(check_block_range(ref, footer_offset, label));
    // The footer offset lies inside the object, so the range does too.
    return decode_block(object.substr(ref.offset, ref.stored_length), ref, label);
}

StorageResult<std::vector<TermEntry>> decode_dictionary_block(std::string_view raw) {
    auto entries = read_dictionary_block(raw);
    if (!entries.ok()) return err(decode_failed("dictionary block", entries.error().message));
    return std::move(*entries);
}

// Ties a decoded block to the directory entry that led to it, then checks each term's posting
// references. doc_count and footer_offset must belong to the same object, as they bound the
// document ordinals and block ranges.
StorageResult<void> validate_dictionary_block(std::span<const TermEntry> entries, const DictionaryBlockRef& ref,
                                              uint32_t doc_count, uint64_t footer_offset) {
    if (entries.empty() || entries.size() > kMaxTermsPerBlock)
        return err(invariant("text v3 dictionary block entry count is invalid"));
    // Matching both end terms and requiring strict order places every term of the block between
    // the directory's bounds, without duplicates.
    if (entries.front().term != ref.first_term || entries.back().term != ref.last_term ||
        dictionary_terms_out_of_order(entries)) {
        return err(invariant("text v3 dictionary block bounds/order mismatch"));
    }
    for (const TermEntry& e : entries) {
        if (e.term.empty() || e.df == 0 || e.df > doc_count)
            return err(invariant("text v3 dictionary term metadata is invalid"));
        if (e.blocks.empty()) return err(invariant("text v3 term block count cannot contain its document frequency"));
        uint64_t capacity = 0;
        for (size_t i = 0; i < e.blocks.size(); ++i) {
            const PostingBlockRef& b = e.blocks[i];
            KORVEL_TRY(check_block_range(b.block, footer_offset, kPosting));
            // Blocks of one term must cover separate, ascending document ranges, so a document
            // cannot occur in two of them. Ordinals run from 0, hence last_document stays below
            // doc_count.
            if (b.first_document > b.last_document || b.last_document >= doc_count || b.max_term_frequency == 0 ||
                b.min_document_length == 0 || (i > 0 && e.blocks[i - 1].last_document >= b.first_document)) {
                return err(invariant("text v3 posting block metadata is invalid"));
            }
            // Adds the most documents this block can hold: the width of its range, but at most
            // 256. The range order was checked above, so the subtraction cannot wrap, and adding 1
            // after the cap keeps a full u32 range from overflowing. Ranges 10..14 and 100..900
            // give 5 + 256 = 261.
            capacity += std::min<uint64_t>(b.last_document - b.first_document, kMaxPostingsPerBlock - 1) + 1;
        }
        // A coarser bound from the number of blocks alone, with its own message. Two blocks allow
        // 512, so a df of 300 passes here and is stopped by the range capacity below if that is
        // only 261.
        if (saturating_mul(kMaxPostingsPerBlock, e.blocks.size()) < e.df)
            return err(invariant("text v3 term block count cannot contain its document frequency"));
        if (capacity < e.df) return err(invariant("text v3 posting block document ranges are invalid"));
    }
    return {};
}

// Seven bits per byte, lowest group first, with the high bit set on all but the last byte: AC 02
// gives 44 + (2 << 7) = 300. Padded forms such as 80 00 for zero are accepted.
StorageResult<uint64_t> read_varint(std::string_view bytes, size_t& pos) {
    uint64_t value = 0;
    for (unsigned shift = 0;; shift += 7) {
        if (pos >= bytes.size()) return err(invariant("text v3 varint is truncated"));
        const uint8_t b = static_cast<uint8_t>(bytes[pos++]);
        // The tenth byte has room for one bit only. This test also refuses a continuation bit
        // there, so the loop ends after ten bytes at most and the shift never exceeds 63.
        if (shift == 63 && b > 1) return err(invariant("text v3 varint overflows u64"));
        value |= static_cast<uint64_t>(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return value;
    }
}

// Rebuilds absolute ordinals and positions from the gaps and checks each value before it is used
// further. A count of zero decodes to an empty list; validate_posting_block_meta is what rejects
// it.
StorageResult<std::vector<Posting>> decode_posting_block(std::string_view raw, uint32_t doc_count) {
    size_t pos = 0;
    const uint64_t count = KORVEL_TRY(read_varint(raw, pos));
    if (count > kMaxPostingsPerBlock) {
        return err(invariant("text v3 posting block has " + decimal(count) + " records, limit is " +
                             decimal(kMaxPostingsPerBlock)));
    }
    std::vector<Posting> out;
    out.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        Posting p;
        const uint32_t delta = KORVEL_TRY(read_u32_varint(raw, pos, "document delta"));
        if (i == 0) {
            p.document = delta;
        } else {
            const uint32_t previous = out.back().document;
            // Tested before adding, since a wrapped sum could land on a small ordinal that looks
            // valid.
            if (delta > UINT32_MAX - previous) return err(invariant("text v3 document delta overflows"));
            p.document = previous + delta;
        }
        // The second half catches a gap of zero, which would repeat the previous document.
        if (p.document >= doc_count || (i > 0 && p.document <= out.back().document))
            return err(invariant("text v3 posting document ordinal is invalid"));
        p.tf = KORVEL_TRY(read_u32_varint(raw, pos, "term frequency"));
        p.document_length = KORVEL_TRY(read_u32_varint(raw, pos, "document length"));
        const uint64_t position_count = KORVEL_TRY(read_varint(raw, pos));
        // Positions are distinct and below the document length, so tf cannot exceed that length.
        // The separately stored position count must repeat tf.
        if (p.tf == 0 || p.tf > p.document_length || position_count != p.tf)
            return err(invariant("text v3 term frequency/position count is invalid"));
        // Each position takes at least one byte, so a tf above the bytes left cannot be genuine.
        // Testing this first keeps the reserve below from following a huge declared tf.
        if (raw.size() - pos < p.tf) return err(invariant("text v3 position count exceeds the remaining posting payload"));
        p.positions.reserve(p.tf);
        for (uint32_t j = 0; j < p.tf; ++j) {
            const uint32_t d = KORVEL_TRY(read_u32_varint(raw, pos, "position delta"));
            uint32_t position = d;
            if (j > 0) {
                const uint32_t last = p.positions.back();
                if (d > UINT32_MAX - last) return err(invariant("text v3 position delta overflows"));
                position = last + d;
            }
            // A first position of zero is valid, but a later gap of zero would be a duplicate.
            // Gaps 3, 7 and 2 give 3, 10 and 12, which needs a document length of at least 13.
            if (position >= p.document_length || (j > 0 && d == 0))
                return err(invariant("text v3 posting positions are invalid"));
            p.positions.push_back(position);
        }
        out.push_back(std::move(p));
    }
    if (pos != raw.size()) return err(invariant("text v3 posting block has trailing bytes"));
    return out;
}

// Recomputes the summary from the postings and compares it with the dictionary's copy. The maximum
// and the minimum may come from different postings: tf 2 in length 50 and tf 5 in length 30 give 5
// and 30. The first and last documents are the true bounds because decode_posting_block has
// enforced ascending order.
StorageResult<void> validate_posting_block_meta(std::span<const Posting> postings, const PostingBlockRef& ref) {
    if (postings.empty()) return err(invariant("text v3 posting block is empty"));
    uint32_t max_tf = 0, min_len = UINT32_MAX;
    for (const Posting& p : postings) {
        max_tf = std::max(max_tf, p.tf);
        min_len = std::min(min_len, p.document_length);
    }
    if (postings.front().document != ref.first_document || postings.back().document != ref.last_document ||
        max_tf != ref.max_term_frequency || min_len != ref.min_document_length) {
        return err(invariant("text v3 posting block metadata does not match its payload"));
    }
    return {};
}

// Equal neighbours count as out of order, so duplicates are reported too. Lists of zero or one
// entry are in order.
bool dictionary_terms_out_of_order(std::span<const TermEntry> entries) {
    for (size_t i = 1; i < entries.size(); ++i)
        if (!(entries[i - 1].term < entries[i].term)) return true;
    return false;
}

bool postings_out_of_order(std::span<const Posting> postings) {
    for (size_t i = 1; i < postings.size(); ++i)
        if (postings[i - 1].document >= postings[i].document) return true;
    return false;
}

// A binary search by last_term, which needs the order that validate_footer enforces. With blocks
// a..c and f..k, "g" gives index 1 and may_contain true, while "d" also gives index 1 but false,
// because it falls in the gap before f.
std::optional<DirectoryHit> find_dictionary_block(std::span<const DictionaryBlockRef> directory,
                                                  std::string_view term) {
    const auto it = std::partition_point(directory.begin(), directory.end(),
                                         [&](const DictionaryBlockRef& d) { return d.last_term < term; });
    if (it == directory.end()) return std::nullopt;
    return DirectoryHit{static_cast<size_t>(it - directory.begin()), !(term < it->first_term)};
}

// Each matched term adds its largest stored and largest raw block length, not their sums, so a
// further block of no greater size adds only 40 bytes. A 4-byte term with two blocks and maxima of
// 1000 and 3000 adds 8 + 32 + 80 + 1000 + 15000 + 10240 = 26360. Saturation makes an overflow come
// out as the largest value instead of a small one.
uint64_t estimate_posting_search_bytes(std::span<const std::pair<std::string, TermEntry>> matched, uint32_t doc_count,
                                       std::optional<uint64_t> k, uint64_t result_limit) {
    uint64_t total = saturating_add(saturating_mul(matched.size(), 128), 1048576);
    for (const auto& [term, entry] : matched) {
        uint64_t max_stored = 0, max_raw = 0;
        for (const PostingBlockRef& b : entry.blocks) {
            max_stored = std::max<uint64_t>(max_stored, b.block.stored_length);
            max_raw = std::max<uint64_t>(max_raw, b.block.raw_length);
        }
        total = saturating_add(total, saturating_mul(2, term.size()));
        total = saturating_add(total, 32);
        total = saturating_add(total, saturating_mul(40, entry.blocks.size()));
        total = saturating_add(total, max_stored);
        total = saturating_add(total, saturating_mul(5, max_raw));
        total = saturating_add(total, 10240);
    }
    // With k, the row space is bounded by the document count and result_limit plays no part: k =
    // 10 over 1000 documents gives 3200. Without k, every document may be a row, up to
    // result_limit.
    const uint64_t rows = k ? saturating_mul(320, std::min<uint64_t>(*k, doc_count))
                            : std::min(result_limit, saturating_mul(320, doc_count));
    return saturating_add(total, rows);
}

// Both ordinals are inclusive, so the end takes in the whole record of b. Ordinals 2 to 4 give 48
// and 108, which is three records of 20 bytes.
StorageResult<std::pair<uint64_t, uint64_t>> document_span_range(uint64_t a, uint64_t b) {
    const uint64_t start = saturating_add(kDocTableOffset, saturating_mul(kDocRecordBytes, a));
    const uint64_t end = saturating_add(saturating_add(kDocTableOffset, saturating_mul(kDocRecordBytes, b)),
                                        kDocRecordBytes);
    // The saturating steps stop at UINT64_MAX, so that value serves as the sign of overflow.
    if (start == UINT64_MAX || end == UINT64_MAX) return err(invariant("text v3 document span offset overflows u64"));
    return std::pair{start, end};
}

}  // namespace korvel::text_v3
