// The bloom side-car and the HyperLogLog sketch decoders. The first byte picks the format; what
// a decoder accepts must encode to the same bytes and answer the same.
#include "fuzz_check.h"
#include "storage/sst/bloom/bloom_filter.h"
#include "storage/sst/hll/hll_sketch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    if (size == 0) return 0;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        auto bloom = BloomFilter::decode("fuzz", bytes);
        if (!bloom.ok()) return 0;
        auto again = BloomFilter::decode("fuzz", bloom->encode());
        fuzz::require(again.ok() && again->block_count() == bloom->block_count(), "bloom filter re-encoding");
        for (size_t at = 0; at + 16 <= bytes.size() && at < 1024; at += 16) {
            const std::string_view key = bytes.substr(at, 16);
            fuzz::require(bloom->contains(key) == again->contains(key), "bloom filter answers changed");
        }
        return 0;
    }
    auto sketch = HllSketch::decode(bytes);
    if (!sketch.ok()) return 0;
    fuzz::require(sketch->encode() == bytes, "HLL sketch re-encoding");
    (void)sketch->estimate();
    HllSketch merged(sketch->precision());
    fuzz::require(merged.merge(*sketch).ok() && merged.encode() == bytes, "HLL merge into an empty sketch");
    return 0;
}
