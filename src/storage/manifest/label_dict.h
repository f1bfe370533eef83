// LabelDict: label names by label id. The id of a label is its position in the list; only the
// list is stored, the name -> id index is rebuilt when it is read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest/manifest_json.h"

namespace korvel {

class LabelDict {
public:
    LabelDict() = default;
    // Keeps every name at its position; a repeated name is indexed by its first position.
    explicit LabelDict(std::vector<std::string> names);

    // The id of `name` (its first position), or none.
    std::optional<uint32_t> id_of(std::string_view name) const;
    // The name at `id`, or nullptr when `id` is not below size().
    const std::string* name_of(uint32_t id) const;
    // The id of `name`, appending it first when absent (the new id is the previous size).
    uint32_t intern(std::string_view name);

    size_t size() const { return names_.size(); }
    bool empty() const { return names_.empty(); }
    const std::vector<std::string>& names() const { return names_; }

    // A JSON array of the names in id order.
    void serialize(json::Writer& w) const;
    static json::JsonResult<LabelDict> deserialize(json::Reader& r);

    // The name lists element by element; the index follows from them.
    friend bool operator==(const LabelDict& a, const LabelDict& b) { return a.names_ == b.names_; }

private:
    std::vector<std::string> names_;
    std::map<std::string, uint32_t, std::less<>> index_;
};

}  // namespace korvel
