#include "storage/store/object_store.h"

namespace korvel {

StoreResult<void> ObjectStore::rename(const std::string& from, const std::string& to,
                                      CopyMode mode) {
    KORVEL_TRY(copy(from, to, mode));
    return remove(from);
}

StoreResult<std::vector<std::string>> ObjectStore::get_ranges(
    const std::string& path, const std::vector<ByteRange>& ranges) {
    std::vector<std::string> out;
    out.reserve(ranges.size());
    for (const auto& r : ranges) out.push_back(KORVEL_TRY(get_range(path, r)));
    return out;
}

StoreResult<std::vector<ObjectMeta>> ObjectStore::list_after(const std::string& prefix,
                                                           const std::string& offset) {
    auto all = KORVEL_TRY(list(prefix));
    std::erase_if(all, [&](const ObjectMeta& m) { return m.location <= offset; });
    return all;
}

}  // namespace korvel
