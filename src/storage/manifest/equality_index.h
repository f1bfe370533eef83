// Which declared properties the flush keeps an equality side-car for: an index on a property of
// one of these types compares keys of its values.
#pragma once

#include "storage/manifest/data_type.h"

namespace korvel {

inline bool has_equality_index(const DataType& t) {
    return t.kind == DataType::Kind::Bool || t.kind == DataType::Kind::Utf8 || t.kind == DataType::Kind::LargeUtf8;
}

}  // namespace korvel
