// The barrier object (".slb") that pins one generation of a search index: a magic, a footer
// holding the generation's state, and a trailer with the footer's length and CRC-32.
//
//   "KORVSLB1" | footer (L bytes) | "SLBEND01" | u64 L | u32 CRC-32 of the footer
//
// Footer version 2 (the one written): u16 2 | u64 n | n bytes of the state's compact JSON.
// Footer version 1 (read only): the state's fields in a fixed binary layout (barrier_decoder.cpp).
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel::search_lsm::barrier {

inline constexpr std::string_view kMagic = "KORVSLB1";
inline constexpr std::string_view kTrailerMagic = "SLBEND01";
// Trailer magic, footer length and CRC, after the footer.
inline constexpr uint64_t kTrailerBytes = 8 + 8 + 4;
// Everything but the footer.
inline constexpr uint64_t kFramingBytes = 8 + kTrailerBytes;
inline constexpr uint64_t kMaxFooterBytes = 1048576;  // 1 MiB
inline constexpr uint64_t kMinObjectBytes = kFramingBytes + 1;
inline constexpr uint64_t kMaxObjectBytes = kFramingBytes + kMaxFooterBytes;

inline constexpr uint16_t kLegacyFooterVersion = 1;
inline constexpr uint16_t kFooterVersion = 2;
// u16 version and u64 JSON length before the JSON text.
inline constexpr uint64_t kEnvelopeHeaderBytes = 2 + 8;

}  // namespace korvel::search_lsm::barrier
