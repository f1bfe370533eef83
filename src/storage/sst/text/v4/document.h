// One side of a text mutation as the version 4 build sees it: the document text and its
// native-filter values, analysed into tokens, checked against the index's advertised filter
// properties, and fingerprinted for the search version table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"
#include "storage/sst/search_delta/native_filter_map.h"

namespace korvel::text_v4 {

using search_delta::NativeFilterMap;

// The text (the index's string properties joined by one space) and the filter values.
struct TextV4Payload {
    std::string text;
    NativeFilterMap filters;
    friend bool operator==(const TextV4Payload&, const TextV4Payload&) = default;
};

// The document of a node row for an index: none without the label or without any string among
// the text properties; else their string values in index order joined by one space, with the
// row's filter values for `filter_properties`.
std::optional<TextV4Payload> document_from_row(std::span<const std::string> text_properties,
                                               std::span<const std::string> filter_properties, bool has_label,
                                               const PropertyMap& row);

struct TextV4Document {
    std::vector<std::string> tokens;  // text::tokenize of the text
    NativeFilterMap filters;
    friend bool operator==(const TextV4Document&, const TextV4Document&) = default;

    // Invariant "native-filter property name is empty" for an empty filter name.
    static StorageResult<TextV4Document> analyze(const TextV4Payload& payload);
    // Every filter property must be among `advertised` (sorted): Precondition "text v4 payload
    // contains an unadvertised native-filter property".
    StorageResult<void> check_filter_properties(std::span<const std::string> advertised) const;
    // XXH3-64 (0 as 1) of the text payload label and the encoded tokens and filters. Invariant
    // "text payload fingerprint encode failed: {}" past 512 MiB.
    StorageResult<uint64_t> payload_fingerprint() const;
};

}  // namespace korvel::text_v4
