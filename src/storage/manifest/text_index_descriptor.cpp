#include "storage/manifest/text_index_descriptor.h"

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

}  // namespace

KORVEL_JSON_FROM_TABLE(TextIndexDescriptor, kTable)

}  // namespace korvel
