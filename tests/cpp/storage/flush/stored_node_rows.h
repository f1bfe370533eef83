// The rows of a stored Nodes table, read through ranged reads of its bytes. Kept apart from
// the tests that include the read snapshot, whose headers and the table reader's clash.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/node_id.h"
#include "core/value.h"
#include "storage/store/object_store.h"

namespace korvel::testing {

struct StoredNodeRow {
    NodeId id;
    std::set<std::string> labels;
    PropertyMap properties;
};

// Every live row of the table at `key`, in table order, with the named properties.
StorageResult<std::vector<StoredNodeRow>> read_stored_node_rows(const StoreHandle& store, const std::string& key,
                                                                uint64_t size,
                                                                const std::vector<std::string>& label_dictionary,
                                                                const std::vector<std::string>& properties);

}  // namespace korvel::testing
