/*
 * Turns a list of coverage entries into one 64-bit value by feeding an Xxh3Stream field by field
 * in a fixed order. Checks are interleaved with hashing: an entry that breaks a rule ends the call
 * with an Invariant error, and the half-fed stream is dropped with it. Variable-length parts are
 * preceded by their count and each disposition by its own tag byte, so neighbouring fields cannot
 * run into each other.
 */
#include "storage/search_lsm_compact/coverage_digest.h"

#include <algorithm>

#include "core/xxh3_stream.h"
#include "storage/sst/search_delta/search_delta_constants.h"

namespace korvel::search_lsm_compact {

StorageResult<uint64_t> nodes_coverage_rewrite_digest(const std::vector<SearchCoverage>& coverage) {
    // Sorting pointers leaves the caller's list as it is and copies no entry with its range
    // vector.
    std::vector<const SearchCoverage*> order;
    order.reserve(coverage.size());
    for (const auto& c : coverage) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(),
                     [](const SearchCoverage* a, const SearchCoverage* b) { return a->node_sst_id < b->node_sst_id; });
    Xxh3Stream h;
    h.update(search_delta::kCoverageDigestLabel);
    h.update_u64(order.size());
    for (const SearchCoverage* c : order) {
        h.update(std::string_view(reinterpret_cast<const char*>(c->node_sst_id.data()), c->node_sst_id.size()));
        h.update_u64(c->node_sst_max_lsn);
        h.update_u64(c->event_ranges.size());
        for (const auto& r : c->event_ranges) {
            if (r.start >= r.end)
                return err(StorageError::invariant("Nodes rewrite input coverage contains an invalid event range"));
            h.update_u64(r.start);
            h.update_u64(r.end);
        }
        const CoverageDisposition& d = c->disposition;
        using K = CoverageDisposition::Kind;
        switch (d.kind) {
            case K::Segment:
                h.update(std::string_view("\x01", 1));
                break;
            case K::ProvenEmpty: {
                if (d.classifier_version == 0 || d.before_after_digest == 0)
                    return err(StorageError::invariant("Nodes rewrite input has invalid ProvenEmpty coverage"));
                // The version goes in low byte first, by shifts, so the stream does not depend on
                // the host's byte order: version 0x0102 gives the bytes 02 02 01, the first being
                // the tag.
                const char bytes[3] = {'\x02', static_cast<char>(d.classifier_version & 0xff),
                                       static_cast<char>(d.classifier_version >> 8)};
                h.update(std::string_view(bytes, 3));
                h.update_u64(d.before_after_digest);
                break;
            }
            case K::LogicalRewrite:
                if (d.input_coverage_digest == 0)
                    return err(StorageError::invariant("Nodes rewrite input has a zero coverage digest"));
                h.update(std::string_view("\x03", 1));
                h.update_u64(d.input_coverage_digest);
                break;
            case K::Unknown:
            default:
                return err(StorageError::invariant("Nodes rewrite input has unknown coverage disposition"));
        }
    }
    const uint64_t digest = h.digest();
    // Zero is taken to mean "no digest": the LogicalRewrite case above refuses it. A hash that
    // happens to be 0 is therefore returned as 1.
    return digest == 0 ? uint64_t{1} : digest;
}

}  // namespace korvel::search_lsm_compact
