// Node tables read with their property pages: the gate that decides from the manifest alone
// whether a table's pages may be used, the weight of an opened reader in the snapshot's cache,
// and the row type that page-backed reads of a table produce. The Snapshot operations that open
// readers and read rows through them are declared in node_reads.h.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/node_id.h"
#include "storage/manifest/sst_descriptor.h"
#include "storage/read/node_record.h"
#include "storage/sst/node_props/reader.h"

namespace korvel {

// One row of a node table as scans merge it: its id and its version (a tombstone or a record).
using NodeTableRow = std::pair<NodeId, NodeVersion>;

namespace property_pages_read {

// The smallest pages object: its header and footer.
inline constexpr uint64_t kMinPagesSize = 272;

// Whether the descriptor promises usable pages: a Nodes table whose locator lists format-1 pages
// bound to this table (object and parent ids), covering every row, of at least kMinPagesSize.
bool usable_pages(const SstDescriptor& sst);

// The cache weight of an opened reader: 256, plus the name length and 112 for each catalog
// entry, saturating.
uint64_t reader_weight(const NodePropertyPages& reader);

// Whether what the object's header says agrees with the descriptor: ids, counts, content digest
// and the finished flag.
bool bound_to_descriptor(const NodePropertyHeader& header, const NodePropertyPagesDescriptor& pages);

}  // namespace property_pages_read
}  // namespace korvel
