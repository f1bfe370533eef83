/*
 * Gives a full-text index descriptor its JSON form and decides whether an index covers a requested
 * label and property set. Both sorted_unique_names and matches pass names through sort_unique, so
 * two lists naming the same set compare equal as vectors.
 */
#include "storage/manifest/text_index_descriptor.h"

#include <algorithm>

#include "storage/manifest/field_table.h"

namespace korvel {
namespace {

namespace mj = manifest_json;
namespace c = mj::codec;
using mj::member;
using D = TextIndexDescriptor;

constexpr auto kTable = mj::table<D>("struct TextIndexDescriptor",
                                     member<c::Str>("name", &D::name),
                                     member<c::Str>("label", &D::label),
                                     member<c::StrList>("properties", &D::properties));

// Sorting must come first, since std::unique drops only neighbouring repeats: b, a, b becomes a,
// b, b and then a, b.
void sort_unique(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

bool TextIndexDescriptor::matches(std::string_view want_label, std::span<const std::string> want) const {
    if (label != want_label) return false;
    std::vector<std::string> names(want.begin(), want.end());
    sort_unique(names);
    return names == properties;
}

TextIndexDescriptor sorted_unique_names(std::string name, std::string label, std::vector<std::string> properties) {
    sort_unique(properties);
    return {std::move(name), std::move(label), std::move(properties)};
}

KORVEL_JSON_FROM_TABLE(TextIndexDescriptor, kTable)

}  // namespace korvel
