// WriterSession::commit_batch: make the staged batch durable (WAL segment, manifest body, then
// the pointer, each create-only), and only then apply it in memory.
#include "core/saturating.h"
#include "core/write_records.h"
#include "storage/ingest/writer_session.h"

namespace korvel {

StorageResult<std::optional<CommitOutcome>> WriterSession::commit_batch() {
    KORVEL_TRY(committer_.check_usable());
    if (staged_.empty()) return std::optional<CommitOutcome>();

    const uint64_t last_lsn = staged_.last_lsn();
    const uint64_t count = staged_.size();
    // Read before anything is written, while the memtable is still the committed one.
    std::optional<std::vector<NodeDelta>> deltas;
    std::optional<ClaimDelta> claims;
    if (staged_.has_node_writes()) {
        deltas = node_deltas();
        claims = compute_claim_delta(*versions_.generation_state()->property_map(),
                                     *staged_.overlay(), versions_.memtable(),
                                     versions_.label_dict().names());
    }

    auto durable =
        committer_.write(versions_.manifest(), versions_.label_dict(), staged_.encode_records());
    if (!durable.ok()) return err(std::move(durable).error());
    CommitOutcome outcome{durable->seq, last_lsn, count, durable->published.pointer.version};
    // The pointer exists: the batch is durable, and is applied and reported committed. An index
    // that cannot settle is left refusing every later use, which later writes report.
    versions_.apply_commit(staged_, std::move(durable->published), claims, deltas);
    (void)constraints_.committed();
    committer_.after_commit(versions_.memtable(), versions_.manifest().manifest);
    return std::optional<CommitOutcome>(outcome);
}

std::optional<std::vector<NodeDelta>> WriterSession::node_deltas() const {
    auto generation = versions_.generation_state();
    auto cache = generation->count_cache(generation->generation());
    if (!cache || !cache->current() || !staged_.node_labels_known()) return std::nullopt;
    const MemtableView overlay = staged_.overlay();
    const LabelDict& label_dict = versions_.label_dict();
    std::vector<NodeId> ids;
    std::vector<NodeDelta> deltas;
    for (auto it = overlay->begin(); it != overlay->first_edge(); ++it) {
        ids.push_back(it->first.id);
        NodeDelta d;
        if (!it->second.is_tombstone()) {
            d.new_exists = true;
            for (uint32_t l : staged_.node_labels(it->second.lsn)) {
                const std::string* name = label_dict.name_of(l);
                if (name == nullptr) return std::nullopt;  // staged node references unknown label id
                d.labels.insert(*name);
            }
        }
        deltas.push_back(std::move(d));
    }
    // The previous versions, all at once, from the committed state.
    auto previous = unbound_snapshot().batch_lookup_nodes("", ids);
    if (!previous.ok()) return std::nullopt;
    for (size_t i = 0; i < ids.size(); ++i) {
        if ((*previous)[i]) deltas[i].previous = std::move((*previous)[i]->labels);
    }
    return deltas;
}

}  // namespace korvel
