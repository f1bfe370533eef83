#include "storage/search_read/legacy_text_search.h"

namespace korvel::search_lsm_read {

StorageResult<std::optional<std::vector<text::SearchHit>>> legacy_text_search(
    std::optional<uint64_t>, const Snapshot&, std::string_view, std::string_view, const text::Bm25QueryTerms&,
    const SearchWorkspacePool&, const env::Lookup&) {
    // Until the index objects are read here, every search takes the exact scan.
    return std::optional<std::vector<text::SearchHit>>{};
}

}  // namespace korvel::search_lsm_read
