// TextIndexDescriptor: a declared full-text index.
#pragma once

#include <string>
#include <vector>

#include "storage/manifest/manifest_json.h"

namespace korvel {

struct TextIndexDescriptor {
    std::string name;
    std::string label;
    std::vector<std::string> properties;  // indexed text properties, declared order

    void serialize(json::Writer& w) const;
    // All three members are required.
    static json::JsonResult<TextIndexDescriptor> deserialize(json::Reader& r);
    friend bool operator==(const TextIndexDescriptor&, const TextIndexDescriptor&) = default;
};

}  // namespace korvel
