// WriterSession::commit_batch: read what the batch changes in the counts and the property map,
// make the batch durable (WAL segment, manifest body, then the pointer, each create-only), and
// only then apply it in memory.
#include <algorithm>
#include <chrono>

#include "core/memory_return.h"
#include "core/paced_check.h"
#include "core/query_deadline.h"
#include "core/runtime/runtime.h"
#include "core/saturating.h"
#include "core/write_records.h"
#include "storage/ingest/writer_session.h"
#include "storage/read/claim_delta.h"

namespace korvel {

namespace {

// Frees the deltas of a committed batch and, after a large one, gives the memory back: the
// memory it held is not left to the arenas of this thread, where the flush's builders cannot
// reuse it. Both take a while after a large batch and the batch is already committed, so a
// worker of the caller's runtime does them where there is one, not the caller; a task the
// runtime drops at shutdown still frees the deltas.
void release_after_commit(std::optional<std::vector<NodeDelta>> deltas,
                          std::optional<ClaimDelta> claims, size_t rows) {
    Runtime* runtime = Runtime::current();
    if (rows < kReturnMemoryAboveRows || runtime == nullptr) {
        deltas.reset();
        claims.reset();
        return_free_memory_after(rows);
        return;
    }
    auto held = std::make_shared<std::pair<std::optional<std::vector<NodeDelta>>, std::optional<ClaimDelta>>>(
        std::move(deltas), std::move(claims));
    runtime->spawn([held = std::move(held)](const CancelToken&) mutable {
        held.reset();
        return_free_memory();
    });
}

}  // namespace

StorageResult<std::optional<CommitOutcome>> WriterSession::commit_batch() {
    KORVEL_TRY(committer_.check_usable());
    limits_.end_batch();
    if (staged_.empty()) {
        generated_ids_.clear();
        return std::optional<CommitOutcome>();
    }

    // The deltas read only the committed state and the staged batch, which the durable writes
    // leave as they are: read first, a cancel stops them with nothing written and the batch
    // staged, and past the commit point only the in-memory apply remains.
    std::optional<std::vector<NodeDelta>> deltas;
    std::optional<ClaimDelta> claims;
    if (staged_.has_node_writes()) {
        deltas = KORVEL_TRY(node_deltas());
        claims = KORVEL_TRY(compute_claim_delta(*versions_.generation_state()->property_map(),
                                                *staged_.overlay(), versions_.memtable(),
                                                versions_.label_dict().names()));
    }
    const uint64_t last_lsn = staged_.last_lsn();
    const uint64_t count = staged_.size();
    auto durable = committer_.write(versions_.manifest(), versions_.label_dict(), last_lsn,
                                    [&](uint64_t seq) { return staged_.encode_segment(seq); });
    if (!durable.ok()) return err(std::move(durable).error());
    CommitOutcome outcome{durable->seq, last_lsn, count, durable->published.pointer.version};
    // Past the commit point nothing may stop the batch from being applied.
    const query_deadline::Scope uncancellable(query_deadline::Limits{});
    // The pointer exists: the batch is durable, and is applied and reported committed. An index
    // that cannot settle is left refusing every later use, which later writes report.
    versions_.apply_commit(staged_, std::move(durable->published), claims, deltas);
    generated_ids_.clear();
    (void)constraints_.committed();
    committer_.after_commit(versions_.memtable(), versions_.manifest().manifest);
    release_after_commit(std::move(deltas), std::move(claims), count);
    return std::optional<CommitOutcome>(outcome);
}

namespace {

// Whether `e` is the call's own cancellation or deadline, which the commit reports, rather than
// a read that only keeps the counts from being carried.
bool stops_the_call(const StorageError& e) {
    return e.is<storage_error::Cancelled>() || e.is<storage_error::Timeout>();
}

}  // namespace

StorageResult<std::optional<std::vector<NodeDelta>>> WriterSession::node_deltas() const {
    using Deltas = std::optional<std::vector<NodeDelta>>;
    auto generation = versions_.generation_state();
    auto cache = generation->count_cache(generation->generation());
    if (!cache || !cache->current() || !staged_.node_labels_known()) return Deltas();
    const MemtableView overlay = staged_.overlay();
    const LabelDict& label_dict = versions_.label_dict();
    // Only nodes that may have a committed version are looked up: not those this session
    // generated since the last commit. Both walks ascend by id, so one pass pairs them; an
    // order that did not hold would only cost lookups.
    std::vector<NodeId> ids;
    std::vector<size_t> looked_up;  // the delta of each id in `ids`
    std::vector<NodeDelta> deltas;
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
                if (name == nullptr) return Deltas();  // staged node references unknown label id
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
            if (stops_the_call(previous.error())) return err(std::move(previous).error());
            return Deltas();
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
    return Deltas(std::move(deltas));
}

}  // namespace korvel
