#include "storage/sst/text/v4/sort_buffer.h"
#include "storage/sst/text/v4/errors.h"

#include <algorithm>
#include <cstring>

#include "core/saturating.h"

namespace korvel::text_v4 {

void SortBuffer::push(std::string_view term, const SortFields& f) {
    const size_t chunk = count_ / kChunkSlots;
    if (chunk == chunks_.size()) chunks_.push_back(std::make_unique_for_overwrite<Slot[]>(kChunkSlots));
    Slot& s = chunks_[chunk][count_ % kChunkSlots];
    s.a = f.a;
    s.term = arena_.store(term);
    s.term_len = static_cast<uint32_t>(term.size());
    s.position = f.position;
    s.token_count = f.token_count;
    s.kind = f.kind;
    s.sign = f.sign;
    ++count_;
    term_bytes_ += term.size();
}

void SortBuffer::clear() {
    chunks_.clear();
    arena_.clear();
    count_ = 0;
    term_bytes_ = 0;
}

StorageResult<std::optional<Run>> SortBuffer::spill(const std::string& spool_dir) {
    if (count_ == 0) return std::optional<Run>();
    // Sorted by the first eight term bytes (big-endian, zero-padded) first, so most comparisons
    // settle without reaching the term in the arena. Equal prefixes of two terms that both fit
    // in them mean the shorter term is a prefix of the other (the longer one's extra bytes are
    // zero), so the lengths decide; otherwise the whole records are compared.
    struct Entry {
        uint64_t prefix;
        uint32_t term_len;
        const Slot* slot;
    };
    std::vector<Entry> order;
    order.reserve(count_);
    for (uint64_t i = 0; i < count_; ++i) {
        const Slot* s = &chunks_[i / kChunkSlots][i % kChunkSlots];
        uint64_t prefix = 0;
        for (uint32_t b = 0; b < 8; ++b) {
            prefix = (prefix << 8) | (b < s->term_len ? static_cast<uint8_t>(s->term[b]) : 0);
        }
        order.push_back({prefix, s->term_len, s});
    }
    auto fields = [](const Slot* s) { return SortFields{s->kind, s->sign, s->position, s->token_count, s->a}; };
    auto cmp = [&](const Entry& x, const Entry& y) {
        if (x.prefix != y.prefix) return x.prefix < y.prefix ? std::strong_ordering::less : std::strong_ordering::greater;
        if (x.term_len <= 8 && y.term_len <= 8) {
            if (x.term_len != y.term_len) return x.term_len <=> y.term_len;
            return compare_fields(fields(x.slot), fields(y.slot));
        }
        return compare_records({x.slot->term, x.slot->term_len}, fields(x.slot), {y.slot->term, y.slot->term_len},
                               fields(y.slot));
    };
    std::sort(order.begin(), order.end(), [&](const Entry& x, const Entry& y) { return cmp(x, y) < 0; });
    for (size_t i = 1; i < order.size(); ++i) {
        if (cmp(order[i - 1], order[i]) == 0) {
            return err(StorageError::invariant("text v4 external sort contains duplicate records"));
        }
    }
    RunWriter writer = KORVEL_TRY(RunWriter::create(spool_dir));
    for (const Entry& e : order) KORVEL_TRY(writer.encode_record({e.slot->term, e.slot->term_len}, fields(e.slot)));
    order = {};
    clear();
    return std::optional<Run>(KORVEL_TRY(std::move(writer).write_run()));
}

RunSlots::RunSlots(std::string spool_dir, uint64_t record_limit)
    : merge_([dir = std::move(spool_dir), record_limit](Run a, Run b) {
          return merge_runs(std::move(a), std::move(b), dir, record_limit);
      }) {}

void RunSlots::count_merge(uint64_t length) {
    run_merges_ = saturating_inc(run_merges_);
    run_bytes_ = saturating_add(run_bytes_, length);
}

StorageResult<void> RunSlots::add_spill(Run run) {
    runs_spilled_ = saturating_inc(runs_spilled_);
    run_bytes_ = saturating_add(run_bytes_, run.length);
    for (size_t i = 0;; ++i) {
        if (i == slots_.size()) slots_.emplace_back();
        if (!slots_[i]) {
            slots_[i] = std::move(run);
            return {};
        }
        Run held = std::move(*slots_[i]);
        slots_[i].reset();
        run = KORVEL_TRY(merge_(std::move(held), std::move(run)));
        count_merge(run.length);
    }
}

StorageResult<std::optional<Run>> RunSlots::fold() && {
    std::optional<Run> acc;
    for (std::optional<Run>& slot : slots_) {
        if (!slot) continue;
        if (!acc) {
            acc = std::move(slot);
        } else {
            Run merged = KORVEL_TRY(merge_(std::move(*acc), std::move(*slot)));
            count_merge(merged.length);
            acc = std::move(merged);
        }
        slot.reset();
    }
    return acc;
}

std::vector<bool> RunSlots::occupancy() const {
    std::vector<bool> out;
    for (const auto& s : slots_) out.push_back(s.has_value());
    return out;
}

}  // namespace korvel::text_v4
