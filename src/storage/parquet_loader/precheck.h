// The check a load makes before it stages anything, so that a file the row-by-row load would
// refuse for its schema, a null identifier or a cell of a type no value comes from leaves
// nothing of itself behind, whatever its commit cadence.
#pragma once

#include <parquet/arrow/reader.h>

#include <span>
#include <string_view>

#include "core/error.h"

namespace korvel::parquet_loader {

// Fails with the error the load would meet first among: the identifier columns (looked up in
// the order of `id_names`), the engine-managed names, a null identifier cell and a non-null cell
// of a refused column, with the row numbered within its batch as the load numbers it. Decided
// from the row groups' null counts where they settle it, otherwise by reading the identifier and
// refused columns alone. A file without rows passes: the load meets no batch.
StorageResult<void> precheck(parquet::arrow::FileReader& reader,
                             std::span<const std::string_view> id_names);

}  // namespace korvel::parquet_loader
