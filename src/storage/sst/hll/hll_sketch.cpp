/*
 * Estimates how many distinct values were hashed, using 2^p one-byte registers that each keep the
 * highest rank seen in their bucket. add_hash() and merge() only ever raise registers, so order
 * and repeats do not matter, and merging two sketches gives the same registers as adding all their
 * hashes to one. estimate() reads the registers without changing them, and encode() and decode()
 * move them to and from bytes.
 */
#include "storage/sst/hll/hll_sketch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace korvel {

HllSketch::HllSketch(uint8_t precision)
    : precision_(precision), registers_(size_t{1} << precision, 0) {}

void HllSketch::add_hash(uint64_t h) {
    const int p = precision_;
    size_t bucket = static_cast<size_t>(h >> (64 - p));
    // Clears the p bucket bits, leaving 64 - p for the rank, which is the position of the first
    // set bit. With p = 10, a set bit 53 gives 10 - 10 + 1 = 1, only bit 0 set gives 54, and no
    // bit gives 55.
    uint64_t w = (h << p) >> p;
    int rank = w == 0 ? 65 - p : std::countl_zero(w) - p + 1;
    uint8_t r = static_cast<uint8_t>(std::min(rank, 255));
    if (registers_[bucket] < r) registers_[bucket] = r;
}

bool HllSketch::empty() const {
    return std::all_of(registers_.begin(), registers_.end(), [](uint8_t r) { return r == 0; });
}

std::string HllSketch::encode() const {
    std::string out("HLL+");
    out.push_back(static_cast<char>(kVersion));
    out.push_back(static_cast<char>(precision_));
    out.append(2, '\0');
    out.append(reinterpret_cast<const char*>(registers_.data()), registers_.size());
    return out;
}

StorageResult<HllSketch> HllSketch::decode(std::string_view bytes) {
    auto fail = [](std::string m) { return err(StorageError::invariant(m)); };
    if (bytes.size() < 8) return fail("HLL sketch too short: " + std::to_string(bytes.size()) + " bytes");
    if (bytes.substr(0, 4) != "HLL+") return fail("HLL sketch has invalid magic");
    uint8_t version = static_cast<uint8_t>(bytes[4]);
    if (version != kVersion) return fail("HLL sketch unsupported version " + std::to_string(version));
    uint8_t p = static_cast<uint8_t>(bytes[5]);
    if (p < kMinPrecision || p > kMaxPrecision)
        return fail("HLL sketch precision " + std::to_string(p) + " out of range");
    // The writer leaves them zero; anything else is damage or a format this reader predates.
    if (bytes[6] != 0 || bytes[7] != 0) return fail("HLL sketch reserved bytes must be zero");
    // The range check above bounds this shift, so m is at most 262,144.
    size_t m = size_t{1} << p;
    if (bytes.size() - 8 != m)
        return fail("HLL sketch register count mismatch: declared " + std::to_string(m) +
                    " bytes, got " + std::to_string(bytes.size() - 8));
    HllSketch s(p);
    std::copy(bytes.begin() + 8, bytes.end(), reinterpret_cast<char*>(s.registers_.data()));
    return s;
}

StorageResult<void> HllSketch::merge(const HllSketch& other) {
    // Sketches of different precision split the hash at different bits, so their registers do not
    // correspond. On failure this sketch is unchanged.
    if (other.precision_ != precision_)
        return err(StorageError::invariant("HLL merge precision mismatch: " + std::to_string(precision_) +
                                           " vs " + std::to_string(other.precision_)));
    // The planner merges every table's sketch on each query. Sixteen registers at a time: the
    // compiler does not vectorise the plain loop at our optimisation level.
    using Lanes = uint8_t __attribute__((vector_size(16)));
    uint8_t* out = registers_.data();
    const uint8_t* in = other.registers_.data();
    const size_t n = registers_.size();
    size_t i = 0;
    for (; i + sizeof(Lanes) <= n; i += sizeof(Lanes)) {
        Lanes a, b;
        // memcpy allows loads from addresses that are not 16-byte aligned.
        std::memcpy(&a, out + i, sizeof a);
        std::memcpy(&b, in + i, sizeof b);
        a = a < b ? b : a;
        std::memcpy(out + i, &a, sizeof a);
    }
    // Precisions of 4 and up give a multiple of 16 registers, leaving nothing for this loop.
    for (; i < n; ++i) out[i] = out[i] < in[i] ? in[i] : out[i];
    return {};
}

uint64_t HllSketch::estimate() const {
    const double m = static_cast<double>(registers_.size());
    double alpha = m == 16 ? 0.673 : m == 32 ? 0.697 : m == 64 ? 0.709 : 0.7213 / (1 + 1.079 / m);
    double z = 0;
    uint64_t zeros = 0;
    // 2^-r for every register value, exact; built once instead of a libm call per register.
    static const std::array<double, 256> kInversePowers = [] {
        std::array<double, 256> t{};
        for (size_t r = 0; r < t.size(); ++r) t[r] = std::ldexp(1.0, -static_cast<int>(r));
        return t;
    }();
    for (uint8_t r : registers_) {
        z += kInversePowers[r];
        zeros += r == 0;
    }
    double e = alpha * m * m / z;
    // Small counts use the share of untouched registers instead. With m = 1024 and one register at
    // 1, the raw formula gives about 738, while 1024 * ln(1024 / 1023) rounds to 1.
    if (e <= 2.5 * m && zeros > 0) e = m * std::log(m / static_cast<double>(zeros));
    e = std::round(e);
    if (!(e > 0)) return 0;
    // The literal rounds to 2^64 as a double, and converting a value that large to uint64_t is
    // undefined.
    if (e >= 18446744073709551615.0) return UINT64_MAX;
    return static_cast<uint64_t>(e);
}

}  // namespace korvel
