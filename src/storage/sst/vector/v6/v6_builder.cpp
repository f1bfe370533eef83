/*
 * Builds a segment file from mutations pushed in ascending NodeId order, keeping its bulk in spool
 * files. `create` settles the limits and opens the spools; each `push` records a version and, for
 * a live row, also adds to the current page and to the filter sorter. `flush_page` compresses a
 * full page into its own spool, and `finish` joins versions, pages and filter postings in one file
 * and closes it with footer and trailer. A live row's ordinal, the number of live rows before it,
 * links its version record, its place in a page and its postings. A failed push poisons the
 * builder, which then refuses further pushes and `finish`.
 */
#include "storage/sst/vector/v6/v6_builder.h"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/compress.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "storage/spool/index_build_settings.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/search_delta/build_context.h"
#include "storage/sst/search_delta/filter_posting.h"
#include "storage/sst/search_delta/filter_value_order.h"
#include "storage/sst/search_delta/wire_binding.h"
#include "storage/sst/vector/v6/v6_footer.h"

namespace korvel::vector::v6_external {

using search_delta::FilterPostingEncoder;
using search_delta::SearchBlockRef;
using v6::kMaxBlockBytes;

namespace {

StorageError invariant(std::string_view m) { return StorageError::invariant(m); }
StorageError precondition(std::string m) { return StorageError::precondition(std::move(m)); }
std::string str(uint64_t v) { return std::to_string(v); }

// The saturating helpers stick at UINT64_MAX, so a chain of estimates needs one comparison at its
// end instead of a check at each step.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
// Dividing first avoids the overflow that `a + b - 1` could have. `b` must not be zero.
uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

StorageResult<uint64_t> position_of(int fd) {
    // Seeking by zero from the current place reports the offset without moving it.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return err(IoError::from_errno(errno, "vector v6 spool position"));
    return static_cast<uint64_t>(at);
}

StorageResult<void> rewind(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return err(IoError::from_errno(errno, "vector v6 spool rewind"));
    return {};
}

StorageResult<fs::UniqueFd> new_spool() {
    auto file = spool::create_spool_file(spool::spool_dir());
    if (!file.ok()) return err(std::move(file).error());
    return std::move(*file);
}

StorageResult<void> write_bytes(int fd, std::string_view bytes, std::string_view what) {
    // `write_all` reports failure as an errno value, and zero means that everything was written.
    if (int e = fs::write_all(fd, bytes)) return err(IoError::from_errno(e, what));
    return {};
}

// The filter sorter names a row by its ordinal, big-endian in the low half of the 16-byte id,
// so that id order is ordinal order.
NodeId ordinal_id(uint64_t ordinal) {
    NodeId id;
    // Ordinal 258 puts 2 in byte 15 and 1 in byte 14; the upper eight bytes are left as the id was
    // constructed.
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(ordinal >> (8 * i));
    return id;
}

std::optional<uint64_t> id_ordinal(const NodeId& id) {
    // The inverse of `ordinal_id` accepts only ids whose upper half is zero, since anything else
    // did not come from an ordinal.
    for (int i = 0; i < 8; ++i)
        if (id.bytes[i] != 0) return std::nullopt;
    uint64_t v = 0;
    for (int i = 8; i < 16; ++i) v = (v << 8) | id.bytes[i];
    return v;
}

}  // namespace

StorageResult<VectorV6BuildLimits> memory_budget_from_env() {
    VectorV6BuildLimits limits;
    // Only the budget comes from the environment; the other limits keep their defaults.
    limits.memory_budget_bytes = KORVEL_TRY(vector_v6_external::memory_budget_from_env());
    return limits;
}

// Compresses `raw`, appends it at the file's current position and returns the reference a reader
// needs. A failure can leave the file partly written, so the caller must give the file up.
StorageResult<SearchBlockRef> write_block(int file, std::string_view raw, int32_t level, std::string_view label) {
    const std::string name(label);
    if (raw.empty() || raw.size() > kMaxBlockBytes) return err(invariant("vector v6 " + name + " raw length is invalid"));
    auto stored = compress::zstd_compress(raw, level);
    if (!stored.ok()) return err(invariant("vector v6 " + name + " compression failed: " + stored.error().message));
    if (stored->empty() || stored->size() > kMaxBlockBytes)
        return err(invariant("vector v6 " + name + " compressed length is invalid"));
    SearchBlockRef ref;
    // Taken before the write, so it marks the block's first byte. It counts from the start of this
    // file; for the page spool that is not yet the place in the finished object.
    ref.offset = KORVEL_TRY(position_of(file));
    KORVEL_TRY(write_bytes(file, *stored, "vector v6 block write"));
    ref.stored_len = static_cast<uint32_t>(stored->size());
    ref.raw_len = static_cast<uint32_t>(raw.size());
    // The CRC covers the stored bytes and the hash the uncompressed ones, so each can be checked
    // on its own side of decompression.
    ref.crc32 = crc32(*stored);
    ref.raw_xxh3 = search_delta::xxh3_nonzero(raw);
    return ref;
}

VectorV6ExternalBuilder::VectorV6ExternalBuilder(VectorV6ExternalBuilder&&) noexcept = default;
VectorV6ExternalBuilder& VectorV6ExternalBuilder::operator=(VectorV6ExternalBuilder&&) noexcept = default;
VectorV6ExternalBuilder::~VectorV6ExternalBuilder() = default;

StorageResult<VectorV6ExternalBuilder> VectorV6ExternalBuilder::create(const SearchLsmState& state,
                                                                       const VectorIndexDescriptor& descriptor,
                                                                       VectorV6BuildContext context,
                                                                       VectorV6BuildLimits limits,
                                                                       std::optional<int64_t> live_count_delta) {
    const uint64_t budget = limits.memory_budget_bytes;
    if (budget < vector_v6_external::kMinMemoryBudget)
        return err(precondition("vector v6 external memory budget " + str(budget) + " is below minimum " +
                                str(vector_v6_external::kMinMemoryBudget)));
    if (limits.max_rows_per_page == 0 || limits.max_distinct_values == 0)
        return err(precondition("vector v6 external cardinality limits must be positive"));
    const uint64_t s = v6::row_bytes(descriptor.dim);
    // A page, its payload and its compressed copy live at once.
    if (budget < 3 * s)
        return err(precondition("one vector v6 row requires an estimated " + str(3 * s) +
                                " bytes of page/compression workspace, above the configured " + str(budget) +
                                "-byte budget"));
    // A page takes a quarter of the budget, but always at least one row, even if that row is
    // larger than the quarter. A quarter of 1,000,000 bytes with 1,000-byte rows gives 1,000 rows,
    // or 512 if that is the configured maximum.
    const uint64_t p = std::min(std::max<uint64_t>(std::max(budget / 4, s) / s, 1), limits.max_rows_per_page);
    const uuid::Bytes nil{};
    if (state.kind != SearchIndexKind::Vector || state.index_name != descriptor.name || state.generation_id == nil ||
        context.sst_id == nil)
        return err(invariant("vector v6 build context disagrees with vector generation"));
    if (descriptor.dim < 1 || descriptor.dim > v6::kMaxDimension || !std::isfinite(descriptor.alpha) ||
        descriptor.r == 0 || descriptor.l_build == 0)
        return err(invariant("vector v6 descriptor configuration is invalid"));
    uint64_t page_bytes = 0;
    // `page_bytes` covers the rows only, so this check and the next leave room for the header.
    if (__builtin_mul_overflow(p, s, &page_bytes) || page_bytes > UINT64_MAX - v6::kPageHeaderBytes)
        return err(invariant("vector v6 page size overflows"));
    if (page_bytes > kMaxBlockBytes - v6::kPageHeaderBytes)
        return err(invariant("vector v6 configured page exceeds the raw block limit"));
    if (!search_delta::event_ranges_are_ordered(context.event_ranges))
        return err(invariant("search delta event ranges are empty, invalid, or overlapping"));
    // Changes the list in place. `push` looks names up by binary search and uses their positions
    // as property ordinals, so the order must be settled before the first row.
    if (!search_delta::normalize_property_names(context.complete_filter_properties))
        return err(invariant("vector v6 complete filter property is empty"));

    VectorV6ExternalBuilder b;
    fs::UniqueFd first = KORVEL_TRY(new_spool());
    // `finish` copies the version file to the front of the object, so a magic written here becomes
    // the object's first bytes.
    KORVEL_TRY(write_bytes(first.get(), v6::kMagic, "vector v6 magic"));
    b.versions_.emplace(KORVEL_TRY(search_delta::SearchVersionWriter::create(std::move(first))));
    b.page_spool_ = KORVEL_TRY(new_spool());
    // A quarter of the budget goes to the sorter, but never less than 64 KiB.
    b.sorter_.emplace(std::max<uint64_t>(budget / 4, 65536));
    b.state_ = state;
    b.descriptor_ = descriptor;
    b.context_ = std::move(context);
    b.limits_ = limits;
    // Stores the row count actually used, not the one asked for.
    b.limits_.max_rows_per_page = p;
    b.rows_per_page_ = p;
    b.row_bytes_ = s;
    b.page_payload_.reserve(v6::kPageHeaderBytes + page_bytes);
    // Leaves a gap for the header, which needs the row count and so is filled in by `flush_page`.
    b.page_payload_.resize(v6::kPageHeaderBytes);
    // Without a given delta the count starts at zero, and `reconciled_` remembers that none was
    // supplied.
    b.live_count_delta_ = live_count_delta.value_or(0);
    b.reconciled_ = live_count_delta.has_value();
    return b;
}

// Tracks the largest single allocation reported, and this is the peak `finish` holds against the
// budget. The resident figure kept by `account_resident` is only a statistic.
void VectorV6ExternalBuilder::raise_peak(uint64_t bytes) { stats_.peak_bytes = std::max(stats_.peak_bytes, bytes); }

// Charges 128 bytes per 512 version records and per page. For 1,000 records and 1,000 rows at 100
// rows a page that is 2 * 128 + 10 * 128 = 1,536 bytes.
uint64_t VectorV6ExternalBuilder::directory_estimate(uint64_t records, uint64_t rows) const {
    return saturating_add(saturating_mul(128, ceil_div(records, 512)), saturating_mul(128, ceil_div(rows, rows_per_page_)));
}

// Sums what is held at this moment: the page buffer's capacity, the sorter's buffer, the
// directories and whatever the caller holds for a short while.
void VectorV6ExternalBuilder::account_resident(uint64_t transient) {
    uint64_t held = saturating_add(page_payload_.capacity(), transient);
    if (sorter_) held = saturating_add(held, sorter_->buffered_bytes());
    held = saturating_add(held, directory_estimate(stats_.mutations, stats_.rows));
    stats_.resident_peak = std::max(stats_.resident_peak, held);
}

StorageResult<void> VectorV6ExternalBuilder::add_live_count_delta(int64_t change) {
    int64_t next = 0;
    // The sum goes to a separate variable, so the delta keeps its old value on overflow. The sign
    // of `change` tells which end was passed.
    if (__builtin_add_overflow(live_count_delta_, change, &next))
        return err(invariant(change > 0 ? "vector live delta overflows" : "vector live delta underflows"));
    live_count_delta_ = next;
    return {};
}

StorageResult<void> VectorV6ExternalBuilder::push(const VectorV6Mutation& mutation, const VectorV6Payload* payload) {
    if (poisoned_) return err(precondition("vector v6 external builder is poisoned by an earlier push failure"));
    auto pushed = push_unpoisoned(mutation, payload);
    // Counters and spools may be partly advanced: nothing built from here on could be trusted.
    if (!pushed.ok()) poisoned_ = true;
    return pushed;
}

// A null `payload` means the mutation suppresses its node: it gets a version record but no
// ordinal, page row or filter entries.
StorageResult<void> VectorV6ExternalBuilder::push_unpoisoned(const VectorV6Mutation& m, const VectorV6Payload* payload) {
    if (m.lsn == 0) return err(precondition("vector v6 external mutation uses reserved LSN zero"));
    // Strictly ascending, so a repeated NodeId is refused as well. The first and last ids kept for
    // each page depend on this order.
    if (last_node_id_ && !(m.node_id > *last_node_id_))
        return err(precondition("vector v6 external builder requires strictly ascending NodeIds"));
    // The count of live rows so far is this row's ordinal if it has a payload.
    const uint64_t live = stats_.rows;
    const uint64_t records = saturating_add(stats_.mutations, 1);
    const uint64_t rows = saturating_add(live, payload ? 1 : 0);
    const uint64_t estimate = directory_estimate(records, rows);
    // Tested with this mutation already counted and before anything is written.
    if (estimate > limits_.memory_budget_bytes / 4)
        return err(precondition("vector v6 sparse directories require an estimated " + str(estimate) +
                                " bytes, above their configured workspace"));
    if (!versions_) return err(invariant("vector v6 version writer is absent"));
    // A row's bytes are laid out from the descriptor's dimension: another length would shift
    // every row after it.
    if (payload && payload->vector.size() != descriptor_.dim)
        return err(invariant("vector v6 page rows are not contiguous and sorted"));
    if (payload) {
        KORVEL_TRY(versions_->push(search_delta::SearchVersionRecord::live(m.node_id, m.lsn, m.fingerprint, live)));
        const auto& props = context_.complete_filter_properties;
        std::string key;
        for (const auto& [name, value] : payload->filters.entries) {
            const auto it = std::lower_bound(props.begin(), props.end(), name);
            // A filter outside the advertised list is an error, not something to skip, because the
            // segment claims its list of filter properties is complete.
            if (it == props.end() || *it != name) return err(invariant("vector v6 payload contains an unadvertised filter"));
            const auto index = static_cast<uint64_t>(it - props.begin());
            if (index > UINT32_MAX) return err(invariant("vector filter ordinal exceeds u32"));
            key.clear();
            search_delta::append_ordered_filter_key(value, key);
            if (!sorter_) return err(invariant("vector filter sorter is absent"));
            // The sorter orders by property, key and id, so carrying the ordinal as the id brings
            // each value's rows back in ascending order.
            KORVEL_TRY(sorter_->push(static_cast<uint32_t>(index), key, ordinal_id(live)));
        }
        // The first row of a page fixes where the page starts, both as ordinal and as NodeId.
        if (page_rows_ == 0) {
            page_first_ordinal_ = live;
            page_first_id_ = m.node_id;
        }
        page_last_id_ = m.node_id;
        page_min_lsn_ = std::min(page_min_lsn_, m.lsn);
        page_max_lsn_ = std::max(page_max_lsn_, m.lsn);
        // The row layout is id, LSN, fingerprint and then the vector, with integers little-endian.
        // A 3-dimensional row takes 16 + 8 + 8 + 12 = 44 bytes.
        page_payload_.append(m.node_id.as_bytes());
        le::append_u64(page_payload_, m.lsn);
        le::append_u64(page_payload_, m.fingerprint);
        // Stores the exact bit pattern, so signed zeros and NaN payloads survive.
        for (const float v : payload->vector) le::append_u32(page_payload_, std::bit_cast<uint32_t>(v));
        ++page_rows_;
        if (stats_.rows == UINT64_MAX) return err(invariant("vector v6 live count overflows"));
        ++stats_.rows;
        // Measured before a possible flush, while the page buffer is at its fullest.
        account_resident(0);
        // Must follow the increment of the row count, because `flush_page` checks that the page
        // ends exactly at that count.
        if (page_rows_ >= rows_per_page_) KORVEL_TRY(flush_page());
    } else {
        KORVEL_TRY(versions_->push(search_delta::SearchVersionRecord::suppress(m.node_id, m.lsn, m.fingerprint)));
        if (suppressions_ == UINT64_MAX) return err(invariant("vector v6 suppress count overflows"));
        ++suppressions_;
    }
    if (stats_.mutations == UINT64_MAX) return err(invariant("vector mutation count overflows"));
    ++stats_.mutations;
    // Moves on only after everything above succeeded.
    last_node_id_ = m.node_id;
    return {};
}

StorageResult<void> VectorV6ExternalBuilder::flush_page() {
    // Once a page of rows (and once at the finish): a cut leaves the builder to be dropped.
    KORVEL_TRY(query_deadline::check());
    const uint64_t n = page_rows_;
    // `finish` calls this without looking, so an empty last page must be harmless.
    if (n == 0) return {};
    const uint64_t d = descriptor_.dim;
    // Computed from the row count alone and then compared with the bytes really appended.
    // Saturation shows up as UINT64_MAX in the check below.
    const uint64_t size = saturating_add(saturating_mul(n, 4 * d + v6::kRowFixedBytes), v6::kPageHeaderBytes);
    // Raised before the checks: a flush that fails below still counts what it asked for.
    stats_.page_peak = std::max(stats_.page_peak, size);
    raise_peak(size);
    if (size == UINT64_MAX) return err(invariant("vector v6 page capacity overflows"));
    // Rows were appended in push order, whose NodeIds ascend and whose ordinals are the live
    // count: what is left to check is that nothing else reached the page.
    if (page_payload_.size() != size || page_first_ordinal_ + n != stats_.rows)
        return err(invariant("vector v6 page rows are not contiguous and sorted"));
    if (n > UINT32_MAX) return err(invariant("vector v6 page row count exceeds u32"));
    std::string header;
    le::append_u32(header, static_cast<uint32_t>(n));
    le::append_u32(header, static_cast<uint32_t>(d));
    // Overwrites the gap left at the front with as many bytes as the header has, so no row moves.
    page_payload_.replace(0, header.size(), header);
    // The compressed copy is at most zstd's bound of the page while both are held.
    account_resident(ZSTD_COMPRESSBOUND(page_payload_.size()));
    const SearchBlockRef block = KORVEL_TRY(write_block(page_spool_.get(), page_payload_, limits_.zstd_level, v6::kPageLabel));
    stats_.largest_page = std::max(stats_.largest_page, page_payload_.size());
    v6::VectorPageRef ref;
    // The reference describes the page by its ordinal range, NodeId range and LSN range, next to
    // the location of its block.
    ref.first_ordinal = page_first_ordinal_;
    ref.rows = static_cast<uint32_t>(n);
    ref.first_node_id = page_first_id_;
    ref.last_node_id = page_last_id_;
    ref.min_lsn = page_min_lsn_;
    ref.max_lsn = page_max_lsn_;
    ref.block = block;
    pages_.push_back(ref);
    // Shrinks to the header gap but keeps the capacity, so the next page does not allocate again.
    page_payload_.resize(v6::kPageHeaderBytes);
    page_rows_ = 0;
    // The neutral starting values for a minimum and a maximum, so the next page's range comes from
    // its own rows alone.
    page_min_lsn_ = UINT64_MAX;
    page_max_lsn_ = 0;
    return {};
}

// Merges the sorted observations, gathers each run of equal property and value into one posting,
// and writes it when the run ends. Returns the properties kept; one with too many values is
// removed from the file, the directory and the advertised list.
StorageResult<std::vector<v6::FilterPropertyRef>> VectorV6ExternalBuilder::write_filter_postings(int output,
                                                                                                ExternalSorter sorter,
                                                                                                uint64_t rows) {
    // A dense bitmap over all live rows has to fit in a quarter of the budget, even if every
    // posting turns out sparse.
    const uint64_t bitmap = search_delta::dense_bitmap_bytes(rows);
    const uint64_t workspace = std::max<uint64_t>(limits_.memory_budget_bytes / 4, 4096);
    if (workspace < bitmap)
        return err(precondition("one vector native-filter bitmap requires " + str(bitmap) + " bytes, above its " +
                                str(workspace) + "-byte workspace"));
    const auto& props = context_.complete_filter_properties;
    std::vector<v6::FilterPropertyRef> directory(props.size());
    // Directory positions match the property ordinals that `push` gave to the sorter.
    for (size_t i = 0; i < props.size(); ++i) {
        directory[i].property = props[i];
        directory[i].row_count = rows;
    }
    // Where each property's postings start: a property dropped for too many values is cut back
    // to it, so the blocks still tile the object.
    std::vector<uint64_t> property_start(props.size(), UINT64_MAX);
    std::vector<bool> dropped(props.size(), false);

    // One encoder serves every posting in turn, because the merge delivers a value's rows
    // together.
    FilterPostingEncoder posting(rows);
    bool open = false;
    uint32_t open_property = 0;
    std::string open_key;

    // Ends the open run: it either writes the posting and adds it to the directory or drops the
    // whole property. It clears `open` first, so the next observation starts a new run.
    const auto close = [&]() -> StorageResult<void> {
        open = false;
        if (open_property >= directory.size()) return err(invariant("vector filter property ordinal is out of bounds"));
        if (dropped[open_property]) return {};
        v6::FilterPropertyRef& entry = directory[open_property];
        // Recorded once, just before the property's first posting is written.
        if (property_start[open_property] == UINT64_MAX) property_start[open_property] = KORVEL_TRY(position_of(output));
        // With a limit of 3 the first three values are stored, and closing the fourth cuts them
        // all away again.
        if (entry.values.size() >= limits_.max_distinct_values) {
            // Too many values to index: the property leaves the segment's filters.
            if (::ftruncate(output, static_cast<off_t>(property_start[open_property])) != 0 ||
                ::lseek(output, static_cast<off_t>(property_start[open_property]), SEEK_SET) < 0)
                return err(IoError::from_errno(errno, "vector v6 filter postings"));
            // Takes back the values counted before the property was dropped.
            stats_.filter_values -= entry.values.size();
            entry.values.clear();
            dropped[open_property] = true;
            return {};
        }
        // The sorter carried only the encoded key, so the value is recovered from it for the
        // directory.
        auto value = search_delta::decode_ordered_filter_key(open_key);
        if (!value.ok()) {
            switch (value.error().fault) {
                case search_delta::OrderedKeyError::Fault::Empty: return err(invariant("vector filter value is empty"));
                case search_delta::OrderedKeyError::Fault::InvalidEncoding:
                    return err(invariant("vector filter value has an invalid ordered encoding"));
                case search_delta::OrderedKeyError::Fault::StrNotUtf8:
                    return err(invariant("vector filter string is not UTF-8: " + value.error().detail));
            }
        }
        if (posting.cardinality() == 0) return err(invariant("vector v6 filter posting input is inconsistent"));
        stats_.largest_posting = std::max<uint64_t>(stats_.largest_posting, posting.payload().size());
        raise_peak(posting.payload().size());
        // The encoded posting and its compressed copy are held together during the write.
        account_resident(saturating_add(posting.payload().size(), ZSTD_COMPRESSBOUND(posting.payload().size())));
        search_delta::FilterValueRef ref;
        ref.value = std::move(*value);
        ref.cardinality = posting.cardinality();
        ref.posting = posting.kind();
        ref.block = KORVEL_TRY(write_block(output, posting.payload(), limits_.zstd_level,
                                           "vector external filter posting block"));
        entry.values.push_back(std::move(ref));
        if (stats_.filter_values == UINT64_MAX) return err(invariant("vector filter value count overflows"));
        ++stats_.filter_values;
        return {};
    };

    ExternalSorterMerge merge = KORVEL_TRY(std::move(sorter).open_merge());
    uint64_t merged = 0;
    while (auto next = KORVEL_TRY(ExternalSorter::next(merge))) {
        // Looks at the deadline once every 4,096 observations.
        if ((++merged & 4095u) == 0) KORVEL_TRY(query_deadline::check());
        const auto ordinal = id_ordinal(next->node_id);
        if (!ordinal) return err(invariant("vector filter ordinal exceeds u64"));
        if (*ordinal >= rows) return err(invariant("vector filter observation leaves live ordinals"));
        // Any change of property or value ends the run. This comes before the test for dropped
        // properties because closing may be what drops the one now arriving.
        if (open && (next->ordinal != open_property || next->key != open_key)) KORVEL_TRY(close());
        // The remaining observations of a dropped property are read and ignored.
        if (next->ordinal < dropped.size() && dropped[next->ordinal]) continue;
        if (!open) {
            open = true;
            open_property = next->ordinal;
            open_key = next->key;
            posting.clear();
        }
        // Ordinals must strictly increase, so the same row listed twice under one value is an
        // error.
        auto added = posting.add(*ordinal);
        if (!added.ok()) {
            switch (added.error()) {
                case FilterPostingEncoder::Fault::NotIncreasing:
                    return err(invariant("vector filter ordinals are not strictly increasing"));
                case FilterPostingEncoder::Fault::CountOverflow: return err(invariant("vector filter count overflows"));
                case FilterPostingEncoder::Fault::LeavesRows: return err(invariant("vector v6 filter ordinal leaves vector rows"));
                case FilterPostingEncoder::Fault::LeavesBitmap: return err(invariant("vector v6 filter ordinal leaves bitmap"));
            }
        }
    }
    // The last run has no successor to close it.
    if (open) KORVEL_TRY(close());

    std::vector<v6::FilterPropertyRef> kept;
    std::vector<std::string> kept_names;
    for (size_t i = 0; i < directory.size(); ++i) {
        if (dropped[i]) {
            stats_.dropped_filter_properties.push_back(directory[i].property);
            continue;
        }
        kept_names.push_back(directory[i].property);
        kept.push_back(std::move(directory[i]));
    }
    // `finish` copies this list into the segment record afterwards, so the record names only
    // properties that really have postings.
    context_.complete_filter_properties = std::move(kept_names);
    return kept;
}

// Consumes the builder: writer, sorter and spools are moved out or released on the way, so it
// cannot be used again.
StorageResult<std::optional<VectorV6Finished>> VectorV6ExternalBuilder::finish() && {
    if (poisoned_) return err(precondition("cannot finish a poisoned vector v6 external builder"));
    // Without any mutation there is no segment, and the empty result is a success.
    if (stats_.mutations == 0) return std::optional<VectorV6Finished>();
    // Writes the last, partly filled page; after that the row count is final.
    KORVEL_TRY(flush_page());
    std::string().swap(page_payload_);  // no page is written after the last
    if (!versions_) return err(invariant("vector v6 version writer is absent"));
    search_delta::SearchVersionWriter writer = std::move(*versions_);
    versions_.reset();
    auto table = KORVEL_TRY(std::move(writer).finish());
    // The version writer counted on its own, so a difference means that version records and pages
    // no longer describe the same rows.
    if (table.ref.live_count != stats_.rows || table.ref.suppress_count != suppressions_)
        return err(invariant("vector v6 external version counts diverged"));

    fs::UniqueFd output = KORVEL_TRY(new_spool());
    // Writing left each spool positioned at its end; the copy must begin at the first byte.
    KORVEL_TRY(rewind(table.file.get()));
    auto version_bytes = spool::copy_spool(table.file.get(), output.get());
    if (!version_bytes.ok()) return err(std::move(version_bytes).error());
    KORVEL_TRY(rewind(page_spool_.get()));
    auto page_bytes = spool::copy_spool(page_spool_.get(), output.get());
    if (!page_bytes.ok()) return err(std::move(page_bytes).error());
    // Page offsets were relative to the page spool and now move past the versions: after a
    // 500-byte version table, a page at 100 lies at 600.
    for (auto& page : pages_)
        if (__builtin_add_overflow(page.block.offset, *version_bytes, &page.block.offset))
            return err(invariant("vector page offset overflows"));
    uint64_t copied = 0;
    if (__builtin_add_overflow(*version_bytes, *page_bytes, &copied)) return err(invariant("vector spool length overflows"));
    // Confirms that the output stands right after the copies, since the filter postings take their
    // offsets from this position.
    if (KORVEL_TRY(position_of(output.get())) != copied)
        return err(invariant("vector v6 external spool copy length changed"));
    // Closes both source spools as soon as they are copied.
    table.file = fs::UniqueFd();
    page_spool_ = fs::UniqueFd();

    if (!sorter_) return err(invariant("vector filter sorter is absent"));
    ExternalSorter sorter = std::move(*sorter_);
    sorter_.reset();
    stats_.sorter_spills = sorter.stats().spills;
    v6::Footer footer;
    // Written straight to the output, so these offsets are final and need no shift. It also
    // settles the list of properties, so it must run before the segment record is filled in.
    footer.filters = KORVEL_TRY(write_filter_postings(output.get(), std::move(sorter), stats_.rows));
    footer.dimension = descriptor_.dim;
    footer.metric = descriptor_.metric;
    footer.live_count_delta = live_count_delta_;
    footer.pages = std::move(pages_);

    SearchSegmentRef segment;
    segment.sst_id = context_.sst_id;
    segment.role = SearchSegmentRole::Delta;
    segment.format = SearchSegmentFormat::VectorV6;
    segment.payload = SearchPayloadMode::Complete;
    segment.event_ranges = context_.event_ranges;
    segment.min_lsn = table.ref.min_lsn;
    segment.max_lsn = table.ref.max_lsn;
    segment.mutation_count = table.ref.record_count;
    segment.live_payload_count = table.ref.live_count;
    segment.suppress_count = table.ref.suppress_count;
    // Needs the shifted page offsets and the final filters, so it cannot be computed any earlier.
    segment.content_xxh3 = KORVEL_TRY(v6::content_digest(table.ref, footer.dimension, footer.metric,
                                                         footer.live_count_delta, footer.pages, footer.filters));
    segment.complete_filter_properties = context_.complete_filter_properties;
    segment.stats = SearchSegmentStats::vector(SearchStatValue::of_delta(live_count_delta_));
    segment.equal_lsn_conflict_count = 0;
    // Built from the segment record once the digest and the property list are in it, and before
    // the footer that carries it is encoded.
    footer.binding = KORVEL_TRY(search_delta::build_wire_binding(state_, segment, table.ref));

    const std::string bytes = KORVEL_TRY(v6::encode_footer(footer));
    // The footer is encoded whole in memory and may take at most half of the budget.
    if (bytes.size() > limits_.memory_budget_bytes / 2)
        return err(precondition("vector v6 footer requires " + str(bytes.size()) +
                                " bytes, above its configured workspace"));
    raise_peak(bytes.size());
    account_resident(bytes.size());
    // The trailer gives the footer's length and CRC after its magic, so a reader can start at the
    // end of the object and step back to the footer.
    std::string trailer(v6::kTrailerMagic);
    le::append_u64(trailer, bytes.size());
    le::append_u32(trailer, crc32(bytes));
    KORVEL_TRY(write_bytes(output.get(), bytes, "vector v6 footer"));
    KORVEL_TRY(write_bytes(output.get(), trailer, "vector v6 trailer"));
    const uint64_t length = KORVEL_TRY(position_of(output.get()));
    // Leaves the file at its start for whoever receives it.
    KORVEL_TRY(rewind(output.get()));
    if (footer.pages.size() > UINT32_MAX) return err(invariant("vector page count exceeds u32"));
    // Checked last, when every page, posting and the footer have reported their size; going over
    // fails the build even though the file is complete.
    if (stats_.peak_bytes > limits_.memory_budget_bytes)
        return err(precondition("vector v6 external build exceeded its " + str(limits_.memory_budget_bytes) +
                                "-byte memory contract"));
    stats_.suppressions = suppressions_;

    VectorV6Finished out;
    out.segment.file = std::move(output);
    out.segment.length = length;
    out.segment.segment = std::move(segment);
    out.segment.version_table = table.ref;
    out.segment.footer_length = bytes.size();
    out.segment.block_count = static_cast<uint32_t>(footer.pages.size());
    out.stats = stats_;
    return std::optional<VectorV6Finished>(std::move(out));
}

}  // namespace korvel::vector::v6_external
