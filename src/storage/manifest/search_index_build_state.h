// SearchIndexBuildState: one recorded build of a search index: which index (table kind and
// name), the catalog signature it was built against and the highest node LSN it covered.
#pragma once

#include <cstdint>
#include <string>

#include "storage/manifest/manifest_json.h"
#include "storage/manifest/sst_kind.h"

namespace korvel {

struct SearchIndexBuildState {
    SstKind kind = SstKind::VectorGraph;  // VectorGraph or TextIndex for search indexes
    std::string name;
    std::string catalog_signature;  // opaque here
    uint64_t max_node_lsn = 0;

    void serialize(json::Writer& w) const;
    // All four members required; the array form needs all four values.
    static json::JsonResult<SearchIndexBuildState> deserialize(json::Reader& r);
    friend bool operator==(const SearchIndexBuildState&, const SearchIndexBuildState&) = default;
};

}  // namespace korvel
