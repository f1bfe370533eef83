/*
 * Builds the indexable form of a row and its fingerprint. document_from_row joins the row's text
 * properties into a payload, analyze tokenizes that text and keeps the filters, and
 * payload_fingerprint hashes tokens and filters together. The raw text isn't hashed, so payloads
 * with equal tokens and equal filters share a fingerprint.
 */
#include "storage/sst/text/v4/document.h"
#include "storage/sst/text/v4/errors.h"

#include <algorithm>

#include "core/tokenize.h"
#include "core/hash.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/text/v4/segment_format.h"

namespace korvel::text_v4 {

// Gives a payload only for a labelled row with a string in at least one text property; missing and
// non-string ones are skipped. Texts are joined in the order of text_properties, so "red" and
// "fox" become "red fox".
std::optional<TextV4Payload> document_from_row(std::span<const std::string> text_properties,
                                               std::span<const std::string> filter_properties, bool has_label,
                                               const PropertyMap& row) {
    if (!has_label) return std::nullopt;
    std::optional<TextV4Payload> out;
    for (const std::string& name : text_properties) {
        auto it = row.find(name);
        if (it == row.end()) continue;
        const std::string* text = it->second.get_if<std::string>();
        if (!text) continue;
        if (!out) {
            out.emplace();
        } else {
            out->text.push_back(' ');
        }
        out->text.append(*text);
    }
    // Filter values alone don't make a document.
    if (out) out->filters = search_delta::collect_native_filter_values(filter_properties, row);
    return out;
}

StorageResult<TextV4Document> TextV4Document::analyze(const TextV4Payload& payload) {
    KORVEL_TRY(payload.filters.check_names());
    return TextV4Document{text::tokenize(payload.text), payload.filters};
}

StorageResult<void> TextV4Document::check_filter_properties(std::span<const std::string> advertised) const {
    for (const auto& [name, value] : filters.entries) {
        // The binary search needs advertised in ascending string order.
        if (!std::binary_search(advertised.begin(), advertised.end(), name)) {
            return err(StorageError::precondition("text v4 payload contains an unadvertised native-filter property"));
        }
    }
    return {};
}

StorageResult<uint64_t> TextV4Document::payload_fingerprint() const {
    using namespace search_delta::footer_codec;
    SizePass size(kWireLimit);
    size.count(tokens.size());
    for (const std::string& t : tokens) size.bytes(t);
    auto tokens_size = size.total();
    if (!tokens_size) {
        return err(invariant("text payload fingerprint encode failed: " + tokens_size.error().message));
    }
    // Tokens and filters share one kWireLimit: the map may use only what the tokens left.
    auto map_size = filters.serialized_size(kWireLimit - *tokens_size);
    if (!map_size) return err(invariant("text payload fingerprint encode failed: " + map_size.error().message));
    std::string bytes;
    bytes.reserve(search_delta::kTextPayloadFingerprintLabel.size() + *tokens_size + *map_size);
    bytes.append(search_delta::kTextPayloadFingerprintLabel);
    // Writes the tokens in the same form and order as the size pass, which the reserved length
    // relies on.
    WritePass write(bytes);
    write.count(tokens.size());
    for (const std::string& t : tokens) write.bytes(t);
    filters.serialize(bytes);
    return nonzero_digest(xxh3_64(bytes));
}

}  // namespace korvel::text_v4
