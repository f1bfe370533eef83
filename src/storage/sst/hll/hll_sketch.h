// HllSketch: a HyperLogLog sketch of the distinct values of one property column. Writers fill
// one per scalar property of a table; the planner merges them across tables and asks for the
// estimate. Encoding (8 + 2^p bytes): "HLL+" | version 1 | p | two zero bytes | registers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel {

class HllSketch {
public:
    static constexpr uint8_t kMinPrecision = 4;
    static constexpr uint8_t kMaxPrecision = 18;
    static constexpr uint8_t kWriterPrecision = 10;
    static constexpr uint8_t kVersion = 1;

    // 2^p zero registers; p must lie in [4, 18] (the caller's to keep).
    explicit HllSketch(uint8_t precision = kWriterPrecision);

    // Folds one 64-bit value hash into its register.
    void add_hash(uint64_t h);
    std::string encode() const;
    // Invariant errors name the failed check.
    static StorageResult<HllSketch> decode(std::string_view bytes);
    // Register-wise maximum; precisions must match.
    StorageResult<void> merge(const HllSketch& other);
    uint64_t estimate() const;

    uint8_t precision() const { return precision_; }
    const std::vector<uint8_t>& registers() const { return registers_; }
    bool empty() const;

private:
    uint8_t precision_;
    std::vector<uint8_t> registers_;
};

}  // namespace korvel
