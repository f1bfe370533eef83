// The search barrier decoder on arbitrary objects; a state it accepts must verify against the
// same bytes, and its canonical object must decode to the same state.
#include <string>

#include "fuzz_check.h"
#include "storage/search_lsm/barrier_decoder.h"
#include "storage/search_lsm/barrier_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel;
    const std::string_view bytes = fuzz::as_text(data, size);
    auto state = search_lsm::decode_barrier_object(bytes);
    if (!state.ok()) return 0;
    fuzz::require(search_lsm::verify_barrier_footer(*state, bytes).ok(), "barrier verifies its own state");
    // A state read from a loosely written footer may not fit a barrier in canonical form.
    auto canonical = search_lsm::encode_barrier_object(*state);
    if (!canonical.ok()) return 0;
    auto again = search_lsm::decode_barrier_object(*canonical);
    fuzz::require(again.ok() && *again == *state, "barrier state");
    return 0;
}
