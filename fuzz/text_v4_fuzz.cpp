// The version 4 full-text decoders on arbitrary bytes: the footer (which must encode back to
// exactly the bytes it read), a whole object opened over an in-memory source, dictionary block
// entries with their directory check, posting blocks and filter postings. The first byte picks
// the decoder; the rest is its input.
#include <string>

#include "fuzz_check.h"
#include "storage/sst/text/v4/segment_checks.h"
#include "storage/sst/text/v4/segment_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    using namespace korvel::text_v4;
    if (size == 0) return 0;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            if (auto footer = decode_footer(bytes); footer.ok()) {
                auto again = encode_footer(*footer);
                fuzz::require(again.ok() && *again == bytes, "text v4 footer");
            }
            break;
        }
        case 1: {
            SearchLsmState state;
            state.kind = SearchIndexKind::Text;
            auto source = std::make_shared<BytesSource>(SharedBytes(std::string(bytes)));
            SearchSegmentRef segment;
            if (auto footer = decode_footer(bytes.substr(0, std::min<size_t>(bytes.size(), 4096))); footer.ok())
                segment = footer->binding.segment;
            if (auto reader = TextV4SegmentReader::open(source, state, segment); reader.ok()) {
                for (const auto& sparse : (*reader)->footer().sparse_dictionary) (void)load_dictionary_block(**reader, sparse);
                (void)expand_prefix(**reader, "a");
            }
            break;
        }
        case 2: {
            if (auto entries = decode_dictionary_entries(bytes); entries.ok() && !entries->empty()) {
                TextV4DictionaryBlockRef sparse{entries->front().term, entries->back().term,
                                                static_cast<uint32_t>(entries->size()), {}};
                (void)validate_dictionary_block(*entries, sparse, 0, UINT32_MAX, size % 2 == 0);
            }
            break;
        }
        case 3: {
            TextV4PostingBlockMeta meta;
            if (bytes.size() >= 4) meta.posting_count = static_cast<uint32_t>(bytes.size() / 20);
            meta.last_ordinal = UINT64_MAX;
            (void)decode_posting_block(bytes, meta);
            break;
        }
        default: {
            const uint64_t rows = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]) * 7;
            const std::string_view payload = bytes.empty() ? bytes : bytes.substr(1);
            // The directory check bounds a sparse cardinality by the payload length first.
            (void)text_v4::decode_filter_posting(payload, std::min<uint64_t>(rows, payload.size()),
                                                 search_delta::FilterPostingKind::Sparse, rows);
            (void)text_v4::decode_filter_posting(payload, rows / 2, search_delta::FilterPostingKind::Dense, rows);
            break;
        }
    }
    return 0;
}
