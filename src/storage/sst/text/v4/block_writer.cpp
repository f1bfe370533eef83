#include "storage/sst/text/v4/block_writer.h"
#include "storage/sst/text/v4/errors.h"

#include "core/compress.h"
#include "core/hash.h"

namespace korvel::text_v4 {

StorageResult<SearchBlockRef> write_block(paged_index::ScratchFile& out, std::string_view raw, int level,
                                          std::string_view label) {
    auto fail = [&](std::string_view what) {
        return err(StorageError::invariant("text v4 " + std::string(label) + " " + std::string(what)));
    };
    if (raw.empty() || raw.size() > kMaxRawBlock) return fail("raw length is invalid");
    auto stored = compress::zstd_compress(raw, level);
    if (!stored) return fail("compression failed: " + stored.error().message);
    if (stored->empty() || stored->size() > kMaxStoredBlock) return fail("compressed length is invalid");
    SearchBlockRef ref;
    ref.offset = out.length();
    ref.stored_len = static_cast<uint32_t>(stored->size());
    ref.raw_len = static_cast<uint32_t>(raw.size());
    ref.crc32 = crc32(*stored);
    ref.raw_xxh3 = nonzero_digest(xxh3_64(raw));
    KORVEL_TRY(out.append(*stored));
    return ref;
}

}  // namespace korvel::text_v4
