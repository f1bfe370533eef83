/*
 * Encodes an optional filter, derives a descriptor from the encoded bytes and uploads those bytes
 * as one object. The descriptor is parsed back from the body rather than taken from the filter, so
 * it describes what is stored. A body that fails a check is never uploaded, and an upload error is
 * returned in place of the descriptor.
 */
#include "storage/compact/bloom_rewrite.h"

#include <cstring>

#include "storage/compact/object_names.h"
#include "storage/flush/flush_upload.h"

namespace korvel::compact {

namespace {

// Does no bounds check: the caller must ensure `at + sizeof(T)` fits in `b`. The copy allows
// unaligned offsets, such as the 64-bit read at 20.
template <class T>
T le_at(std::string_view b, size_t at) {
    T v = 0;
    std::memcpy(&v, b.data() + at, sizeof(T));
    return v;  // little-endian hosts only, as every format of the engine
}

}  // namespace

StorageResult<BloomDescriptor> bloom_descriptor_of(std::string_view body, const std::string& label) {
    // Every fixed-offset read below, and the trailing eight bytes, needs this minimum of 36.
    if (body.size() <= 35)
        return err(StorageError::corrupted(label, "bloom body too small (" + std::to_string(body.size()) + " bytes)"));
    if (body.substr(0, 8) != BloomFilter::kMagic) return err(StorageError::corrupted(label, "bloom magic mismatch"));
    const auto major = static_cast<uint8_t>(body[8]);
    if (major != 1)
        return err(StorageError::corrupted(label, "unsupported bloom format_major=" + std::to_string(major)));
    const uint32_t blocks = le_at<uint32_t>(body, 16);
    // Widened before multiplying, since 2^27 blocks would wrap to 0 in 32 bits. Three blocks give
    // 36 + 96 = 132 bytes.
    const uint64_t expect = 36 + 32 * uint64_t{blocks};
    if (body.size() != expect)
        return err(StorageError::corrupted(label, "bloom size mismatch: header says " + std::to_string(expect) +
                                                      " bytes, got " + std::to_string(body.size())));
    return BloomDescriptor{label, static_cast<uint32_t>(body.size()), le_at<uint64_t>(body, 20),
                           static_cast<uint8_t>(body[12]), blocks, le_at<uint64_t>(body, body.size() - 8)};
}

StorageResult<std::optional<BloomDescriptor>> rewrite_bloom(const std::optional<BloomFilter>& filter,
                                                            const NamespaceStore& store, const uuid::Bytes& id,
                                                            std::string_view part1, std::string_view part2,
                                                            uint32_t level) {
    if (!filter) return std::optional<BloomDescriptor>();
    const std::string name = simple_hex(id) + "-" + std::string(part1) + "-" + std::string(part2) + ".bloom";
    std::string body = filter->encode();
    // Must precede the upload, which moves `body` away.
    BloomDescriptor d = KORVEL_TRY(bloom_descriptor_of(body, relative_sst_path(level, name)));
    KORVEL_TRY(flush::put_multipart_bytes(*store.store, store.paths.sst_path(level, name),
                                          InMemoryBody{{SharedBytes(std::move(body))}}));
    return std::optional<BloomDescriptor>(std::move(d));
}

}  // namespace korvel::compact
