/*
 * Writes a leaf into the object file as two separate zstd frames and keeps the memory accounting
 * of the build. emit_leaf reads the leaf's spool once to gather quantised codes and filter bitmaps
 * in memory and encodes them as the navigation block; emit_exact_page then reads the same spool
 * again and streams the raw components. Both compress through a BlockWriter, whose
 * CrcCountingWriter supplies the checksum and length stored in the BlockRef. The writers borrow
 * one ZstdCompressor from the context, so a block must be finished before the next is opened.
 */
#include <zstd.h>

#include <cmath>
#include "storage/sst/vector/v5/v5_text.h"

#include "core/hash.h"
#include "core/query_deadline.h"
#include "core/quantize.h"
#include "storage/sst/vector/v5/external/build_state.h"

namespace korvel::sst::vector::v5_external {
namespace {

StorageError leaf_invariant(std::string_view m) { return StorageError::invariant(m); }
uint64_t leaf_sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
// Tests by division, since the product itself could already have wrapped; the check for zero
// guards that division.
uint64_t leaf_sat_mul(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }

}  // namespace

// Kept for the whole build so that the context and buffer are reused between blocks. cctx stays
// null until the first BlockWriter::open, which is why the deleter tests it.
struct ZstdCompressor {
    ZSTD_CCtx* cctx = nullptr;
    std::string out;  // the compressed output buffer, reused
};

void ZstdCompressorDeleter::operator()(ZstdCompressor* z) const {
    if (z->cctx) ZSTD_freeCCtx(z->cctx);
    delete z;
}

std::unique_ptr<ZstdCompressor, ZstdCompressorDeleter> make_compressor() {
    return std::unique_ptr<ZstdCompressor, ZstdCompressorDeleter>(new ZstdCompressor());
}

StorageResult<void> CrcCountingWriter::write(std::string_view bytes) {
    KORVEL_TRY(out_.write(bytes));
    // Continues from the previous CRC, so the result does not depend on how the bytes were cut
    // into chunks. It runs after the write, so bytes that failed to reach the file are not
    // counted.
    crc_ = crc32(bytes, crc_);
    count_ = leaf_sat_add(count_, bytes.size());
    return {};
}

Result<BlockWriter, std::string> BlockWriter::open(ZstdCompressor& z, SpoolFile& out, int level) {
    if (!z.cctx) z.cctx = ZSTD_createCCtx();
    if (!z.cctx) return err(std::string("zstd context allocation failed"));
    // A fresh frame with the library's defaults at `level`, as a new compressor would make.
    size_t rc = ZSTD_CCtx_reset(z.cctx, ZSTD_reset_session_and_parameters);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(z.cctx, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(rc)) return err(std::string(ZSTD_getErrorName(rc)));
    // Grows the buffer to the size zstd recommends for streaming output; later blocks find it
    // large enough.
    if (z.out.size() < ZSTD_CStreamOutSize()) z.out.resize(ZSTD_CStreamOutSize());
    return BlockWriter(z, out);
}

// Has two failure channels: a file error is the returned error, while a codec error returns
// success and fills codec_error. Callers must look at both.
StorageResult<void> BlockWriter::pump(std::string_view raw, bool end, std::string& codec_error) {
    ZSTD_inBuffer in{raw.data(), raw.size(), 0};
    while (true) {
        ZSTD_outBuffer o{z_->out.data(), z_->out.size(), 0};
        const size_t rc = ZSTD_compressStream2(z_->cctx, &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(rc)) {
            codec_error = ZSTD_getErrorName(rc);
            return {};
        }
        // zstd may take in input and hold it back without producing output, in which case there is
        // nothing to write.
        if (o.pos > 0) KORVEL_TRY(sink_.write(std::string_view(z_->out.data(), o.pos)));
        // When ending, only a return of 0 means the frame is fully flushed; otherwise the loop is
        // done once the input is used up, even if zstd still buffers some of it.
        if (end ? rc == 0 : in.pos == in.size) return {};
    }
}

StorageResult<void> BlockWriter::write(std::string_view raw, std::string& codec_error) {
    return pump(raw, false, codec_error);
}

// After a codec error this still returns a checksum and count, which mean nothing; codec_error
// decides.
StorageResult<std::pair<uint32_t, uint64_t>> BlockWriter::finish(std::string& codec_error) {
    KORVEL_TRY(pump({}, true, codec_error));
    return std::make_pair(sink_.crc(), sink_.count());
}

// Uses the metadata figure in the statistics, which check_metadata_budget refreshes, not the
// running total in the context.
void note_working(BuildStats& stats, uint64_t working) {
    stats.peak_working_bytes = std::max(stats.peak_working_bytes, working);
    stats.peak_logical_bytes = std::max(stats.peak_logical_bytes, leaf_sat_add(working, stats.metadata_bytes));
}

// Adds the current metadata to the highest working peak so far, even if the two never coincided.
// Metadata of 3000 and a past peak of 5000 fail a budget of 7900.
StorageResult<void> check_metadata_budget(BuildContext& ctx) {
    ctx.stats.metadata_bytes = ctx.metadata;
    ctx.stats.peak_logical_bytes =
        std::max(ctx.stats.peak_logical_bytes, leaf_sat_add(ctx.stats.metadata_bytes, ctx.stats.peak_working_bytes));
    if (ctx.config.memory_budget < ctx.stats.peak_logical_bytes) {
        return err(leaf_invariant(v5::fill("vector v5 external metadata + workspace requires {} bytes, above budget {}",
                                              ctx.stats.peak_logical_bytes, ctx.config.memory_budget)));
    }
    return {};
}

// Both lengths are checked before they are narrowed to 32 bits, and the label only serves the
// error messages.
StorageResult<v5::BlockRef> make_block_ref(uint64_t offset, uint64_t compressed_len, uint64_t raw_len, uint32_t crc,
                                           std::string_view label) {
    if (compressed_len == 0 || compressed_len > v5::kMaxCompressedLen) {
        return err(leaf_invariant(v5::fill("vector v5 external {} compressed length {} is invalid", label, compressed_len)));
    }
    if (raw_len > UINT32_MAX) return err(leaf_invariant(v5::fill("vector v5 {} raw length exceeds u32", label)));
    return v5::BlockRef{offset, static_cast<uint32_t>(compressed_len), static_cast<uint32_t>(raw_len), crc};
}

StorageResult<uint32_t> emit_leaf(uint64_t n, ChildSpool& leaf, BuildContext& ctx) {
    // A leaf is quantised, compressed twice and written: a cancelled build stops between leaves
    // (the object file goes with it).
    KORVEL_TRY(query_deadline::check());
    const uint64_t d = ctx.dim;
    const uint64_t budget = ctx.config.memory_budget;
    // Makes sure n * d cannot wrap before it sizes the reservation for the codes.
    if (d != 0 && n > UINT64_MAX / d) return err(leaf_invariant("vector v5 leaf code capacity overflows"));
    v5::NavigationPage page;
    // Reserved for the whole leaf up front, so the working bytes count them from the first row.
    page.node_ids.reserve(n);
    page.codes.reserve(n * d);
    page.scales.reserve(n);
    // Words per filter bitmap, one bit per row rounded up to whole 64-bit words: 130 rows need 3.
    const uint64_t w = (n + 63) / 64;
    // Charges d code bytes plus 20 bytes of id and scale per row for the full leaf at once: 130
    // rows of dimension 8 start at 3640. Filter entries are added as they appear.
    uint64_t state_bytes = leaf_sat_mul(n, leaf_sat_add(20, d));
    KORVEL_TRY(read_spool_header(leaf.file, d));
    uint64_t k = 0;
    while (true) {
        std::optional<SpoolRow> row = KORVEL_TRY(read_spool_row(leaf.file, d, budget));
        if (!row) break;
        // More rows than announced would set bits past the bitmaps.
        if (k >= n) return err(leaf_invariant("vector v5 leaf row count changed while emitting nav page"));
        page.node_ids.push_back(row->node_id);
        QuantizedI8 q = quantize_i8(row->vector);
        // The codes form one flat array in which row k starts at k * d, so a row of the wrong size
        // would shift those after it.
        if (q.codes.size() != d || !std::isfinite(q.scale) || q.scale < 0.0f) {
            return err(leaf_invariant("vector v5 external quantizer returned an invalid row"));
        }
        page.codes.insert(page.codes.end(), q.codes.begin(), q.codes.end());
        page.scales.push_back(q.scale);
        for (const auto& [name, value] : row->filters) {
            // Filters are kept as property, then value, then bitmap; a name or value is charged
            // only when first met in this leaf.
            auto prop = page.filters.find(name);
            if (prop == page.filters.end()) {
                prop = page.filters.emplace(name, std::map<std::string, std::vector<uint64_t>>()).first;
                state_bytes = leaf_sat_add(state_bytes, uint64_t{name.size()} + 72);
            }
            auto bits = prop->second.find(value);
            if (bits == prop->second.end()) {
                bits = prop->second.emplace(value, std::vector<uint64_t>(w, 0)).first;
                // For a 3-byte value and 3 words this adds 3 + 72 + 24 = 99 bytes.
                state_bytes = leaf_sat_add(state_bytes, leaf_sat_add(uint64_t{value.size()} + 72, leaf_sat_mul(8, w)));
            }
            // The bit number is the row's place in node_ids: row 70 sets bit 6 of word 1.
            bits->second[k / 64] |= uint64_t{1} << (k % 64);
        }
        const uint64_t working = leaf_sat_add(state_bytes, working_bytes(*row));
        note_working(ctx.stats, working);
        // Tested per row because any row can bring new filter values, and with them new bitmaps,
        // so the leaf's size is not known in advance.
        if (working > budget) {
            return err(leaf_invariant(v5::fill("vector v5 leaf requires {} logical bytes, above budget {}", working, budget)));
        }
        ++k;
    }
    if (k != n) return err(leaf_invariant("vector v5 leaf row count changed while emitting nav page"));
    // The length is worked out before encoding, so an oversized page is refused before any of its
    // bytes reach the object.
    const uint64_t raw_len = v5::navigation_page_length(page, d);
    if (raw_len == 0 || raw_len > v5::kMaxRawLen) {
        return err(leaf_invariant(v5::fill("vector v5 external {} raw length {} is invalid", "navigation page", raw_len)));
    }
    // Taken before the first compressed byte is written, so it marks where the frame starts.
    const uint64_t offset = KORVEL_TRY(ctx.output->position());
    auto bw = BlockWriter::open(*ctx.zstd, *ctx.output, ctx.settings.zstd_level);
    if (!bw) return err(leaf_invariant(v5::fill("vector v5 nav zstd init failed: {}", bw.error())));
    std::string codec_error;
    // The encoder reports only that it stopped. This holds a file error if there was one;
    // otherwise codec_error has the cause.
    std::optional<StorageError> write_error;
    const bool encoded = v5::encode_navigation_page(page, [&](std::string_view chunk) {
        auto r = bw->write(chunk, codec_error);
        if (!r) write_error = std::move(r).error();
        return r.ok() && codec_error.empty();
    });
    if (!encoded) {
        return err(leaf_invariant(v5::fill("vector v5 nav encode failed: {}",
                                              write_error ? write_error->message() : codec_error)));
    }
    auto fin = bw->finish(codec_error);
    if (!fin || !codec_error.empty()) {
        return err(leaf_invariant(v5::fill("vector v5 nav zstd finish failed: {}",
                                              fin ? codec_error : fin.error().message())));
    }
    const v5::BlockRef nav = KORVEL_TRY(make_block_ref(offset, fin->second, raw_len, fin->first, "navigation page"));
    page = v5::NavigationPage();  // the leaf state is released before the exact pass
    // Comes after the navigation frame is finished, because opening the exact block resets the
    // shared compressor.
    const v5::BlockRef exact = KORVEL_TRY(emit_exact_page(n, leaf, ctx));
    const uint64_t index = ctx.pages.size();
    if (index > UINT32_MAX) return err(leaf_invariant("vector v5 external page count exceeds u32"));
    if (n > UINT32_MAX) return err(leaf_invariant("vector v5 leaf rows exceed u32"));
    const size_t before = ctx.pages.capacity();
    ctx.pages.push_back(v5::PageRecord{static_cast<uint32_t>(n), nav, exact});
    // Counts 56 bytes per slot of capacity gained, so a push into spare capacity adds nothing.
    ctx.metadata = leaf_sat_add(ctx.metadata, leaf_sat_mul(56, ctx.pages.capacity() - before));
    ctx.stats.page_count = ctx.pages.size();
    KORVEL_TRY(check_metadata_budget(ctx));
    return static_cast<uint32_t>(index);
}

// Streams the rows one at a time, so its working memory is a single row whatever the leaf's size.
StorageResult<v5::BlockRef> emit_exact_page(uint64_t n, ChildSpool& leaf, BuildContext& ctx) {
    const uint64_t d = ctx.dim;
    // Keeping n * d below 2^62 means the multiplication by 4 bytes per component cannot overflow.
    // A leaf of 512 rows and 128 dimensions comes to 262144 bytes.
    if ((d != 0 && n > UINT64_MAX / d) || n * d >= (uint64_t{1} << 62)) {
        return err(leaf_invariant("vector v5 exact block raw length overflows"));
    }
    const uint64_t raw_len = n * d * 4;
    if (raw_len == 0 || raw_len > v5::kMaxRawLen) {
        return err(leaf_invariant(v5::fill("vector v5 external {} raw length {} is invalid", "exact page", raw_len)));
    }
    const uint64_t offset = KORVEL_TRY(ctx.output->position());
    auto bw = BlockWriter::open(*ctx.zstd, *ctx.output, ctx.settings.zstd_level);
    if (!bw) return err(leaf_invariant(v5::fill("vector v5 exact zstd init failed: {}", bw.error())));
    KORVEL_TRY(read_spool_header(leaf.file, d));
    uint64_t rows = 0;
    std::string codec_error;
    while (true) {
        std::optional<SpoolRow> row = KORVEL_TRY(read_spool_row(leaf.file, d, ctx.config.memory_budget));
        if (!row) break;
        // The payload holds the components as stored, right after the node id.
        KORVEL_TRY(bw->write(std::string_view(row->payload).substr(16, 4 * d), codec_error));
        if (!codec_error.empty()) return err(leaf_invariant(v5::fill("vector v5 exact zstd finish failed: {}", codec_error)));
        note_working(ctx.stats, working_bytes(*row));
        ++rows;
    }
    // The raw length was derived from n, not from what was written, so a different row count would
    // make the block reference wrong.
    if (rows != n) return err(leaf_invariant("vector v5 leaf row count changed while emitting exact page"));
    auto fin = bw->finish(codec_error);
    if (!fin || !codec_error.empty()) {
        return err(leaf_invariant(v5::fill("vector v5 exact zstd finish failed: {}",
                                              fin ? codec_error : fin.error().message())));
    }
    return make_block_ref(offset, fin->second, raw_len, fin->first, "exact page");
}

}  // namespace korvel::sst::vector::v5_external
