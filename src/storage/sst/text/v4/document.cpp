#include "storage/sst/text/v4/document.h"
#include "storage/sst/text/v4/errors.h"

#include <algorithm>

#include "core/tokenize.h"
#include "core/hash.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/text/v4/segment_format.h"

namespace korvel::text_v4 {

StorageResult<TextV4Document> TextV4Document::analyze(const TextV4Payload& payload) {
    KORVEL_TRY(check_filter_names(payload.filters));
    return TextV4Document{text::tokenize(payload.text), payload.filters};
}

StorageResult<void> TextV4Document::check_filter_properties(std::span<const std::string> advertised) const {
    for (const auto& [name, value] : filters) {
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
    encode_filter_map(size, filters);
    auto total = size.total();
    if (!total) {
        return err(StorageError::invariant("text payload fingerprint encode failed: " + total.error().message));
    }
    std::string bytes;
    bytes.reserve(search_delta::kTextPayloadFingerprintLabel.size() + *total);
    bytes.append(search_delta::kTextPayloadFingerprintLabel);
    WritePass write(bytes);
    write.count(tokens.size());
    for (const std::string& t : tokens) write.bytes(t);
    encode_filter_map(write, filters);
    return nonzero_digest(xxh3_64(bytes));
}

}  // namespace korvel::text_v4
