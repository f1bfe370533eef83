// Column-chunk statistics of a Nodes SST as typed scalars of a property's declared type.
#pragma once

#include <optional>

#include "storage/manifest/data_type.h"
#include "storage/manifest/stat_scalar.h"
#include "storage/sst/predicates/property_predicate.h"

namespace parquet {
class Statistics;
class RowGroupMetaData;
}  // namespace parquet

namespace korvel::nodes {

enum class Bound { Min, Max };

// The bound of `stats` as a scalar of the declared type; none when the file does not record it,
// when the physical type does not fit the declared one, for fixed-length byte arrays, and for
// texts that are not UTF-8.
std::optional<StatScalar> stat_from_parquet_statistics(const parquet::Statistics& stats,
                                                       const DataType& declared, Bound bound);

// The pruning view of leaf column `leaf` of a row group, for property `property`.
ChunkStats chunk_stats(const parquet::RowGroupMetaData& row_group, int leaf,
                       const std::string& property, const DataType& declared);

}  // namespace korvel::nodes
