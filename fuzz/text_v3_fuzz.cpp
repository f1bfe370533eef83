// The version 3 full-text decoders on arbitrary bytes: the footer (which must encode back to
// exactly the bytes it read), a whole object verified and opened over an in-memory source and
// searched, dictionary blocks with their checks, posting blocks (which must decode the same
// after the writer's encoding) and varints. The first byte picks the decoder; the rest is its input.
#include <string>

#include "fuzz_check.h"
#include "storage/sst/text/v3/format.h"
#include "storage/sst/text/v3/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    using namespace korvel::text_v3;
    if (size == 0) return 0;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: {
            if (auto footer = decode_footer(bytes); footer.ok()) {
                fuzz::require(encode_footer(*footer) == bytes, "text v3 footer");
                (void)validate_footer(*footer, bytes.size());
            }
            break;
        }
        case 1: {
            (void)verify_object(bytes);
            auto source = std::make_shared<BytesSource>(SharedBytes(std::string(bytes)));
            if (auto segment = open_segment(source); segment.ok()) {
                static const SearchWorkspacePool pool(uint64_t{1} << 30);
                TextV3SearchStats stats;
                TextV3Query query;
                query.terms = {"a", "b"};
                query.groups = {{"a", "b"}};
                query.prefixes = {"c"};
                (void)search(std::nullopt, *segment, query, stats, uint64_t{1} << 24, pool, ReadContext{});
                (void)search(3, *segment, query, stats, uint64_t{1} << 24, pool, ReadContext{});
            }
            break;
        }
        case 2: {
            if (auto entries = decode_dictionary_block(bytes); entries.ok() && !entries->empty()) {
                const DictionaryBlockRef ref{entries->front().term, entries->back().term, {}};
                (void)validate_dictionary_block(*entries, ref, UINT32_MAX, UINT64_MAX);
            }
            break;
        }
        case 3: {
            if (auto postings = decode_posting_block(bytes, UINT32_MAX); postings.ok()) {
                // Varints may come in longer forms than the writer's: the postings must survive
                // the writer's encoding unchanged.
                auto again = decode_posting_block(encode_posting_block(*postings), UINT32_MAX);
                fuzz::require(again.ok() && *again == *postings, "text v3 posting block");
                if (!postings->empty()) {
                    (void)validate_posting_block_meta(*postings, {{}, postings->front().document,
                                                                  postings->back().document, 1, 1});
                }
            }
            break;
        }
        default: {
            size_t pos = 0;
            while (pos < bytes.size()) {
                const size_t before = pos;
                auto v = read_varint(bytes, pos);
                if (!v.ok()) break;
                std::string again;
                append_varint(again, *v);
                // A non-shortest form reads the same value; the shortest form is never longer.
                fuzz::require(again.size() <= pos - before, "text v3 varint");
            }
            break;
        }
    }
    return 0;
}
