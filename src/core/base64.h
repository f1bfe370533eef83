// Base64 with the standard alphabet ("+", "/") and canonical "=" padding.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace korvel::base64 {

// Encodes bytes; the text length is always a multiple of 4.
std::string encode(std::string_view bytes);

// Why a text is not canonical padded base64. `message()` is the fault description shown
// inside stored-record errors: "Invalid symbol {byte}, offset {pos}.", "Invalid input length:
// {n}", "Invalid last symbol {byte}, offset {pos}." or "Invalid padding".
struct DecodeError {
    enum class Kind { InvalidSymbol, InvalidLength, InvalidLastSymbol, InvalidPadding };
    Kind kind;
    size_t offset = 0;   // InvalidSymbol, InvalidLastSymbol: position of the character
    unsigned byte = 0;   // InvalidSymbol, InvalidLastSymbol: the character's byte value
    size_t length = 0;   // InvalidLength: number of symbols
    std::string message() const;
    bool operator==(const DecodeError&) const = default;
};

// Decodes canonical padded base64: the length is a multiple of 4, "=" only where the data
// length requires it, and the unused bits of the last symbol are zero.
Result<std::string, DecodeError> decode(std::string_view text);

}  // namespace korvel::base64
