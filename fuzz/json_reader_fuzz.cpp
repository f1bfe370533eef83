// The JSON reader on arbitrary text, through the document tree and the skipping path.
#include "core/json/json_reader.h"
#include "core/json/json_value.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string_view text = fuzz::as_text(data, size);
    auto tree = json::parse(text);
    json::Reader r(text);
    auto skipped = r.skip_value();
    const bool skipped_whole = skipped.ok() && r.finish().ok();
    fuzz::require(tree.ok() == skipped_whole, "parse and skip disagree on a document");
    return 0;
}
