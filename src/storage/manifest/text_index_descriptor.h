// TextIndexDescriptor: a declared full-text index.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/manifest/manifest_json.h"

namespace korvel {

struct TextIndexDescriptor {
    std::string name;
    std::string label;
    std::vector<std::string> properties;  // indexed text properties, declared order

    // Serves exactly `label` and the set of `properties` (any order, repeats allowed); needs
    // properties held sorted and distinct, as sorted_unique_names makes them.
    bool matches(std::string_view label, std::span<const std::string> properties) const;

    void serialize(json::Writer& w) const;
    // All three members are required.
    static json::JsonResult<TextIndexDescriptor> deserialize(json::Reader& r);
    friend bool operator==(const TextIndexDescriptor&, const TextIndexDescriptor&) = default;
};

// The descriptor with its properties sorted by bytes and distinct.
TextIndexDescriptor sorted_unique_names(std::string name, std::string label, std::vector<std::string> properties);

}  // namespace korvel
