// What every manifest and WAL operation of a namespace receives first.
#pragma once

#include "storage/paths.h"
#include "storage/store/object_store.h"

namespace korvel {

// The namespace's object-store handle and its key builder. Cheap to copy.
struct NamespaceStore {
    StoreHandle store;
    NamespacePaths paths;
};

}  // namespace korvel
