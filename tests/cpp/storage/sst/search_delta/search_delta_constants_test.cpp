/*
 * Pins the suppression fingerprint and the digest labels to literal values, along with each
 * label's length and its restriction to ASCII, so that an edit to a constant fails here first.
 */
#include "storage/sst/search_delta/search_delta_constants.h"

#include <gtest/gtest.h>

namespace korvel::search_delta {
namespace {

// Stored digests and suppression records depend on these exact values: a change here breaks
// every object and manifest already written.
TEST(SearchDeltaConstants, ValuesAreFixedForGood) {
    EXPECT_EQ(kCanonicalSuppressionFingerprint, 0x5355505052455353ull);
    EXPECT_EQ(kCoverageDigestLabel, "korvel/search-lsm/coverage-rewrite/v1");
    EXPECT_EQ(kWinnerProofLabel, "korvel/search-base/winners/v1");
    EXPECT_EQ(kPostingsRegionLabel, "korvel/text-v4/postings-region");
    EXPECT_EQ(kVectorPayloadFingerprintLabel, "korvel/vector/payload/v01");
    EXPECT_EQ(kVectorV6ContentDigestLabel, "korvel/vg6/content-digest");
    EXPECT_EQ(kCoverageDigestLabel.size(), 37u);
    EXPECT_EQ(kWinnerProofLabel.size(), 29u);
    EXPECT_EQ(kPostingsRegionLabel.size(), 30u);
    EXPECT_EQ(kVectorPayloadFingerprintLabel.size(), 25u);
    EXPECT_EQ(kVectorV6ContentDigestLabel.size(), 25u);
    for (std::string_view label : {kCoverageDigestLabel, kWinnerProofLabel, kPostingsRegionLabel,
                                   kVectorPayloadFingerprintLabel, kVectorV6ContentDigestLabel})
        for (char c : label) EXPECT_LT(static_cast<unsigned char>(c), 0x80u) << label;
}

}  // namespace
}  // namespace korvel::search_delta
