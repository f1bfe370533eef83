// WriterSession::commit_batch: read what the batch changes in the counts and the property map,
// make the batch durable (WAL segment, manifest body, then the pointer, each create-only), and
// only then apply it in memory.
#include <algorithm>
#include <chrono>

#include "core/memory_return.h"
#include "core/paced_check.h"
#include "core/query_deadline.h"
#include "core/runtime/free_beside.h"
#include "core/saturating.h"
#include "core/write_records.h"
#include "storage/ingest/writer_session.h"
#include "storage/read/claim_delta.h"

namespace korvel {

namespace {

// What a commit leaves behind, committed or cut: its count and claim deltas, what they carry
// (unused when cut), the writes a later one replaced, and the unique index's undo logs. Freeing
// them takes a while after a large batch, and neither a committed batch nor a cut one waits for
// it: a worker frees them when the guard goes (small ones are freed here), then gives the memory
// back (what it held is not left to the arenas of this thread, where the flush's builders cannot
// reuse it).
struct CommitLeftovers {
    std::optional<std::vector<NodeDelta>> deltas;
    std::optional<ClaimDelta> claims;
    std::optional<GenerationState::Carried> carried;
    std::vector<std::pair<MemKey, MemEntry>> replaced;
    std::shared_ptr<void> index_logs;
};

class ReleasedBeside {
public:
    explicit ReleasedBeside(size_t rows) : rows_(rows) {}
    ~ReleasedBeside() {
        if (rows_ >= kReturnMemoryAboveRows) free_beside(std::make_shared<CommitLeftovers>(std::move(left)));
    }
    ReleasedBeside(const ReleasedBeside&) = delete;
    ReleasedBeside& operator=(const ReleasedBeside&) = delete;
    CommitLeftovers left;

private:
    size_t rows_;
};

}  // namespace

StorageResult<std::optional<CommitOutcome>> WriterSession::commit_batch() {
    KORVEL_TRY(committer_.check_usable());
    if (index_ahead_of_batch_) {
        return err(StorageError::invariant("a cancelled bulk write was not taken back before the commit"));
    }
    limits_.end_batch();
    if (staged_.empty()) {
        generated_ids_.clear();
        return std::optional<CommitOutcome>();
    }

    // The deltas, and what they carry into the next generation, read only the committed state
    // and the staged batch, which the durable writes leave as they are: made first, a cancel
    // stops them with nothing written and the batch staged, and past the commit point only the
    // in-memory apply remains.
    const uint64_t last_lsn = staged_.last_lsn();
    const uint64_t count = staged_.size();
    ReleasedBeside leftovers(count);
    CommitLeftovers& left = leftovers.left;
    if (staged_.has_node_writes()) {
        left.deltas.emplace();
        if (!KORVEL_TRY(node_deltas(*left.deltas))) left.deltas.reset();
        left.claims = KORVEL_TRY(compute_claim_delta(*versions_.generation_state()->property_map(),
                                                     *staged_.overlay(), versions_.memtable(),
                                                     versions_.label_dict().names()));
        left.carried = KORVEL_TRY(versions_.generation_state()->carry(left.claims, left.deltas));
    }
    auto durable = committer_.write(versions_.manifest(), versions_.label_dict(), last_lsn,
                                    [&](uint64_t seq) { return staged_.encode_segment(seq); });
    if (!durable.ok()) return err(std::move(durable).error());
    CommitOutcome outcome{durable->seq, last_lsn, count, durable->published.pointer.version};
    // Past the commit point nothing may stop the batch from being applied.
    const query_deadline::Scope uncancellable(query_deadline::Limits{});
    // The pointer exists: the batch is durable, and is applied and reported committed. An index
    // that cannot settle is left refusing every later use, which later writes report.
    left.replaced = versions_.apply_commit(staged_, std::move(durable->published), std::move(left.carried));
    generated_ids_.clear();
    (void)constraints_.committed(&left.index_logs);
    committer_.after_commit(versions_.memtable(), versions_.manifest().manifest);
    return std::optional<CommitOutcome>(outcome);
}

StorageResult<bool> WriterSession::node_deltas(std::vector<NodeDelta>& deltas) const {
    auto generation = versions_.generation_state();
    auto cache = generation->count_cache(generation->generation());
    if (!cache || !cache->current() || !staged_.node_labels_known()) return false;
    const MemtableView overlay = staged_.overlay();
    const LabelDict& label_dict = versions_.label_dict();
    // Only nodes that may have a committed version are looked up: not those this session
    // generated since the last commit. Both walks ascend by id, so one pass pairs them; an
    // order that did not hold would only cost lookups.
    std::vector<NodeId> ids;
    std::vector<size_t> looked_up;  // the delta of each id in `ids`
    auto generated = generated_ids_.begin();
    // The edges' start is a search of the map: found once, not per node.
    const auto nodes_end = overlay->first_edge();
    PacedCheck pace;
    for (auto it = overlay->begin(); it != nodes_end; ++it) {
        KORVEL_TRY(pace.step());
        const NodeId& id = it->first.id;
        while (generated != generated_ids_.end() && *generated < id) ++generated;
        if (generated == generated_ids_.end() || *generated != id) {
            ids.push_back(id);
            looked_up.push_back(deltas.size());
        }
        NodeDelta d;
        if (!it->second.is_tombstone()) {
            d.new_exists = true;
            for (uint32_t l : staged_.node_labels(it->second.lsn)) {
                const std::string* name = label_dict.name_of(l);
                if (name == nullptr) return false;  // staged node references unknown label id
                d.labels.insert(*name);
            }
        }
        deltas.push_back(std::move(d));
    }
    // The previous versions from the committed state, in batched lookups of one snapshot. A
    // bounded number at a time: a whole large batch's records held at once would be the
    // commit's largest allocation, though only their labels are kept. The lookups check for a
    // cancel as they decode, and each batch of ids starts with a check. What a lookup costs
    // varies (memtable, cached or decoded pages), so the batches are sized by how long the last
    // one took, keeping the stretch between checks near 10 ms.
    constexpr size_t kMinLookupIds = 256;
    constexpr size_t kMaxLookupIds = 65536;
    size_t lookup_ids = 1024;
    const Snapshot committed = unbound_snapshot();
    for (size_t start = 0, end = 0; start < ids.size(); start = end) {
        KORVEL_TRY(query_deadline::check());
        end = std::min(ids.size(), start + lookup_ids);
        const auto began = query_deadline::Clock::now();
        const std::vector<NodeId> part(ids.begin() + static_cast<ptrdiff_t>(start),
                                       ids.begin() + static_cast<ptrdiff_t>(end));
        auto previous = committed.batch_lookup_nodes("", part);
        if (!previous.ok()) {
            // The call's own cancel is reported; a failed read only keeps the counts from
            // being carried.
            if (stops_the_call(previous.error())) return err(std::move(previous).error());
            return false;
        }
        for (size_t i = start; i < end; ++i) {
            if ((*previous)[i - start]) {
                deltas[looked_up[i]].previous = std::move((*previous)[i - start]->labels);
            }
        }
        // Without the clock (tests that count the commit's checks) every run has the same batches.
        if (!PacedCheck::clock_checks_on()) continue;
        const auto took = query_deadline::Clock::now() - began;
        if (took < std::chrono::milliseconds(5)) {
            lookup_ids = std::min(kMaxLookupIds, lookup_ids * 2);
        } else if (took > std::chrono::milliseconds(20)) {
            lookup_ids = std::max(kMinLookupIds, lookup_ids / 2);
        }
    }
    return true;
}

}  // namespace korvel
