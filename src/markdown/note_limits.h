// How large a note may be, and how much memory parsing one may take, so that one note can
// neither exhaust the process nor, through the parser, end it.
#pragma once

#include <cstddef>

namespace korvel::markdown {

// The largest note the vault loader reads; a larger one is refused before it is read.
inline constexpr size_t kMaxNoteBytes = size_t{16} << 20;

// The memory one Markdown parse of `text_bytes` bytes may take: a fixed allowance that any note
// of ordinary size stays well within, plus a multiple of its size.
inline constexpr size_t kParseFloorBytes = size_t{64} << 20;
inline constexpr size_t kParseBytesPerByte = 16;
constexpr size_t parse_budget(size_t text_bytes) {
    return kParseFloorBytes + kParseBytesPerByte * text_bytes;
}

}  // namespace korvel::markdown
