#include "storage/store/object_store.h"

namespace korvel {

StoreResult<void> ObjectStore::rename(const std::string& from, const std::string& to,
                                      CopyMode mode) {
    KORVEL_TRY(copy(from, to, mode));
    return remove(from);
}

}  // namespace korvel
