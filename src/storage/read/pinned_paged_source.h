// A pinned generation read as a paged index: the index readers below see a PagedRangeSource,
// the range cache stays above them.
#pragma once

#include "storage/cache/range_source.h"
#include "storage/sst/paged_index/paged_source.h"

namespace korvel {

using PinnedPagedRangeSource = BasicPinnedSource<PagedRangeSource>;

}  // namespace korvel
