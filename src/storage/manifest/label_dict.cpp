/*
 * Keeps names_ and index_ in step: the constructor fills the index from the list, and intern
 * appends to both, so ids already given out stay valid as the dictionary grows.
 */
#include "storage/manifest/label_dict.h"

namespace korvel {

LabelDict::LabelDict(std::vector<std::string> names) : names_(std::move(names)) {
    // emplace leaves an existing entry alone, so for "A", "B", "A" the index keeps "A" at 0.
    for (size_t i = 0; i < names_.size(); ++i) index_.emplace(names_[i], static_cast<uint32_t>(i));
}

std::optional<uint32_t> LabelDict::id_of(std::string_view name) const {
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

// The pointer refers into names_, so a later intern that appends may leave it dangling.
const std::string* LabelDict::name_of(uint32_t id) const {
    return id < names_.size() ? &names_[id] : nullptr;
}

uint32_t LabelDict::intern(std::string_view name) {
    if (auto id = id_of(name)) return *id;
    auto id = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    index_.emplace(std::string(name), id);
    return id;
}

void LabelDict::serialize(json::Writer& w) const { manifest_json::write_string_list(w, names_); }

json::JsonResult<LabelDict> LabelDict::deserialize(json::Reader& r) {
    return LabelDict(KORVEL_TRY(manifest_json::read_string_list(r)));
}

}  // namespace korvel
