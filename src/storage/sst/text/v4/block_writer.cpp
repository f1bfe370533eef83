/*
 * Compresses a raw block in memory, derives the lengths and digests that go with it, and appends
 * it to the scratch file, handing back the reference that locates and checks it there.
 */
#include "storage/sst/text/v4/block_writer.h"
#include "storage/sst/text/v4/errors.h"

#include "core/compress.h"
#include "core/hash.h"

namespace korvel::text_v4 {

StorageResult<CompressedBlock> compress_block(std::string_view raw, int level, std::string_view label) {
    auto fail = [&](std::string_view what) {
        return err(StorageError::invariant("text v4 " + std::string(label) + " " + std::string(what)));
    };
    if (raw.empty() || raw.size() > kMaxRawBlock) return fail("raw length is invalid");
    CompressedBlock block;
    auto stored = compress::zstd_compress_append(raw, level, block.stored);
    if (!stored) return fail("compression failed: " + stored.error().message);
    if (block.stored.empty() || block.stored.size() > kMaxStoredBlock) return fail("compressed length is invalid");
    // Fits in 32 bits because the length check above has already refused anything over
    // kMaxRawBlock.
    block.raw_len = static_cast<uint32_t>(raw.size());
    // The CRC covers the stored bytes, so damage can be found before decompressing; the XXH3
    // covers the raw bytes and checks what decompression gives back.
    block.crc32 = crc32(block.stored);
    block.raw_xxh3 = nonzero_digest(xxh3_64(raw));
    return block;
}

StorageResult<SearchBlockRef> append_block(paged_index::ScratchFile& out, const CompressedBlock& block) {
    SearchBlockRef ref;
    // Taken before the append, since the block begins at the current end of the file.
    ref.offset = out.length();
    ref.stored_len = static_cast<uint32_t>(block.stored.size());
    ref.raw_len = block.raw_len;
    ref.crc32 = block.crc32;
    ref.raw_xxh3 = block.raw_xxh3;
    KORVEL_TRY(out.append(block.stored));
    return ref;
}

StorageResult<SearchBlockRef> write_block(paged_index::ScratchFile& out, std::string_view raw, int level,
                                          std::string_view label) {
    const CompressedBlock block = KORVEL_TRY(compress_block(raw, level, label));
    return append_block(out, block);
}

}  // namespace korvel::text_v4
