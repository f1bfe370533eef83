// Reading and checking barrier objects. Every length, count and offset in the object is treated
// as untrusted: checks run trailer first, then the checksum, then the footer's own fields.
#pragma once

#include <string_view>

#include "core/result.h"
#include "storage/manifest/search_lsm_state.h"
#include "storage/search_lsm/search_lsm_errors.h"

namespace korvel::search_lsm {

// The state held by a whole barrier object, or the first failed check's message.
Result<SearchLsmState, SearchLsmBarrierError> decode_barrier_object(std::string_view bytes);

// The footer readers behind decode_barrier_object, each given the footer bytes (version
// included). Their errors carry the decoder's full message ("V2 footer decode failed: ...",
// "V2 state JSON decode failed: ...", "legacy footer decode failed: ...").
Result<SearchLsmState, SearchLsmBarrierError> decode_v2_state_envelope(std::string_view footer);
Result<SearchLsmState, SearchLsmBarrierError> decode_legacy_state(std::string_view footer);

// Succeeds only when the object decodes to a state equal to `state` (field by field, lists in
// order). A decode failure is returned as it is.
Result<void, SearchLsmBarrierError> verify_barrier_footer(const SearchLsmState& state, std::string_view bytes);

}  // namespace korvel::search_lsm
