/*
 * Runs a single-pass state machine over strictly ordered records: take() checks the order and
 * routes filter members to take_filter() and the rest to take_term(). Filter records must all come
 * before the first term record, since the first term closes the last filter value for good.
 * Occurrences grow into a posting, postings into a block, and blocks wait in a pending queue until
 * drain() compresses them, appends them to the output and lets the term entries queued behind them
 * reach the term spool. A change of key closes what came before, so finish() must run to close the
 * last value and term and empty the queue. Errors leave the state half advanced, so an assembler
 * that has returned one is not meant to take more records.
 */
#include "storage/sst/text/v4/postings_assembler.h"
#include "storage/sst/text/v4/errors.h"

#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <mutex>
#include <variant>

#include "core/hash.h"
#include "core/runtime/side_work.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/saturating.h"
#include "core/xxh3_stream.h"
#include "storage/sst/search_delta/filter_posting.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/search_delta/search_delta_constants.h"
#include "storage/sst/text/v4/block_writer.h"
#include "storage/sst/text/v4/filter_sort_key.h"

namespace korvel::text_v4 {
namespace {

// Posting blocks compressed at once by a drain: the caller and up to three workers.
constexpr size_t kCompressionWidth = 4;
// Posting blocks a compression stripe takes between two cancellation checks (a few hundred
// KiB of postings at most).
constexpr size_t kBlocksPerCheck = 32;

// What an open posting's position list counts: room for 4, doubling when full.
uint64_t position_room(uint64_t tf) { return tf <= 4 ? 4 : std::bit_ceil(tf); }

// Estimated memory for one directory entry: a flat 88 bytes plus the property name, plus the
// payload for string and byte values. A 5-byte property with a 7-byte string value costs 100. The
// same estimate is used for the budget check and for the total reported by finish().
uint64_t filter_resident_cost(const FilterPostingRef& r) {
    uint64_t cost = saturating_add(88, r.property.size());
    if (r.value.kind == FilterValue::Kind::Str || r.value.kind == FilterValue::Kind::Bytes) {
        cost = saturating_add(cost, r.value.bytes.size());
    }
    return cost;
}

}  // namespace

struct PostingsAssembler::State {
    State(paged_index::ScratchFile term, paged_index::ScratchFile filter)
        : term_spool(std::move(term)), filter_spool(std::move(filter)) {}
    // Borrowed, not owned: the caller's file must outlive the assembler, because drain() and
    // finish() write to it and read its length.
    paged_index::ScratchFile* output = nullptr;
    paged_index::ScratchFile term_spool, filter_spool;
    AssemblerLimits limits;
    uint64_t postings_start = 0;
    Xxh3Stream digest;
    // Counted here as bytes are appended, then compared with the spools' lengths on disk in
    // finish().
    uint64_t term_spool_bytes = 0, term_count = 0, filter_spool_bytes = 0;

    bool has_previous = false;
    std::string previous_term;
    SortFields previous_fields;

    // Filter value state.
    std::optional<std::string> filter_key;
    std::optional<std::string> filter_property;
    std::optional<FilterValue> filter_value;
    // Absent means no value is open. Sparse means acc_bytes holds varints, the first ordinal
    // followed by gaps. Dense means it holds a bitmap with one bit per ordinal. A value starts
    // Sparse and may turn Dense once, but does not turn back.
    enum class Acc { Absent, Sparse, Dense } acc = Acc::Absent;
    std::string acc_bytes;
    uint64_t cardinality = 0;
    // Last ordinal taken for the open value: the base for the next gap, and the lower bound the
    // next ordinal must exceed.
    std::optional<uint64_t> previous_ordinal;
    std::vector<FilterPostingRef> directory;
    uint64_t directory_resident = 0;
    // Set by the first term record and not cleared again; from then on a filter record is an
    // error.
    bool terms_started = false;

    // Term state.
    std::optional<std::string> term;
    // Signed, because derived df is a sum of signed events and can fall below zero.
    int64_t df = 0;
    bool explicit_df = false;
    bool posting_open = false;
    Posting posting;
    std::vector<Posting> block;
    // Estimated memory of the postings in block, with room for growth of their position lists. It
    // is not the encoded size, which flush_posting_block() works out separately.
    uint64_t block_logical = 0;
    // One entry per flushed block of the open term, without the block reference. finish_term()
    // needs only their posting counts; the copies that carry references collect in resolved.
    std::vector<TextV4PostingBlockMeta> metas;
    uint64_t metas_resident = 0;
    std::string raw;  // reused for every posting block

    // Blocks waiting for compression and the directory entries of terms whose blocks are among
    // them, in output order: a drain compresses the blocks side by side, then appends them,
    // digests their metadata and spools the entries exactly as one block at a time would.
    struct PendingBlock {
        std::string raw;
        TextV4PostingBlockMeta meta;  // all but the block reference
        std::optional<StorageResult<CompressedBlock>> compressed;
    };
    struct PendingTerm {
        TextV4TermDirectoryEntry entry;  // its blocks are the resolved ones before it
    };
    // The order of items matters: a term's entry stands behind its own blocks and ahead of the
    // next term's, which is how drain() knows which blocks belong to which entry.
    std::vector<std::variant<PendingBlock, PendingTerm>> pending;
    uint64_t pending_bytes = 0, largest_pending = 0;
    std::vector<TextV4PostingBlockMeta> resolved;  // the open term's blocks already appended

    uint64_t block_count = 0, largest_raw_block = 0, largest_filter_acc = 0;

    StorageResult<void> take(const SortRecordView& r);
    StorageResult<void> take_filter(const SortRecordView& r);
    StorageResult<void> take_term(const SortRecordView& r);
    StorageResult<void> finish_filter_value();
    StorageResult<void> finish_term();
    StorageResult<void> close_posting();
    StorageResult<void> flush_posting_block();
    StorageResult<void> drain();
    StorageResult<void> spool_term(TextV4TermDirectoryEntry& entry);
    StorageResult<void> to_dense(uint64_t o);
};

StorageResult<PostingsAssembler> PostingsAssembler::create(paged_index::ScratchFile& output,
                                                           paged_index::ScratchFile term_spool,
                                                           paged_index::ScratchFile filter_spool,
                                                           const AssemblerLimits& limits) {
    auto s = std::make_unique<State>(std::move(term_spool), std::move(filter_spool));
    s->output = &output;
    s->limits = limits;
    // The output may already hold other data, so the region's start is taken from its current
    // length.
    s->postings_start = output.length();
    // The label goes into the digest ahead of any block metadata, so even a region without blocks
    // has a digest made from some input.
    s->digest.update(search_delta::kPostingsRegionLabel);
    return PostingsAssembler(std::move(s));
}

PostingsAssembler::PostingsAssembler(std::unique_ptr<State> s) : s_(std::move(s)) {}
PostingsAssembler::PostingsAssembler(PostingsAssembler&&) noexcept = default;
PostingsAssembler& PostingsAssembler::operator=(PostingsAssembler&&) noexcept = default;
// The destructor and moves are defaulted here and not in the header, because unique_ptr needs the
// complete State type to destroy it.
PostingsAssembler::~PostingsAssembler() = default;

StorageResult<void> PostingsAssembler::consume(Run run, uint64_t record_limit) {
    std::vector<Run> runs;
    runs.push_back(std::move(run));
    return consume(std::move(runs), record_limit);
}

StorageResult<void> PostingsAssembler::consume(std::vector<Run> runs, uint64_t record_limit) {
    {
        RunMerge merge = KORVEL_TRY(RunMerge::open(std::move(runs), record_limit));
        while (auto r = KORVEL_TRY(merge.next())) KORVEL_TRY(s_->take(*r));
    }
    // Removing the (large) final runs takes a while: checked once they are gone.
    return query_deadline::check();
}

StorageResult<void> PostingsAssembler::take(const SortRecord& record) {
    return s_->take(SortRecordView{record.term, record.fields});
}

StorageResult<void> PostingsAssembler::State::take(const SortRecordView& r) {
    // An equal record is refused as well as a smaller one, so duplicates cannot reach the
    // accumulators.
    if (has_previous && compare_records(previous_term, previous_fields, r.term, r.fields) >= 0) {
        return err(invariant("final text v4 run is not strictly sorted"));
    }
    if (r.fields.kind == SortKind::FilterMember) {
        KORVEL_TRY(take_filter(r));
    } else {
        KORVEL_TRY(take_term(r));
    }
    has_previous = true;
    // The term is copied because r only holds a view of it, and the comparison for the next record
    // needs it after that view may be gone.
    previous_term.assign(r.term);
    previous_fields = r.fields;
    return {};
}

StorageResult<void> PostingsAssembler::State::take_filter(const SortRecordView& r) {
    const std::string_view key = r.term;
    // Both conditions guard the same layout: filter keys form one stretch at the front of the
    // stream, and no filter record may follow a term.
    if (terms_started || !in_filter_keyspace(key)) {
        return err(invariant("text v4 filter record appears outside the filter keyspace"));
    }
    if (filter_key && *filter_key == key) {
        if (acc == Acc::Absent) return err(invariant("text v4 filter accumulator is absent"));
    } else {
        // The previous value must be spooled before the fields below are overwritten, since they
        // and acc_bytes hold its only copy.
        KORVEL_TRY(finish_filter_value());
        DecodedFilterKey decoded = KORVEL_TRY(decode_filter_sort_key(key));
        filter_key = std::string(key);
        filter_property = std::move(decoded.property);
        filter_value = std::move(decoded.value);
        acc = Acc::Sparse;
        acc_bytes.clear();
        cardinality = 0;
        previous_ordinal.reset();
    }
    const uint64_t o = r.fields.a;
    // Ordinals must lie in [0, doc_count) and rise strictly, which keeps each gap after the first
    // at 1 or more. With doc_count 100, ordinal 100 is already out of range.
    if (o >= limits.doc_count || (previous_ordinal && *previous_ordinal >= o)) {
        return err(invariant("text v4 filter ordinals are not strictly increasing"));
    }
    if (acc == Acc::Sparse) {
        const size_t before = acc_bytes.size();
        // The first ordinal is stored as it is and later ones as the distance from the one before:
        // ordinals 3, 10 and 11 are stored as 3, 7 and 1.
        search_delta::append_varint(acc_bytes, previous_ordinal ? o - *previous_ordinal : o);
        const uint64_t dense = search_delta::dense_bitmap_bytes(limits.doc_count);
        // Sparse form is kept only while it is strictly smaller than the bitmap and fits the
        // workspace. If the bitmap takes 10 bytes, the append that brings the gaps to 10 bytes
        // triggers the switch.
        if (acc_bytes.size() >= dense || acc_bytes.size() > limits.block_workspace) {
            // Takes back the gap just appended. to_dense() replays exactly cardinality gaps and
            // refuses leftover bytes, and cardinality does not count o yet; o is passed on its own
            // instead.
            acc_bytes.resize(before);
            if (dense > limits.block_workspace) {
                return err(precondition("one text v4 filter posting exceeds the " +
                                        std::to_string(limits.block_workspace) + "-byte block workspace"));
            }
            KORVEL_TRY(to_dense(o));
        }
    } else {
        if (o / 8 >= acc_bytes.size()) return err(invariant("text v4 filter ordinal leaves bitmap"));
        // Bits are numbered from the lowest in each byte: ordinal 10 sets bit 2 of byte 1, which
        // adds the value 4.
        acc_bytes[o / 8] = static_cast<char>(acc_bytes[o / 8] | (1 << (o % 8)));
    }
    if (cardinality == UINT64_MAX) return err(invariant("text v4 filter cardinality overflows"));
    ++cardinality;
    previous_ordinal = o;
    // A sparse accumulator is measured by capacity, since the string may have reserved more than
    // it uses; a bitmap is measured by its size.
    largest_filter_acc = std::max<uint64_t>(largest_filter_acc, acc == Acc::Dense ? acc_bytes.size() : acc_bytes.capacity());
    return {};
}

// Replays the sparse gaps into a bitmap, then sets `o`.
StorageResult<void> PostingsAssembler::State::to_dense(uint64_t o) {
    const uint64_t n = limits.doc_count;
    std::string bitmap(search_delta::dense_bitmap_bytes(n), '\0');
    size_t pos = 0;
    uint64_t ordinal = 0;
    // cardinality is the number of gaps stored so far, because take_filter() raises it only after
    // this conversion returns.
    for (uint64_t i = 0; i < cardinality; ++i) {
        const uint64_t v = KORVEL_TRY(decode_sparse_varint(acc_bytes, pos));
        if (i == 0) {
            ordinal = v;
        } else {
            // Only the first varint may be zero, as ordinal 0 is valid; a later zero would repeat
            // the ordinal before it.
            if (v == 0) return err(invariant("text v4 sparse filter ordinals are duplicated"));
            if (v > UINT64_MAX - ordinal) return err(invariant("text v4 filter ordinal overflows"));
            ordinal += v;
        }
        if (ordinal >= n) return err(invariant("text v4 filter ordinal leaves document table"));
        if (ordinal / 8 >= bitmap.size()) return err(invariant("text v4 filter ordinal leaves bitmap"));
        bitmap[ordinal / 8] = static_cast<char>(bitmap[ordinal / 8] | (1 << (ordinal % 8)));
    }
    if (pos != acc_bytes.size()) return err(invariant("text v4 sparse filter accumulator has trailing bytes"));
    if (o / 8 >= bitmap.size()) return err(invariant("text v4 filter ordinal leaves bitmap"));
    bitmap[o / 8] = static_cast<char>(bitmap[o / 8] | (1 << (o % 8)));
    // The gaps are replaced only once the whole replay has succeeded, so acc and acc_bytes change
    // form together.
    acc_bytes = std::move(bitmap);
    acc = Acc::Dense;
    return {};
}

// Writes the open filter value to the spool and adds its directory entry. With no value open it
// does nothing, which lets take_term() call it for each term record and finish() call it for a
// stream without filters.
StorageResult<void> PostingsAssembler::State::finish_filter_value() {
    const Acc was = acc;
    acc = Acc::Absent;
    if (was == Acc::Absent) {
        if (filter_key || filter_property || filter_value) {
            return err(invariant("text v4 filter assembler state is incomplete"));
        }
        return {};
    }
    if (!filter_property) return err(invariant("text v4 filter property is absent"));
    if (!filter_value) return err(invariant("text v4 filter value is absent"));
    FilterPostingRef ref;
    ref.property = std::move(*filter_property);
    ref.value = std::move(*filter_value);
    // The moved-from optionals still count as set, so they are reset explicitly; the Absent branch
    // above and the final check in finish() both rely on them being empty.
    filter_property.reset();
    filter_value.reset();
    filter_key.reset();
    if (cardinality == 0 || acc_bytes.empty()) return err(invariant("text v4 filter posting is empty"));
    if (acc_bytes.size() > limits.block_workspace) {
        return err(precondition("one text v4 filter posting exceeds its block workspace"));
    }
    // The directory entry stores the length in 32 bits, so this check has to come before the cast
    // below.
    if (acc_bytes.size() > UINT32_MAX) return err(precondition("text v4 filter posting exceeds u32"));
    ref.offset = filter_spool_bytes;
    if (acc_bytes.size() > UINT64_MAX - filter_spool_bytes) {
        return err(invariant("text v4 filter spool length overflows"));
    }
    KORVEL_TRY(filter_spool.append(acc_bytes));
    filter_spool_bytes += acc_bytes.size();
    ref.length = static_cast<uint32_t>(acc_bytes.size());
    ref.crc32 = crc32(acc_bytes);
    ref.cardinality = cardinality;
    ref.dense = was == Acc::Dense;
    // The charge covers each value seen so far, including values of properties that finish() later
    // drops for exceeding the cap. A property with very many values can therefore hit this budget
    // before the cap is applied.
    directory_resident = saturating_add(directory_resident, filter_resident_cost(ref));
    if (directory_resident > limits.resident_budget) {
        return err(precondition("text v4 filter directory exceeds configured resident budget"));
    }
    directory.push_back(std::move(ref));
    acc_bytes.clear();
    return {};
}

StorageResult<void> PostingsAssembler::State::take_term(const SortRecordView& r) {
    if (in_filter_keyspace(r.term)) return err(invariant("text v4 term collides with the reserved filter keyspace"));
    // The first term record closes the last filter value; for later ones this is a no-op.
    KORVEL_TRY(finish_filter_value());
    terms_started = true;
    // A new term closes the old one first, so its df, blocks and entry are settled before any
    // event of the new term is counted.
    if (!term || *term != r.term) {
        KORVEL_TRY(finish_term());
        term = std::string(r.term);
    }
    switch (r.fields.kind) {
        case SortKind::DerivedDf:
            if (limits.reconciled) return err(invariant("text v4 reconciled run contains derived df events"));
            // df events must precede all occurrences of their term. posting_open stays set between
            // occurrence records, so it shows that one has already been taken.
            if (posting_open) return err(invariant("text v4 df event appeared after term occurrences"));
            // Each event adds its sign to the running sum: two events of +1 and one of -1 leave df
            // at 1.
            if (__builtin_add_overflow(df, static_cast<int64_t>(r.fields.sign), &df)) {
                return err(invariant("text v4 delta_df overflows"));
            }
            return {};
        case SortKind::ExplicitDf:
            if (!limits.reconciled) return err(invariant("text v4 derived run contains explicit reconciled df"));
            // A reconciled term carries exactly one df: a second one is refused here, and a
            // missing one in finish_term().
            if (posting_open || explicit_df) {
                return err(invariant("text v4 reconciled term has duplicate or late explicit df"));
            }
            df = static_cast<int64_t>(r.fields.a);
            explicit_df = true;
            return {};
        case SortKind::Occurrence: {
            const uint64_t d = r.fields.a;
            const uint32_t p = r.fields.position, c = r.fields.token_count;
            // Occurrences of one document arrive together, so a different ordinal means the open
            // posting is complete.
            if (posting_open && posting.ordinal != d) KORVEL_TRY(close_posting());
            if (!posting_open) {
                posting_open = true;
                posting.ordinal = d;
                posting.token_count = c;
                posting.positions.clear();
            } else if (posting.token_count != c) {
                // Each occurrence repeats its document's token count, and all of them must agree
                // because the posting stores it once.
                return err(invariant("text v4 occurrence document metadata is inconsistent"));
            }
            if (!posting.positions.empty() && posting.positions.back() >= p) {
                return err(invariant("text v4 occurrence positions are not increasing"));
            }
            // Equals 40 + 4 * (positions + 1), the cost with this position included. With a
            // workspace of 60 bytes, the fifth position gives 44 + 16 = 60 and fits, while the
            // sixth gives 64 and fails.
            if (44 + 4 * static_cast<uint64_t>(posting.positions.size()) > limits.block_workspace) {
                return err(precondition("one text v4 posting exceeds the " + std::to_string(limits.block_workspace) +
                                        "-byte block workspace"));
            }
            posting.positions.push_back(p);
            return {};
        }
        // take() sends filter members to take_filter(), so this case is not expected here and
        // falls through to the error below.
        case SortKind::FilterMember:
            break;
    }
    return err(invariant("text v4 filter record appears outside the filter keyspace"));
}

StorageResult<void> PostingsAssembler::State::close_posting() {
    if (!posting_open) return {};
    posting_open = false;
    if (posting.positions.empty()) return err(invariant("text v4 posting has no positions"));
    // Counts the room of the position list, not its length: 5 positions have room for 8, so the
    // posting costs 40 + 32 = 72.
    const uint64_t cost = saturating_add(40, saturating_mul(4, position_room(posting.positions.size())));
    // The block is flushed before the new posting goes in, so the posting that would break a limit
    // opens the next block. An empty block takes any posting, since there is nothing to flush.
    if (!block.empty() && (block.size() >= limits.posting_block_cardinality ||
                           saturating_add(block_logical, cost) > limits.block_workspace)) {
        KORVEL_TRY(flush_posting_block());
    }
    block.push_back(std::move(posting));
    // Gives the moved-from posting a known empty state; finish() checks that its positions are
    // empty.
    posting = Posting{};
    block_logical = saturating_add(block_logical, cost);
    return {};
}

// Validates the block, encodes it and queues it for compression. The metadata is queued without a
// block reference, since the place in the output is known only when drain() appends the block.
StorageResult<void> PostingsAssembler::State::flush_posting_block() {
    if (block.empty()) return {};
    uint64_t sum_tf = 0;
    for (size_t i = 0; i < block.size(); ++i) {
        const Posting& p = block[i];
        // Ordinals rise strictly, positions rise strictly, and the last position lies below the
        // token count. A document of 5 tokens can thus have positions 0 to 4 at most.
        bool ok = !p.positions.empty() && (i == 0 || block[i - 1].ordinal < p.ordinal) &&
                  p.token_count >= p.positions.size() && p.positions.back() < p.token_count;
        for (size_t j = 1; ok && j < p.positions.size(); ++j) ok = p.positions[j - 1] < p.positions[j];
        if (!ok) return err(invariant("text v4 posting block input is inconsistent"));
        if (__builtin_add_overflow(sum_tf, p.positions.size(), &sum_tf)) {
            return err(invariant("text v4 posting positions overflow"));
        }
    }
    uint64_t raw_size = 0;
    // Raw layout: a 4-byte posting count, then 16 bytes per posting (ordinal, token count, number
    // of positions) and 4 per position. Two postings with 3 and 1 positions take 4 + 32 + 16 = 52
    // bytes. The sum is checked for overflow before it is used to reserve memory.
    if (__builtin_mul_overflow(uint64_t{16}, uint64_t{block.size()}, &raw_size) ||
        __builtin_add_overflow(raw_size, uint64_t{4}, &raw_size) || sum_tf > (UINT64_MAX - raw_size) / 4) {
        return err(invariant("text v4 posting block size overflows"));
    }
    raw_size += 4 * sum_tf;
    if (raw_size > kMaxRawBlock) return err(invariant("text v4 posting block exceeds raw limit"));
    raw.clear();
    raw.reserve(raw_size);
    le::append_u32(raw, static_cast<uint32_t>(block.size()));
    TextV4PostingBlockMeta meta;
    meta.first_ordinal = block.front().ordinal;
    meta.last_ordinal = block.back().ordinal;
    // Starts at the largest value so that the first posting sets the minimum.
    meta.min_len = UINT32_MAX;
    for (const Posting& p : block) {
        if (p.positions.size() > UINT32_MAX) return err(invariant("text v4 term frequency exceeds u32"));
        le::append_u64(raw, p.ordinal);
        le::append_u32(raw, p.token_count);
        le::append_u32(raw, static_cast<uint32_t>(p.positions.size()));
        for (uint32_t pos : p.positions) le::append_u32(raw, pos);
        meta.max_tf = std::max(meta.max_tf, static_cast<uint32_t>(p.positions.size()));
        meta.min_len = std::min(meta.min_len, p.token_count);
    }
    if (raw.size() > limits.block_workspace) {
        return err(precondition("text v4 encoded posting block exceeds its workspace budget"));
    }
    largest_raw_block = std::max<uint64_t>(largest_raw_block, raw.size());
    if (block.size() > UINT32_MAX) return err(invariant("text v4 posting block count exceeds u32"));
    meta.posting_count = static_cast<uint32_t>(block.size());
    // Charges the raw bytes and the worst-case compressed size together, because both copies exist
    // while a window is being drained.
    const uint64_t held = saturating_add(raw.size(), ZSTD_COMPRESSBOUND(raw.size()));
    pending_bytes = saturating_add(pending_bytes, held);
    largest_pending = std::max(largest_pending, pending_bytes);
    pending.emplace_back(PendingBlock{std::move(raw), meta, std::nullopt});
    raw = std::string();
    // With a window of 0 this holds for each block, so each one is compressed and written as it
    // closes.
    if (pending_bytes >= limits.compression_window) KORVEL_TRY(drain());
    // Each block reference is charged 64 bytes, which bounds the directory entry being built for
    // the term. A workspace of 65536 bytes allows 1024 blocks per term.
    metas_resident = saturating_add(metas_resident, 64);
    if (metas_resident > limits.block_workspace) {
        return err(precondition("one text v4 term has too many posting-block references"));
    }
    metas.push_back(meta);
    block_count = saturating_inc(block_count);
    block.clear();
    block_logical = 0;
    return {};
}

StorageResult<void> PostingsAssembler::State::finish_term() {
    if (!term) return {};
    TextV4TermDirectoryEntry entry;
    entry.term = std::move(*term);
    term.reset();
    // close_posting() may flush a full block and then puts the last posting into a new one, so the
    // flush below must come second.
    KORVEL_TRY(close_posting());
    KORVEL_TRY(flush_posting_block());
    uint64_t live_df = 0;
    // Live df is the number of postings written for the term, since each posting stands for one
    // document.
    for (const auto& m : metas) {
        if (__builtin_add_overflow(live_df, uint64_t{m.posting_count}, &live_df)) {
            return err(invariant("text v4 term live df overflows"));
        }
    }
    if (limits.reconciled) {
        if (!explicit_df) {
            return err(precondition("text v4 reconciled postings for term " + entry.term + " have no authenticated df"));
        }
        // [live df - mutation count, live df] in 128-bit arithmetic, so no bound overflows.
        const __int128 hi = live_df;
        // With 10 live postings and 3 mutations, df must lie in [7, 10]; with 2 and 5 the lower
        // bound is -3, which is why signed arithmetic is needed.
        const __int128 lo = hi - static_cast<__int128>(limits.mutation_count);
        if (df < lo || df > hi) {
            auto text = [](__int128 v) {
                return v < 0 ? "-" + std::to_string(static_cast<uint64_t>(-v)) : std::to_string(static_cast<uint64_t>(v));
            };
            return err(precondition("text v4 reconciled df " + std::to_string(df) + " for term " + entry.term +
                                    " leaves feasible [" + text(lo) + ", " + text(hi) + "] bounds"));
        }
    }
    // A term with no postings and a df of zero leaves no entry. One without postings but with a
    // nonzero df still gets one, so that its df change is kept.
    if (live_df != 0 || df != 0) {
        entry.df = df;
        entry.live_df = live_df;
        // The entry is spooled once its blocks are: at once when none waits.
        if (pending.empty()) {
            // An empty queue means all of this term's blocks have been written and sit in
            // resolved, and earlier entries are already spooled, so the order of the term spool
            // holds.
            entry.blocks = std::move(resolved);
            resolved.clear();
            KORVEL_TRY(spool_term(entry));
        } else {
            // Some of this term's blocks may already be in resolved from an earlier drain. The
            // entry waits behind the others, and drain() hands it the full list.
            pending.emplace_back(PendingTerm{std::move(entry)});
        }
    }
    df = 0;
    explicit_df = false;
    posting_open = false;
    posting = Posting{};
    block.clear();
    metas.clear();
    block_logical = 0;
    metas_resident = 0;
    return {};
}

// Appends one frame to the term spool: a 4-byte length, a 4-byte CRC of the payload, then the
// encoded entry. An entry of 100 bytes therefore adds 108 to term_spool_bytes.
StorageResult<void> PostingsAssembler::State::spool_term(TextV4TermDirectoryEntry& entry) {
    std::string encoded = KORVEL_TRY(encode_record(entry, kWireLimit, "text v4 term spool entry"));
    if (encoded.size() > limits.block_workspace) {
        return err(precondition("one text v4 term directory entry exceeds its workspace budget"));
    }
    std::string header;
    le::append_u32(header, static_cast<uint32_t>(encoded.size()));
    le::append_u32(header, crc32(encoded));
    KORVEL_TRY(term_spool.append(header));
    KORVEL_TRY(term_spool.append(encoded));
    if (encoded.size() + 8 > UINT64_MAX - term_spool_bytes) {
        return err(invariant("text v4 term spool length overflows"));
    }
    term_spool_bytes += encoded.size() + 8;
    if (term_count == UINT64_MAX) return err(invariant("text v4 term count overflows"));
    ++term_count;
    return {};
}

StorageResult<void> PostingsAssembler::State::drain() {
    KORVEL_TRY(query_deadline::check());
    // These pointers reach into pending, so nothing may be added to or removed from it until the
    // stripes are done.
    std::vector<PendingBlock*> blocks;
    for (auto& item : pending) {
        if (auto* b = std::get_if<PendingBlock>(&item)) blocks.push_back(b);
    }
    // Every stripe compresses its blocks in order; the caller takes the first stripe, and a
    // stripe no worker has started yet runs here when it is joined. A window of blocks takes
    // a while to compress: every stripe checks for cancellation (under the caller's flag and
    // deadline) every few blocks, and once one is cut the others stop at their next block.
    const size_t width = std::min<size_t>(blocks.size(), kCompressionWidth);
    const query_deadline::Limits caller = query_deadline::installed();
    std::atomic<bool> cut{false};
    std::mutex cut_mu;
    std::optional<StorageError> cut_by;
    const auto stripe = [&](size_t first) {
        size_t done = 0;
        // Stripes are interleaved: with 10 blocks and a width of 4, stripe 1 takes blocks 1, 5 and
        // 9. No two stripes touch the same block, so the results need no lock.
        for (size_t i = first; i < blocks.size(); i += width) {
            // Relaxed order is enough, as the flag only stops further work; the error itself is
            // written under the mutex and read after the joins.
            if (cut.load(std::memory_order_relaxed)) return;
            if (++done % kBlocksPerCheck == 0) {
                if (auto checked = query_deadline::check(); !checked) {
                    const std::lock_guard lock(cut_mu);
                    // Only the first error is kept if several stripes are cut at about the same
                    // time.
                    if (!cut_by) cut_by = std::move(checked).error();
                    cut.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            blocks[i]->compressed.emplace(compress_block(blocks[i]->raw, limits.zstd_level, "posting block"));
        }
    };
    if (width > 1) {
        std::vector<SideWork> helpers;
        helpers.reserve(width - 1);
        for (size_t w = 1; w < width; ++w) {
            helpers.emplace_back([&stripe, &caller, w] {
                const query_deadline::Scope scope(caller);
                stripe(w);
            });
        }
        stripe(0);
        // The helpers hold references to locals of this function, so they must all be joined
        // before it returns or reads the results.
        for (auto& h : helpers) h.join();
    } else {
        stripe(0);
    }
    if (cut_by) return err(std::move(*cut_by));
    size_t appended = 0;
    for (auto& item : pending) {
        if (auto* b = std::get_if<PendingBlock>(&item)) {
            // Writing a window out takes a while too (a cut leaves the output to be dropped).
            if (++appended % kBlocksPerCheck == 0) KORVEL_TRY(query_deadline::check());
            if (!b->compressed) return err(invariant("text v4 posting block was not compressed"));
            // A failed compression is reported here, in output order, so the first failing block
            // decides the error no matter which stripe ended first.
            if (!b->compressed->ok()) return err(std::move(*b->compressed).error());
            // The reference must be filled in before the metadata is encoded, because the digest
            // covers it too.
            b->meta.block = KORVEL_TRY(append_block(*output, b->compressed->value()));
            std::string encoded = KORVEL_TRY(encode_record(b->meta, kWireLimit, "posting metadata digest"));
            digest.update(encoded);
            resolved.push_back(b->meta);
            // Frees each block's buffers once it is written, so memory shrinks while the rest of
            // the window goes out.
            b->raw = std::string();
            b->compressed.reset();
        } else {
            auto& entry = std::get<PendingTerm>(item).entry;
            // resolved holds just the blocks since the previous term entry, including those from
            // earlier drains. Blocks left after the last item belong to the term still open and
            // stay there for the next drain.
            entry.blocks = std::move(resolved);
            resolved.clear();
            KORVEL_TRY(spool_term(entry));
        }
    }
    pending.clear();
    pending_bytes = 0;
    return {};
}

// Closes the last filter value and term, then drains whatever is still below the compression
// window. Only after that are the output's end, the digest and the spool lengths final.
StorageResult<AssemblyOutput> PostingsAssembler::finish() && {
    State& s = *s_;
    KORVEL_TRY(s.finish_filter_value());
    KORVEL_TRY(s.finish_term());
    KORVEL_TRY(s.drain());
    // Each entry takes all resolved blocks, so any left over now would be blocks without a term.
    if (!s.resolved.empty()) return err(invariant("text v4 assembler retained unfinished state"));
    if (s.filter_key || s.filter_property || s.filter_value || s.acc != State::Acc::Absent || s.term ||
        s.explicit_df || s.posting_open || !s.posting.positions.empty() || !s.block.empty() || !s.metas.empty()) {
        return err(invariant("text v4 assembler retained unfinished state"));
    }
    std::vector<std::string> dropped;
    // Compares the bytes counted on append with the file's length, so a spool that has lost or
    // gained data is refused before it is handed on.
    if (KORVEL_TRY(s.term_spool.disk_length()) != s.term_spool_bytes) {
        return err(invariant("text v4 term spool length changed"));
    }
    KORVEL_TRY(s.term_spool.rewind());
    if (KORVEL_TRY(s.filter_spool.disk_length()) != s.filter_spool_bytes) {
        return err(invariant("text v4 filter spool length changed"));
    }
    KORVEL_TRY(s.filter_spool.rewind());
    std::vector<FilterPostingRef>& dir = s.directory;
    // Postings were spooled in sort-key order, while the directory is ordered by property and
    // value. Only the references are sorted; each keeps its offset into the spool.
    std::sort(dir.begin(), dir.end(), [](const FilterPostingRef& a, const FilterPostingRef& b) {
        if (a.property != b.property) return a.property < b.property;
        return search_delta::filter_value_less(a.value, b.value);
    });
    for (size_t i = 1; i < dir.size(); ++i) {
        // Sorting puts equal pairs side by side, so comparing neighbours is enough to find
        // duplicates.
        if (dir[i - 1].property == dir[i].property && search_delta::compare_filter_values(dir[i - 1].value, dir[i].value) == 0) {
            return err(invariant("text v4 filter spool contains duplicate property/value postings"));
        }
    }
    // Properties past the cap leave the directory; the rest keep their order.
    std::vector<FilterPostingRef> kept;
    uint64_t kept_resident = 0;
    for (size_t i = 0; i < dir.size();) {
        size_t j = i;
        while (j < dir.size() && dir[j].property == dir[i].property) ++j;
        // Duplicates were refused above, so the length of the stretch is the property's number of
        // distinct values. With a cap of 2, a property with 2 values is kept whole and one with 3
        // is dropped whole.
        if (j - i > s.limits.distinct_value_cap) {
            dropped.push_back(dir[i].property);
        } else {
            for (size_t k = i; k < j; ++k) {
                // Counted again from the kept entries, because directory_resident also includes
                // the dropped ones.
                kept_resident = saturating_add(kept_resident, filter_resident_cost(dir[k]));
                kept.push_back(std::move(dir[k]));
            }
        }
        i = j;
    }
    return AssemblyOutput{
        .filter_directory = std::move(kept),
        .term_spool = std::move(s.term_spool),
        .term_spool_bytes = s.term_spool_bytes,
        .term_count = s.term_count,
        .filter_spool = std::move(s.filter_spool),
        .filter_spool_bytes = s.filter_spool_bytes,
        .filter_resident_bytes = kept_resident,
        .postings_start = s.postings_start,
        .postings_end = s.output->length(),
        .posting_block_count = s.block_count,
        .postings_digest = nonzero_digest(s.digest.digest()),
        .largest_raw_posting_block = s.largest_raw_block,
        .largest_pending_bytes = s.largest_pending,
        .largest_filter_accumulator = s.largest_filter_acc,
        .dropped_filter_properties = std::move(dropped),
    };
}

}  // namespace korvel::text_v4
