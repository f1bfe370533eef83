/*
 * Builds the manifest that publishing one prepared output would give and puts it before the
 * manifest validation. The output is first checked on its own, then rebased, then projected onto a
 * copy, so the basis stays untouched. The first step that fails decides the error.
 */
#include "storage/search_lsm_compact/accept_output.h"

#include <algorithm>

#include "storage/search_lsm/validate_manifest.h"
#include "storage/search_lsm_compact/rebase_output.h"
#include "storage/search_lsm_compact/validate_output.h"

namespace korvel::search_lsm_compact {

StorageResult<void> accept_prepared_output(const Manifest& basis, const compact::PhysicalSearchOutput& output) {
    KORVEL_TRY(validate_prepared_output(output));
    SearchLsmState rebased = KORVEL_TRY(rebase_prepared_output(basis, output, output.plan.state));
    Manifest projected = basis;
    // Replaced tables leave before the new one enters; an output without a descriptor only removes
    // tables.
    std::erase_if(projected.ssts, [&](const SstDescriptor& d) {
        return std::find(output.replaced.begin(), output.replaced.end(), d.id) != output.replaced.end();
    });
    if (output.descriptor) projected.ssts.push_back(*output.descriptor);
    auto state = std::find_if(projected.search_lsm.begin(), projected.search_lsm.end(), [&](const SearchLsmState& s) {
        return s.kind == rebased.kind && s.index_name == rebased.index_name;
    });
    if (state == projected.search_lsm.end())
        return err(StorageError::invariant("prepared Search-LSM generation disappeared"));
    *state = std::move(rebased);
    // A refusal is returned as an Invariant that keeps the validation's own text.
    if (auto valid = search_lsm::validate_manifest(projected); !valid)
        return err(StorageError::invariant("prepared physical Search-LSM output failed projected validation: " +
                                           valid.error().display()));
    return {};
}

}  // namespace korvel::search_lsm_compact
