// The shared footer records of search segments and the search version table header on arbitrary
// bytes; what they accept must encode to exactly the bytes they read.
#include <string>

#include "fuzz_check.h"
#include "storage/sst/search_delta/footer_codec.h"
#include "storage/sst/search_delta/version_table_format.h"

// Offers the same input to three decoders in turn: the wire binding, the dictionary and filter
// directories read as a pair, and the version table header. None depends on another's success, so
// a refusal only skips that decoder's check.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel::search_delta;
    const std::string_view bytes = korvel::fuzz::as_text(data, size);

    footer_codec::FooterReader binding(bytes);
    auto decoded = footer_codec::decode_wire_binding(binding);
    // The check below compares against the whole input, so finish() must succeed as well as the
    // decode.
    if (decoded.ok() && binding.finish().ok()) {
        auto again = footer_codec::encode_within(*decoded, size);
        korvel::fuzz::require(again.ok() && *again == bytes, "search segment wire binding");
    }

    // A second reader starts again from the first byte, since the one above has already been read
    // from.
    footer_codec::FooterReader directories(bytes);
    auto dictionary = footer_codec::decode_dictionary_directory(directories);
    if (dictionary.ok()) {
        // Continues on the same reader, so the filter directory is read after the dictionary
        // directory; the joined encodings below must keep that order.
        auto filters = footer_codec::decode_filter_directory(directories);
        if (filters.ok() && directories.finish().ok()) {
            auto dictionary_bytes = footer_codec::encode_within(*dictionary, size);
            auto filter_bytes = footer_codec::encode_within(*filters, size);
            korvel::fuzz::require(dictionary_bytes.ok() && filter_bytes.ok() &&
                                      *dictionary_bytes + *filter_bytes == bytes,
                                  "dictionary and filter directories");
        }
    }

    if (auto header = SearchVersionTableHeader::decode(bytes); header.ok())
        korvel::fuzz::require(header->encode() == bytes, "search version table header");
    return 0;
}
