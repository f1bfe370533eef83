// Manifest bodies and pointers on arbitrary text; what reads must write and read back to the
// same text.
#include "fuzz_check.h"
#include "storage/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string_view text = fuzz::as_text(data, size);
    if (auto body = Manifest::from_json(text); body.ok()) {
        if (auto written = body->to_json(); written.ok()) {
            auto again = Manifest::from_json(*written);
            fuzz::require(again.ok(), "manifest body written but unreadable");
            auto rewritten = again->to_json();
            fuzz::require(rewritten.ok() && *rewritten == *written, "manifest body text changed");
        }
    }
    if (auto pointer = ManifestPointer::from_json(text); pointer.ok()) {
        auto again = ManifestPointer::from_json(pointer->to_json());
        fuzz::require(again.ok() && *again == *pointer, "manifest pointer changed");
    }
    return 0;
}
