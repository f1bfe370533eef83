// The text DeltaRun: verifies every selected FT4 delta in full, reconciles their version tables,
// re-derives each live winner's document from the basis' Nodes tables and checks it against the
// winner's fingerprint, sums the sources' term document-frequency changes, and streams winners,
// then term statistics, to an FT4 builder on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/search_lsm_compact/vector_delta_run.h"
#include "storage/sst/text/v4/builder.h"
#include "storage/sst/text/v4/segment_reader.h"

namespace korvel::search_lsm_compact {

// A verified source of a text DeltaRun.
struct TextDeltaRunSource {
    SearchSegmentRef segment;
    SstDescriptor descriptor;
    std::shared_ptr<text_v4::TextV4SegmentReader> reader;
    SearchVersionTable table;
};

// Opens the pinned object and reads it whole: footer, version table scrub, document table,
// every posting block against the dictionary and the postings digest, every filter posting.
// Failures are Corrupted at the descriptor's path.
StorageResult<TextDeltaRunSource> verify_ft4_source(const SearchLsmState& state, const SearchSegmentRef& segment,
                                                    const SstDescriptor& descriptor,
                                                    std::shared_ptr<const ByteSource> source);

// The k-way merge of the sources' dictionaries: each term once, ascending, with the sum of its
// signed document-frequency changes (a sum of 0 included).
class TextTermMerge {
public:
    static StorageResult<TextTermMerge> open(std::vector<std::shared_ptr<text_v4::TextV4SegmentReader>> sources);
    // At most `limit` statistics; empty once every dictionary is exhausted.
    StorageResult<std::vector<std::pair<std::string, int64_t>>> next_batch(uint64_t limit);

private:
    struct Cursor {
        std::shared_ptr<const text_v4::DictionaryBlock> block;  // null: exhausted
        uint64_t offset = 0;
        uint64_t block_ordinal = 0;
    };
    struct Key {
        std::string term;
        uint64_t source = 0;
    };
    StorageResult<void> load(size_t source, uint64_t ordinal);
    void push(Key key);
    Key pop();

    std::vector<std::shared_ptr<text_v4::TextV4SegmentReader>> sources_;
    std::vector<Cursor> cursors_;
    std::vector<Key> heap_;
};

// The document a winner must have given its node row, or none for a suppression; Corrupted when
// the node disagrees with the winner. Adds a live document's tokens to `live_tokens`.
StorageResult<std::optional<text_v4::TextV4Payload>> next_text_winner_document(
    const ReconciledVersion& winner, const std::optional<NodeRecord>& row, const TextIndexDescriptor& entry,
    const std::vector<std::string>& filter_properties, uint64_t& live_tokens);

// Winners per reconciliation batch for a memory share: one per 512 KiB, 1 to 512.
uint64_t text_batch_limit(uint64_t share);

StorageResult<PreparedSearchRun> merge_text_delta_run(const compact::SearchCompactionPlan& plan,
                                                      const Manifest& basis, const NamespaceStore& ns,
                                                      const env::Lookup& env = env::process(),
                                                      const DeltaRunBuilderProbe& probe = {});

}  // namespace korvel::search_lsm_compact
