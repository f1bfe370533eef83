// Values written into stored digests and version records of the search store. Every object and
// manifest written so far carries them: changing one makes every stored digest or suppression
// record disagree with its checker, so they never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel::search_delta {

// The payload fingerprint of every Suppress version record; checkers of reconciled versions
// compare against it.
inline constexpr uint64_t kCanonicalSuppressionFingerprint = 0x5355505052455353ull;  // "SUPPRESS"

// Domain label that starts the coverage-rewrite digest of a Nodes rewrite (no length prefix).
inline constexpr std::string_view kCoverageDigestLabel = "korvel/search-lsm/coverage-rewrite/v1";
// Domain label that starts the winner proof of a full-base rewrite.
inline constexpr std::string_view kWinnerProofLabel = "korvel/search-base/winners/v1";
// Domain label that starts the digest of a text segment's postings-region metadata.
inline constexpr std::string_view kPostingsRegionLabel = "korvel/text-v4/postings-region";

// Domain label that starts every vector payload fingerprint (no length prefix).
inline constexpr std::string_view kVectorPayloadFingerprintLabel = "korvel/vector/payload/v01";
// Domain label that starts the content digest image of a vector delta segment (as a string).
inline constexpr std::string_view kVectorV6ContentDigestLabel = "korvel/vg6/content-digest";

static_assert(kCoverageDigestLabel.size() == 37);
static_assert(kVectorPayloadFingerprintLabel.size() == 25);
static_assert(kVectorV6ContentDigestLabel.size() == 25);
static_assert(kWinnerProofLabel.size() == 29);
static_assert(kPostingsRegionLabel.size() == 30);

}  // namespace korvel::search_delta

namespace korvel::search_delta {

// Domain label and tag that start the content digest of a text segment's footer content.
inline constexpr std::string_view kTextV4ContentDigestLabel = "korvel/text-v4/content1";
inline constexpr uint16_t kTextV4ContentDigestTag = 0x5434;  // "4T"
// Domain label hashed before a text payload's encoding (no length prefix).
inline constexpr std::string_view kTextPayloadFingerprintLabel = "korvel/text-v4/payload1";

static_assert(kTextV4ContentDigestLabel.size() == 23);
static_assert(kTextPayloadFingerprintLabel.size() == 23);

}  // namespace korvel::search_delta

namespace korvel::search_delta {

// Domain label that starts the digest of how a flush classified its mutations for one index
// (the before/after digest of a proven-empty delta).
inline constexpr std::string_view kFlushClassifierLabel = "korvel/search-flush/classifier1";
inline constexpr uint16_t kFlushClassifierVersion = 1;

static_assert(kFlushClassifierLabel.size() == 31);

}  // namespace korvel::search_delta
