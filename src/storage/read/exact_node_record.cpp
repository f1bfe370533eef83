/*
 * Decodes one index value: a fixed header followed by a body whose form depends on the header's
 * encoding byte. Each encoding has its own length rule, and a value that breaks it is rejected.
 * decode_into returns a view without copying the payload, and decode wraps it to return an owned
 * string.
 */
#include "storage/read/exact_node_record.h"

#include "core/compress.h"
#include "core/little_endian.h"
#include "storage/sst/paged_index/paged_format.h"

namespace korvel::exact_node_record {

StorageResult<ExactRecordView> decode_into(std::string_view value, std::string& scratch) {
    // One encoding byte, eight bytes of LSN at offset 1 and four of raw length at offset 9: 1 + 8
    // + 4 = 13.
    constexpr size_t kHead = 13;
    if (value.size() < kHead) return err(StorageError::invariant("truncated exact node record"));
    const uint8_t encoding = static_cast<uint8_t>(value[0]);
    ExactRecordView out;
    out.lsn = le::load_u64(value.data() + 1);
    const uint32_t raw_len = le::load_u32(value.data() + 9);
    const std::string_view body = value.substr(kHead);
    switch (encoding) {
        case 0:
            if (raw_len != 0 || !body.empty())
                return err(StorageError::invariant("tombstone exact node record carries a payload"));
            return out;
        case 1:
            if (body.size() != raw_len)
                return err(StorageError::invariant("raw exact node record length does not match its header"));
            // The view points into value itself; scratch is not touched for this encoding.
            out.payload.emplace(body);
            return out;
        case 2: {
            auto plain = compress::zstd_decompress_into(body, raw_len, scratch);
            if (!plain) return err(StorageError::invariant("exact node record zstd decode: " + plain.error().message));
            if (scratch.size() != raw_len)
                return err(StorageError::invariant("decoded exact node record length does not match its header"));
            out.payload.emplace(scratch);
            return out;
        }
        default:
            return err(StorageError::invariant("unknown exact node record encoding " + std::to_string(encoding)));
    }
}

StorageResult<DecodedExactRecord> decode(std::string_view value) {
    std::string scratch;
    const ExactRecordView view = KORVEL_TRY(decode_into(value, scratch));
    DecodedExactRecord out{view.lsn, std::nullopt};
    // The copy is needed because the view may point into the local scratch, which ends with this
    // call.
    if (view.payload) out.payload.emplace(*view.payload);
    return out;
}

}  // namespace korvel::exact_node_record
