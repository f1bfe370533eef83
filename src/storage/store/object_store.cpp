#include "storage/store/object_store.h"

#include <algorithm>

namespace korvel {

StoreResult<void> ObjectStore::rename(const std::string& from, const std::string& to,
                                      CopyMode mode) {
    KORVEL_TRY(copy(from, to, mode));
    return remove(from);
}

namespace {

class DeferredCreate : public PreparedCreate {
public:
    DeferredCreate(ObjectStore& store, std::string path, std::string_view payload)
        : store_(store), path_(std::move(path)), payload_(payload) {}
    StoreResult<PutResult> publish() override {
        return store_.put(path_, payload_, PutMode::create());
    }

private:
    ObjectStore& store_;
    std::string path_;
    std::string payload_;
};

}  // namespace

StoreResult<std::unique_ptr<PreparedCreate>> ObjectStore::prepare_create(
    const std::string& path, std::string_view payload) {
    return std::unique_ptr<PreparedCreate>(std::make_unique<DeferredCreate>(*this, path, payload));
}

StoreResult<RangedGet> ObjectStore::get_opts(const std::string& path, const GetOptions& options) {
    RangedGet out;
    out.bytes = KORVEL_TRY(get_range(path, options.range));
    out.meta = KORVEL_TRY(head(path));
    out.range = {options.range.start, std::min(options.range.end, out.meta.size)};
    return out;
}

StoreResult<std::vector<std::string>> ObjectStore::get_ranges(
    const std::string& path, const std::vector<ByteRange>& ranges) {
    std::vector<std::string> out;
    out.reserve(ranges.size());
    for (const auto& r : ranges) out.push_back(KORVEL_TRY(get_range(path, r)));
    return out;
}

StoreResult<std::vector<std::string>> ObjectStore::list_keys(const std::string& prefix) {
    auto all = KORVEL_TRY(list(prefix));
    std::vector<std::string> keys;
    keys.reserve(all.size());
    for (auto& meta : all) keys.push_back(std::move(meta.location));
    return keys;
}

StoreResult<std::vector<ObjectMeta>> ObjectStore::list_after(const std::string& prefix,
                                                           const std::string& offset) {
    auto all = KORVEL_TRY(list(prefix));
    std::erase_if(all, [&](const ObjectMeta& m) { return m.location <= offset; });
    return all;
}

}  // namespace korvel
