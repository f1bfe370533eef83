// The in-memory store of "memory://" namespaces: a map of keys to immutable byte buffers.
// Thread-safe; its data lives as long as the store.
#pragma once

#include "storage/store/object_store.h"

namespace korvel {

// A new, empty in-memory store.
StoreHandle make_memory_store();

}  // namespace korvel
