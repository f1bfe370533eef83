/*
 * Turns token occurrences into the postings and the dictionary of a full-text object with bounded
 * buffering. The occurrence buffer sorts its records and spills them as run files, and runs are
 * merged until one ordered stream is left. The assembler groups that stream by term and document,
 * compresses posting blocks onto the object, and keeps term entries in a spool. It then packs
 * those entries into dictionary blocks and lists the blocks in a directory spool. The strict order
 * of term, document and position carries the whole chain and is checked again as it goes.
 */
#include "storage/sst/text/v3/external.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "core/binary_codec.h"
#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/utf8.h"
#include "storage/sst/text/checked_sort.h"
#include "storage/sst/text/term_arena.h"

namespace korvel::text_v3_external {

using text_v3::invariant;

namespace {

// The passes over every occurrence or term test for cancellation once per this many records:
// a few thousand records take well under a millisecond, a check an atomic load.
constexpr uint64_t kCheckEvery = 4096;

// Counts one more record; true when a check is due.
bool check_due(uint64_t& records) { return ++records % kCheckEvery == 0; }

std::string num(uint64_t v) { return std::to_string(v); }
StorageError precondition(std::string m) { return StorageError::precondition(std::move(m)); }

void put_u32(std::string& out, uint32_t v) {
    char b[4];
    le::store(b, v);
    out.append(b, 4);
}
void put_u64(std::string& out, uint64_t v) {
    char b[8];
    le::store(b, v);
    out.append(b, 8);
}

// Returns true when the sum does not fit, and `out` then holds the wrapped value, so callers leave
// with an error at once. `out` may be the same variable as `a`, as it is for the running totals.
bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

}  // namespace

int compare_occurrences(const OccurrenceView& a, const OccurrenceView& b) {
    // string_view compares chars as unsigned bytes, with a proper prefix first. The sort in
    // spill_run works on prefixes and memcmp and has to produce this same order, or the merge
    // would refuse its runs.
    if (const int c = a.term.compare(b.term); c != 0) return c < 0 ? -1 : 1;
    if (a.document != b.document) return a.document < b.document ? -1 : 1;
    if (a.position != b.position) return a.position < b.position ? -1 : 1;
    // The length comes last so that two records differing in nothing else still have a fixed order
    // instead of comparing equal.
    if (a.document_length != b.document_length) return a.document_length < b.document_length ? -1 : 1;
    return 0;
}

namespace {
// The document length is left out on purpose of the comparison: two records at one place are
// duplicates even when they disagree about the length of their document.
bool same_slot(const OccurrenceView& a, const OccurrenceView& b) {
    return a.term == b.term && a.document == b.document && a.position == b.position;
}
}  // namespace

// --- Run files ---

StorageResult<OccurrenceRunWriter> OccurrenceRunWriter::create(const std::string& spool_dir) {
    paged_index::ScratchFile file = KORVEL_TRY(paged_index::ScratchFile::create_in(spool_dir));
    // Holds the place of the header, whose count, payload length and checksum are known once the
    // last record is written. finish() then overwrites these bytes.
    KORVEL_TRY(file.append(std::string(kRunHeaderBytes, '\0')));
    return OccurrenceRunWriter(std::move(file));
}

StorageResult<void> OccurrenceRunWriter::write(const OccurrenceView& o) {
    if (o.term.size() > UINT32_MAX) return err(invariant("text occurrence term exceeds u32 bytes"));
    // A record is the term length, the term, the document, the position and the document length,
    // each number in four little-endian bytes. A three-byte term thus takes 4 + 3 + 12 = 19 bytes
    // of payload.
    scratch_.clear();
    put_u32(scratch_, static_cast<uint32_t>(o.term.size()));
    scratch_.append(o.term);
    put_u32(scratch_, o.document);
    put_u32(scratch_, o.position);
    put_u32(scratch_, o.document_length);
    // One checksum runs through all records in write order. It covers the payload and not the
    // header.
    crc_ = crc32(scratch_, crc_);
    if (add_overflows(payload_, scratch_.size(), payload_)) return err(invariant("text occurrence run length overflows u64"));
    if (count_ == UINT64_MAX) return err(invariant("text occurrence run count overflows u64"));
    ++count_;
    return file_.append(scratch_);
}

StorageResult<Run> OccurrenceRunWriter::finish() && {
    std::string header(kRunMagic);
    put_u64(header, count_);
    put_u64(header, payload_);
    put_u32(header, crc_);
    // Appended records are flushed before the header is written over the start of the file, and
    // the length on disk is compared after both.
    KORVEL_TRY(file_.flush());
    KORVEL_TRY(file_.write_at(0, header));
    uint64_t total = 0;
    if (add_overflows(kRunHeaderBytes, payload_, total)) return err(invariant("text occurrence run file length overflows u64"));
    const uint64_t on_disk = KORVEL_TRY(file_.disk_length());
    if (on_disk != total) return err(invariant("text occurrence run length does not match its header"));
    // The run is handed on at its beginning, with the total length beside the file so that open()
    // can compare the two again.
    KORVEL_TRY(file_.rewind());
    return Run{std::move(file_), total};
}

StorageResult<OccurrenceRunReader> OccurrenceRunReader::open(Run run, uint64_t record_limit) {
    KORVEL_TRY(run.file.rewind());
    std::string header;
    const bool got = KORVEL_TRY(run.file.read_exact(kRunHeaderBytes, header));
    if (!got) return err(invariant("text occurrence run payload length is inconsistent"));
    if (std::string_view(header).substr(0, 8) != kRunMagic) return err(invariant("text occurrence run magic mismatch"));
    // The fields follow the eight bytes of magic: the count at 8, the payload length at 16 and the
    // checksum at 24, in the order in which the writer's finish() puts them.
    const uint64_t count = le::load<uint64_t>(header.data() + 8);
    const uint64_t payload = le::load<uint64_t>(header.data() + 16);
    const uint32_t crc = le::load<uint32_t>(header.data() + 24);
    uint64_t total = 0;
    if (add_overflows(kRunHeaderBytes, payload, total)) return err(invariant("text occurrence run length overflows u64"));
    const uint64_t on_disk = KORVEL_TRY(run.file.disk_length());
    // Three lengths must agree: the one carried with the run, the one the header implies and the
    // one on disk. The checksum is kept for later, since it needs the whole payload.
    if (run.length != total || on_disk != total)
        return err(invariant("text occurrence run payload length is inconsistent"));
    return OccurrenceRunReader(std::move(run.file), count, payload, crc, record_limit);
}

StorageResult<uint32_t> OccurrenceRunReader::u32() {
    // consumed_ never passes payload_, so the subtraction cannot wrap. A number that would cross
    // the end of the payload is refused before the file is read.
    if (payload_ - consumed_ < 4) return err(invariant("text occurrence run record is truncated"));
    KORVEL_TRY(file_.read_exact(4, buf_));
    running_ = crc32(buf_, running_);
    consumed_ += 4;
    return le::load<uint32_t>(buf_.data());
}

StorageResult<std::optional<Occurrence>> OccurrenceRunReader::next() {
    if (ended_) return std::optional<Occurrence>();
    // The checksum is compared here, after the last record, so records are handed out before the
    // payload has been verified as a whole. A caller has to read until it gets the empty result to
    // have that check made.
    if (returned_ == count_) {
        if (consumed_ != payload_) return err(invariant("text occurrence run has trailing or missing payload bytes"));
        if (running_ != crc_) return err(invariant("text occurrence run checksum mismatch"));
        ended_ = true;
        return std::optional<Occurrence>();
    }
    const uint32_t t = KORVEL_TRY(u32());
    // Checked before the term is read, so a damaged length cannot cause a huge allocation. The
    // buffer accepts an occurrence under the same sum and passes its budget as the limit here, so
    // a record it wrote fits.
    if (uint64_t{t} + kRecordBytes > limit_) {
        return err(invariant("text occurrence run record requires " + num(uint64_t{t} + kRecordBytes) +
                             " bytes, exceeding its build limit"));
    }
    const uint64_t left = payload_ - consumed_;
    // Twelve bytes are set aside for the three numbers after the term. With 20 bytes left a term
    // may have 8. With fewer than 12 left only an empty term passes, and the reads of the numbers
    // below then report the truncation.
    if (t > (left < 12 ? 0 : left - 12)) return err(invariant("text occurrence run term length exceeds remaining payload"));
    Occurrence o;
    if (t > 0) KORVEL_TRY(file_.read_exact(t, o.term));
    running_ = crc32(o.term, running_);
    consumed_ += t;
    if (!utf8::is_valid(o.term)) return err(invariant("text occurrence run term is not UTF-8"));
    o.document = KORVEL_TRY(u32());
    o.position = KORVEL_TRY(u32());
    o.document_length = KORVEL_TRY(u32());
    // Positions count from 0, so a document of five tokens has 4 as its highest. A document length
    // of 0 fits no occurrence.
    if (o.position >= o.document_length) return err(invariant("text occurrence run position exceeds document length"));
    ++returned_;
    return std::optional<Occurrence>(std::move(o));
}

// Merges sorted runs by holding one record of each in memory and writing the smallest again and
// again. Each run is consumed, and the result is a new run file with the same record format, so it
// can be merged again.
StorageResult<Run> merge_occurrence_runs(std::vector<Run> runs, const std::string& spool_dir, uint64_t record_limit) {
    std::vector<OccurrenceRunReader> readers;
    readers.reserve(runs.size());
    for (Run& run : runs) readers.push_back(KORVEL_TRY(OccurrenceRunReader::open(std::move(run), record_limit)));
    OccurrenceRunWriter out = KORVEL_TRY(OccurrenceRunWriter::create(spool_dir));
    std::vector<Occurrence> heads(readers.size());
    // Readers with a head, the smallest head on top (ties by reader, so the order is total).
    auto after = [&](size_t x, size_t y) {
        // The standard heap functions keep the greatest element in front, so the comparison is
        // reversed to bring the smallest head there.
        const int c = compare_occurrences(view_of(heads[x]), view_of(heads[y]));
        return c != 0 ? c > 0 : x > y;
    };
    std::vector<size_t> heap;
    for (size_t i = 0; i < readers.size(); ++i) {
        if (auto h = KORVEL_TRY(readers[i].next())) {
            // An empty run adds no index to the heap and takes no further part.
            heads[i] = std::move(*h);
            heap.push_back(i);
        }
    }
    std::make_heap(heap.begin(), heap.end(), after);
    std::optional<Occurrence> last;
    size_t last_source = 0;
    uint64_t merged = 0;
    while (!heap.empty()) {
        if (check_due(merged)) KORVEL_TRY(query_deadline::check());
        // pop_heap moves the chosen index to the back of the vector, outside the heap. Its head
        // may be replaced only while it stands there, because changing a head inside the heap
        // would break the heap's order. Below, push_heap takes the index back in, or pop_back
        // drops it once its run is used up.
        std::pop_heap(heap.begin(), heap.end(), after);
        const size_t source = heap.back();
        const Occurrence& head = heads[source];
        if (last) {
            // The same slot in two different runs gets its own message, even when the document
            // lengths differ. The check after it catches records that are equal or go backwards
            // from whatever reader.
            if (last_source != source && same_slot(view_of(*last), view_of(head)))
                return err(invariant("duplicate text occurrence encountered while merging runs"));
            if (compare_occurrences(view_of(*last), view_of(head)) >= 0)
                return err(invariant("text occurrence merge produced non-increasing records"));
        }
        KORVEL_TRY(out.write(view_of(head)));
        // `head` refers to the element being moved from, so the record has to be written first.
        // The element is filled again by the next read, or it is not looked at any more.
        last = std::move(heads[source]);
        last_source = source;
        if (auto h = KORVEL_TRY(readers[source].next())) {
            heads[source] = std::move(*h);
            std::push_heap(heap.begin(), heap.end(), after);
        } else {
            heap.pop_back();
        }
    }
    return std::move(out).finish();
}

StorageResult<Run> merge_occurrence_runs(Run first, Run second, const std::string& spool_dir, uint64_t record_limit) {
    std::vector<Run> runs;
    runs.push_back(std::move(first));
    runs.push_back(std::move(second));
    return merge_occurrence_runs(std::move(runs), spool_dir, record_limit);
}

// --- The occurrence buffer ---

struct OccurrenceBuffer::Records {
    // The term pointer leads into the arena and is valid until the records are cleared. It is null
    // for an empty term, which is why term_len has to be consulted before the bytes.
    struct Slot {
        const char* term;
        uint32_t term_len;
        uint32_t document;
        uint32_t position;
        uint32_t document_length;
    };
    // Small allocations: the smallest share (64 KiB) must not be dwarfed by one of them.
    static constexpr size_t kChunkSlots = 512;

    std::vector<std::unique_ptr<Slot[]>> chunks;
    text::TermArena arena{16 * 1024, 1024};
    // The budget is computed from these two totals, not from what the chunks and arena blocks have
    // allocated.
    uint64_t count = 0;
    uint64_t term_bytes = 0;

    void push(std::string_view term, uint32_t document, uint32_t position, uint32_t length) {
        // Chunks fill in order and are not moved when the vector of pointers grows. Record 1300
        // lies in chunk 2 at index 276, since 2 * 512 = 1024.
        const size_t chunk = count / kChunkSlots;
        if (chunk == chunks.size()) chunks.push_back(std::make_unique_for_overwrite<Slot[]>(kChunkSlots));
        chunks[chunk][count % kChunkSlots] = {arena.store(term), static_cast<uint32_t>(term.size()), document, position, length};
        ++count;
        term_bytes += term.size();
    }
    const Slot& at(uint64_t i) const { return chunks[i / kChunkSlots][i % kChunkSlots]; }
    // Slots and arena go together, because the slots point into the arena. Slot pointers taken
    // from at() end here as well.
    void clear() {
        chunks.clear();
        chunks.shrink_to_fit();
        arena.clear();
        count = 0;
        term_bytes = 0;
    }
};

namespace {
// How many runs one merge reads: two, the binary counter (tier i holds one run of 2^i spills)
// that bounds a build's merges. Merging more at once above a few MiB of share was measured
// faster; it is a change of the merge schedule, kept to one place should it be taken.
size_t merge_fan_in(uint64_t /*share*/) { return 2; }
}  // namespace

// The merge callback holds its own copies of the directory and the budget instead of a pointer to
// this object, so it keeps working after the buffer is moved. The budget doubles as the record
// limit of the readers.
OccurrenceBuffer::OccurrenceBuffer(uint64_t budget, std::string spool_dir)
    : budget_(budget),
      spool_dir_(std::move(spool_dir)),
      records_(std::make_unique<Records>()),
      slots_([dir = spool_dir_, budget](std::vector<Run> runs) { return merge_occurrence_runs(std::move(runs), dir, budget); },
             merge_fan_in(budget)) {}
OccurrenceBuffer::OccurrenceBuffer(OccurrenceBuffer&&) noexcept = default;
OccurrenceBuffer& OccurrenceBuffer::operator=(OccurrenceBuffer&&) noexcept = default;
OccurrenceBuffer::~OccurrenceBuffer() = default;

uint64_t OccurrenceBuffer::size() const { return records_->count; }
uint64_t OccurrenceBuffer::runs_written() const { return slots_.runs_spilled(); }
uint64_t OccurrenceBuffer::merges() const { return slots_.run_merges(); }
uint64_t OccurrenceBuffer::spool_bytes() const { return slots_.run_bytes(); }
std::vector<bool> OccurrenceBuffer::occupancy() const { return slots_.occupancy(); }

// Takes one occurrence and first spills the buffered ones if it would not fit beside them.
// `position` belongs to the caller and goes up by one on success alone, so after an error it still
// names the occurrence that failed.
StorageResult<void> OccurrenceBuffer::push(uint64_t& position, uint32_t document, uint32_t document_length,
                                           std::string_view term) {
    // The position is 64 bits wide so that passing the largest u32 is noticed here instead of
    // wrapping to 0 in the cast below.
    if (position > UINT32_MAX) return err(invariant("text v3 token position exceeds u32"));
    // A term's reserved capacity is its length: the arena holds it without slack.
    const uint64_t capacity = term.size();
    const StorageError overflow = invariant("text occurrence buffer accounting overflows");
    uint64_t need = 0;
    if (add_overflows(kRecordBytes, capacity, need)) return err(overflow);
    // Spilling cannot help an occurrence that is larger than the whole budget. Once this check has
    // passed, the occurrence is certain to fit in an empty buffer.
    if (need > budget_) {
        return err(precondition("one text occurrence requires " + num(need) + " logical bytes, exceeding " +
                                std::string(kMemoryVar) + "=" + num(budget_)));
    }
    // The records' capacity grows one record at a time and a spill empties it: it is the count.
    uint64_t projected = 0, slots = 0;
    // The sum is what the buffer would be charged with the new record in it. At 40 bytes a record,
    // 1,000 records with 25,000 term bytes and a new 600-byte term come to 40,040 + 25,000 + 600 =
    // 65,640, which is over a budget of 65,536 and causes a spill.
    if (__builtin_mul_overflow(records_->count + 1, kRecordBytes, &slots) ||
        add_overflows(slots, records_->term_bytes, projected) || add_overflows(projected, capacity, projected)) {
        return err(overflow);
    }
    // The spill comes before the record is stored, so the new occurrence starts the next run and
    // the charge does not exceed the budget even for a moment.
    if (projected > budget_) KORVEL_TRY(spill_run());
    records_->push(term, document, static_cast<uint32_t>(position), document_length);
    uint64_t logical = 0;
    if (__builtin_mul_overflow(records_->count, kRecordBytes, &slots) ||
        add_overflows(slots, records_->term_bytes, logical)) {
        return err(overflow);
    }
    logical_ = logical;
    // After the projection above this should hold by itself. It guards the accounting, should the
    // two sums ever be computed differently.
    if (logical_ > budget_) return err(invariant("text occurrence Vec capacity exceeded its configured logical memory budget"));
    peak_ = std::max(peak_, logical_);
    ++position;
    return {};
}

// Writes the buffered records as one sorted run and empties the buffer. The records are not moved
// for the sort: an index of small entries is ordered, neighbours are compared for duplicates, and
// the run is written in index order. An error or a cancellation before the clear leaves the
// records in the buffer.
StorageResult<void> OccurrenceBuffer::spill_run() {
    Records& r = *records_;
    // Without records no run is made, so the finish may call this whether or not something is
    // buffered.
    if (r.count == 0) return {};
    // Sorted by the first eight term bytes (big-endian, zero-padded) first, so most comparisons
    // settle without reaching the term in the arena. 16 bytes per record: with the 24 of its
    // slot, within the 40 the budget charges.
    struct Entry {
        uint64_t prefix;
        const Records::Slot* slot;
    };
    auto view = [](const Records::Slot* s) {
        return OccurrenceView{{s->term, s->term_len}, s->document, s->position, s->document_length};
    };
    {
        std::vector<Entry> order;
        order.reserve(r.count);
        uint64_t visited = 0;
        for (uint64_t i = 0; i < r.count; ++i) {
            if (check_due(visited)) KORVEL_TRY(query_deadline::check());
            const Records::Slot* s = &r.at(i);
            uint64_t prefix = 0;
            // The first byte lands in the highest bits, so comparing the integers compares the
            // bytes in order. The term "ab" gives 0x6162000000000000. The cast to uint8_t keeps
            // bytes from 0x80 up from being sign-extended and spoiling the bits above them.
            for (uint32_t b = 0; b < 8; ++b) prefix = (prefix << 8) | (b < s->term_len ? static_cast<uint8_t>(s->term[b]) : 0);
            order.push_back({prefix, s});
        }
        // Sorting a whole budget of records takes seconds: it checks for cancellation on its way,
        // and a cancelled sort's order is thrown away.
        const auto before = [](const Entry& x, const Entry& y) {
            // Equal prefixes: the bytes past the eighth decide, then the length (a term that
            // ends within the prefix is a proper prefix of the other), then the numbers.
            if (x.prefix != y.prefix) return x.prefix < y.prefix;
            const Records::Slot& a = *x.slot;
            const Records::Slot& b = *y.slot;
            // memcmp runs over the part both terms have past byte eight. If one of them ends
            // earlier, there is no such part, and the length below settles it.
            if (a.term_len > 8 && b.term_len > 8) {
                if (const int c = std::memcmp(a.term + 8, b.term + 8, std::min(a.term_len, b.term_len) - 8); c != 0) return c < 0;
            }
            // The zero padding makes "ab" and "ab" followed by a zero byte share a prefix, and the
            // length puts the shorter one first, just as compare_occurrences does.
            if (a.term_len != b.term_len) return a.term_len < b.term_len;
            if (a.document != b.document) return a.document < b.document;
            if (a.position != b.position) return a.position < b.position;
            return a.document_length < b.document_length;
        };
        KORVEL_TRY(text::sort_checked(order, before));
        // In sorted order records of one slot stand next to each other, so looking at neighbours
        // is enough. The merge compares slots only between different runs, so duplicates within
        // this run have to be found here.
        for (size_t i = 1; i < order.size(); ++i) {
            if (check_due(visited)) KORVEL_TRY(query_deadline::check());
            if (same_slot(view(order[i - 1].slot), view(order[i].slot)))
                return err(invariant("text tokenizer emitted a duplicate term/doc/position occurrence"));
        }
        OccurrenceRunWriter writer = KORVEL_TRY(OccurrenceRunWriter::create(spool_dir_));
        for (const Entry& e : order) {
            if (check_due(visited)) KORVEL_TRY(query_deadline::check());
            KORVEL_TRY(writer.write(view(e.slot)));
        }
        // The index goes before the records it points to. Both are emptied before add_spill, which
        // may start a merge that needs buffers of its own.
        order = {};
        r.clear();
        logical_ = 0;
        Run run = KORVEL_TRY(std::move(writer).finish());
        KORVEL_TRY(slots_.add_spill(std::move(run)));
    }
    // A total of UINT64_MAX is taken as the sign of an overflowed counter, here and in fold().
    if (slots_.run_bytes() == UINT64_MAX) return err(invariant("text spool byte counter overflows u64"));
    return {};
}

// Reduces the spilled runs to the final one. Records still in memory are not looked at, so
// spill_run() has to be called before this.
StorageResult<std::optional<Run>> OccurrenceBuffer::fold() && {
    std::optional<Run> run = KORVEL_TRY(std::move(slots_).fold());
    if (slots_.run_bytes() == UINT64_MAX) return err(invariant("text spool byte counter overflows u64"));
    return run;
}

// --- Output assembly ---

namespace assembly {

constexpr size_t kCopyBytes = 8192;
constexpr size_t kTermReadBytes = 16384;
constexpr size_t kZstdOutBytes = 32 * 1024;
// Spool content held in memory before it goes to a file: the usual posting, block and term
// fit, and memory stays bounded however long one gets.
constexpr size_t kSpoolMemoryBytes = 64 * 1024;

// A spool of the assembler: bytes in memory up to kSpoolMemoryBytes, then in an anonymous file.
class Spool {
public:
    explicit Spool(std::string dir) : dir_(std::move(dir)) {}

    StorageResult<void> append(std::string_view bytes) {
        // With 65,530 bytes held, six more still fit, while seven move everything to a file. Once
        // there is a file, later bytes go to it whatever their size, which keeps the order of the
        // bytes.
        if (!file_ && mem_.size() + bytes.size() <= kSpoolMemoryBytes) {
            mem_.append(bytes);
        } else {
            if (!file_) {
                file_ = KORVEL_TRY(paged_index::ScratchFile::create_in(dir_));
                KORVEL_TRY(file_->append(mem_));
                std::string().swap(mem_);
            }
            KORVEL_TRY(file_->append(bytes));
        }
        // Counts everything appended over the spool's life, including bytes that stayed in memory.
        // Draining does not lower it.
        spooled_ += bytes.size();
        return {};
    }
    // Every byte, in order, in pieces of at most kCopyBytes; the count of bytes read back.
    StorageResult<uint64_t> drain(const std::function<StorageResult<void>(std::string_view)>& sink) {
        uint64_t copied = 0;
        if (!file_) {
            for (size_t at = 0; at < mem_.size(); at += kCopyBytes) {
                const std::string_view piece = std::string_view(mem_).substr(at, kCopyBytes);
                KORVEL_TRY(sink(piece));
                copied += piece.size();
            }
            mem_.clear();
            return copied;
        }
        KORVEL_TRY(file_->rewind());
        std::string piece;
        for (;;) {
            const uint64_t left = file_->length() - copied;
            if (left == 0) break;
            const bool got = KORVEL_TRY(file_->read_exact(std::min<uint64_t>(left, kCopyBytes), piece));
            // A short read ends the loop without an error of its own. The count returned is then
            // too small, so callers have to compare it with the length they kept themselves.
            if (!got) break;
            KORVEL_TRY(sink(piece));
            copied += piece.size();
        }
        file_.reset();  // closing removes it; a later overflow starts a new one
        return copied;
    }
    bool in_memory() const { return !file_.has_value(); }
    std::string_view memory() const { return mem_; }
    void clear_memory() { mem_.clear(); }
    uint64_t spooled() const { return spooled_; }

private:
    std::string dir_;
    std::string mem_;
    std::optional<paged_index::ScratchFile> file_;
    uint64_t spooled_ = 0;
};

// One zstd frame (level 3, 32 KiB output buffer) streamed onto the end of the object, with
// the CRC-32 and the count of the bytes written.
class BlockCompressor {
public:
    explicit BlockCompressor(ZSTD_CCtx* ctx) : ctx_(ctx) {}
    StorageResult<void> begin(paged_index::ScratchFile* out, std::string_view label) {
        out_ = out;
        // Kept as a view for error messages, so the label must outlive the frame.
        label_ = label;
        crc_ = 0;
        written_ = 0;
        // Drops whatever an earlier, unfinished frame left in the shared context. The compression
        // level is then set again for the new frame.
        const size_t rc = ZSTD_CCtx_reset(ctx_, ZSTD_reset_session_only);
        if (ZSTD_isError(rc)) return err(failure(ZSTD_getErrorName(rc)));
        const size_t lv = ZSTD_CCtx_setParameter(ctx_, ZSTD_c_compressionLevel, text_v3::kZstdLevel);
        if (ZSTD_isError(lv)) return err(failure(ZSTD_getErrorName(lv)));
        return {};
    }
    StorageResult<void> write(std::string_view in) { return pump(in, ZSTD_e_continue); }
    StorageResult<void> end() { return pump({}, ZSTD_e_end); }
    uint64_t written() const { return written_; }
    uint32_t crc() const { return crc_; }

private:
    StorageError failure(std::string_view why) const {
        return invariant("text v3 " + std::string(label_) + " compression failed: " + std::string(why));
    }
    // Feeds the compressor and appends each filled output buffer to the object, so a frame of any
    // size passes through 32 KiB. The checksum and the count cover the compressed bytes, not the
    // input.
    StorageResult<void> pump(std::string_view data, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{data.data(), data.size(), 0};
        for (;;) {
            ZSTD_outBuffer o{buf_, sizeof buf_, 0};
            const size_t left = ZSTD_compressStream2(ctx_, &o, &in, mode);
            if (ZSTD_isError(left)) return err(failure(ZSTD_getErrorName(left)));
            if (o.pos > 0) {
                const std::string_view piece(buf_, o.pos);
                KORVEL_TRY(out_->append(piece));
                crc_ = crc32(piece, crc_);
                written_ += o.pos;
            }
            // While data is being written, the loop is done when the input has been taken; zstd
            // may still hold some of it inside. At the end of the frame it goes on until zstd
            // reports that nothing is left to flush.
            const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (done) return {};
        }
    }

    ZSTD_CCtx* ctx_;
    paged_index::ScratchFile* out_ = nullptr;
    std::string_view label_;
    uint32_t crc_ = 0;
    uint64_t written_ = 0;
    char buf_[kZstdOutBytes];
};

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Reads of a spool file at arbitrary positions through one 64 KiB window.
class SpoolCursor {
public:
    explicit SpoolCursor(paged_index::ScratchFile& f) : f_(f) {}
    // The view returned lies in one of the two buffers and is valid until the next call, so
    // callers copy what they want to keep.
    StorageResult<std::string_view> get(uint64_t pos, uint64_t n) {
        if (pos < start_ || pos + n > start_ + window_.size()) {
            // A read larger than the window gets a buffer of its own and leaves the window as it
            // was.
            if (n > kWindow) {
                big_ = KORVEL_TRY(f_.read_at(pos, n));
                if (big_.size() != n) return err(StorageError(IoError{0, "failed to fill whole buffer"}));
                return std::string_view(big_);
            }
            // The window is refilled from the requested position onward, which suits a walk
            // forward. Near the end of the file it may come back shorter than 64 KiB, and that is
            // an error only if the requested bytes are not all there.
            window_ = KORVEL_TRY(f_.read_at(pos, kWindow));
            start_ = pos;
            if (window_.size() < n) return err(StorageError(IoError{0, "failed to fill whole buffer"}));
        }
        return std::string_view(window_).substr(pos - start_, n);
    }

private:
    static constexpr uint64_t kWindow = 64 * 1024;
    paged_index::ScratchFile& f_;
    std::string window_, big_;
    uint64_t start_ = 0;
};

}  // namespace assembly

using assembly::BlockCompressor;
using assembly::CCtxFree;
using assembly::Spool;
using assembly::SpoolCursor;
using assembly::kTermReadBytes;

// Everything the assembler has open at one moment. The three spools are nested: positions of the
// open posting are drained into the open block, the block is compressed into the object, and its
// reference joins the refs of the open term. Each count holds the bytes waiting in its spool, so
// every drain can be checked against it.
struct OutputAssembler::State {
    paged_index::ScratchFile* output = nullptr;
    std::string dir;
    std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx;
    std::unique_ptr<BlockCompressor> compressor;
    Spool positions, block, refs;
    uint64_t positions_count = 0, block_count = 0, refs_count = 0;
    paged_index::ScratchFile term_spool;
    uint64_t term_records = 0, term_bytes = 0;
    paged_index::ScratchFile directory_spool;
    uint64_t directory_records = 0, directory_bytes = 0;

    std::optional<std::string> current_term;
    // The open posting.
    bool posting_open = false;
    uint32_t posting_document = 0, posting_length = 0, posting_tf = 0;
    std::optional<uint32_t> last_position;
    // The open block.
    uint32_t block_postings = 0;
    std::optional<uint32_t> block_first, block_last;
    // The minimum starts at the largest u32, so the first posting of a block sets it.
    uint32_t block_max_tf = 0, block_min_len = UINT32_MAX;
    // The open term.
    uint64_t term_blocks = 0;
    uint32_t term_df = 0;
    uint64_t finished_terms = 0;

    State(paged_index::ScratchFile& out, std::string d, paged_index::ScratchFile terms, paged_index::ScratchFile dir_spool)
        : output(&out), dir(d), positions(d), block(d), refs(d), term_spool(std::move(terms)),
          directory_spool(std::move(dir_spool)) {}

    std::string varint;

    // `count` must be the counter that belongs to `spool`, since the drains compare the two. The
    // limit is tested after the append, so a spool can pass it by one encoded number before the
    // build fails.
    StorageResult<void> append_varint(Spool& spool, uint64_t& count, uint64_t value) {
        varint.clear();
        text_v3::append_varint(varint, value);
        KORVEL_TRY(spool.append(varint));
        if (add_overflows(count, varint.size(), count)) return err(invariant("text posting spool length overflows u64"));
        if (count > kMaxSpoolBytes)
            return err(precondition("one text posting block requires more than " + num(kMaxSpoolBytes) + " encoded bytes"));
        return {};
    }

    // Closes the open posting: its document, frequency and length go to the block, followed by its
    // positions. With no posting open it does nothing, so finish_term can call it without asking.
    StorageResult<void> push_posting() {
        if (!posting_open) return {};
        posting_open = false;
        if (posting_tf == 0) return err(invariant("text posting has no positions"));
        // The first posting of a block stores its document number whole and later ones the
        // distance to the one before. Documents 7, 12 and 20 become 7, 5 and 8, so a block can be
        // decoded without its predecessor.
        uint32_t delta = posting_document;
        if (block_postings > 0) {
            if (posting_document <= *block_last) return err(invariant("text v3 builder received unsorted postings"));
            delta = posting_document - *block_last;
        }
        KORVEL_TRY(append_varint(block, block_count, delta));
        KORVEL_TRY(append_varint(block, block_count, posting_tf));
        KORVEL_TRY(append_varint(block, block_count, posting_length));
        // This second copy stands directly before the positions and equals the number of position
        // values that follow.
        KORVEL_TRY(append_varint(block, block_count, posting_tf));
        uint64_t sum = 0;
        // The joined size is checked before the positions are copied, so a block over the limit is
        // refused while the positions still sit in their own spool.
        if (add_overflows(block_count, positions_count, sum)) return err(invariant("text posting spool length overflows u64"));
        if (sum > kMaxSpoolBytes) {
            return err(precondition("one text posting block requires " + num(sum) +
                                    " encoded bytes, exceeding the wire-format limit " + num(kMaxSpoolBytes)));
        }
        const uint64_t copied = KORVEL_TRY(positions.drain([&](std::string_view piece) { return block.append(piece); }));
        if (copied != positions_count) return err(invariant("text posting spool length changed while streaming"));
        positions_count = 0;
        // The drain appends to the block spool directly, past append_varint, so the block's
        // counter takes the sum computed above.
        block_count = sum;
        last_position.reset();
        if (block_postings == UINT32_MAX) return err(invariant("text posting block count exceeds u32"));
        ++block_postings;
        if (!block_first) block_first = posting_document;
        block_last = posting_document;
        block_max_tf = std::max(block_max_tf, posting_tf);
        block_min_len = std::min(block_min_len, posting_length);
        if (term_df == UINT32_MAX) return err(invariant("text term document frequency exceeds u32"));
        ++term_df;
        // Has to be zero between postings: the assembler's finish() treats a leftover frequency as
        // unfinished state.
        posting_tf = 0;
        // A full block is written at once. Further postings of the same term open a new block,
        // which starts again with a whole document number.
        if (block_postings == text_v3::kMaxPostingsPerBlock) KORVEL_TRY(flush_posting_block());
        return {};
    }

    // Compresses the open block onto the end of the object and notes its place for the term's
    // entry. An empty block is skipped, which happens when the last posting of a term had just
    // filled one.
    StorageResult<void> flush_posting_block() {
        if (block_postings == 0) return {};
        std::string count;
        text_v3::append_varint(count, block_postings);
        uint64_t raw = 0;
        // The raw length is what a reader gets after decompression: the posting count as a varint
        // plus the block's bytes.
        if (add_overflows(count.size(), block_count, raw)) return err(invariant("text v3 posting raw length overflows u64"));
        if (raw > text_v3::kMaxRawBytes) {
            return err(precondition("text v3 posting block requires " + num(raw) +
                                    " raw bytes, exceeding the wire-format limit"));
        }
        // Taken before the frame starts, because the compressor appends to the same file and moves
        // its end.
        const uint64_t offset = output->length();
        KORVEL_TRY(compressor->begin(output, text_v3::kPosting));
        KORVEL_TRY(compressor->write(count));
        const uint64_t copied = KORVEL_TRY(block.drain([&](std::string_view piece) { return compressor->write(piece); }));
        if (copied != block_count) return err(invariant("text posting spool length changed while streaming"));
        block_count = 0;
        KORVEL_TRY(compressor->end());
        const uint64_t stored = compressor->written();
        // The compressed size is known only once the frame is complete, so this limit is tested
        // after the bytes are in the object. The error then ends the build.
        if (stored > text_v3::kMaxStoredBytes) {
            return err(precondition("text v3 posting block requires " + num(stored) +
                                    " wire bytes, exceeding the wire-format limit " + num(text_v3::kMaxStoredBytes)));
        }
        // The reference has to be built before the resets below, which clear the document bounds
        // and score limits it carries.
        const text_v3::PostingBlockRef ref{{offset, static_cast<uint32_t>(stored), static_cast<uint32_t>(raw), compressor->crc()},
                                           *block_first, *block_last, block_max_tf, block_min_len};
        block_first.reset();
        block_last.reset();
        block_max_tf = 0;
        block_min_len = UINT32_MAX;
        block_postings = 0;
        std::string encoded;
        text_v3::encode_posting_block_ref(encoded, ref);
        KORVEL_TRY(refs.append(encoded));
        if (add_overflows(refs_count, encoded.size(), refs_count)) return err(invariant("text posting spool length overflows u64"));
        if (refs_count > kMaxSpoolBytes)
            return err(precondition("one text posting block requires more than " + num(kMaxSpoolBytes) + " encoded bytes"));
        if (term_blocks == UINT64_MAX) return err(invariant("text term posting-block count overflows u64"));
        ++term_blocks;
        return {};
    }

    StorageResult<void> finish_term() {
        if (!current_term) return {};
        const std::string term = std::move(*current_term);
        current_term.reset();
        // The open posting goes into the block before the block is flushed; the other way round
        // the term's last document would end up in the next term's block.
        KORVEL_TRY(push_posting());
        KORVEL_TRY(flush_posting_block());
        const uint64_t blocks = term_blocks;
        const uint32_t df = term_df;
        term_blocks = 0;
        term_df = 0;
        // A term is opened by an occurrence, so it must have at least one posting, one block and
        // one block reference by now.
        if (blocks == 0 || df == 0 || refs_count == 0) return err(invariant("text external builder produced an empty term"));
        // The entry begins with the term behind its length, the document frequency and the number
        // of blocks. The block references follow, and together they form the body that the length
        // and checksum in front of it describe.
        std::string header;
        BinaryWriter w(header);
        w.bytes(term);
        w.u32(df);
        w.u64(blocks);
        uint64_t body = 0;
        if (add_overflows(header.size(), refs_count, body)) return err(invariant("text term spool record length overflows u64"));
        if (body > text_v3::kMaxRawBytes) {
            return err(precondition("one text term directory entry requires " + num(body) +
                                    " bytes, exceeding the wire-format limit"));
        }
        if (refs.in_memory()) {
            // The whole body is at hand: its length and checksum go first, with no rewrite.
            uint32_t crc = crc32(header);
            crc = crc32(refs.memory(), crc);
            std::string head;
            put_u32(head, static_cast<uint32_t>(body));
            put_u32(head, crc);
            KORVEL_TRY(term_spool.append(head));
            KORVEL_TRY(term_spool.append(header));
            KORVEL_TRY(term_spool.append(refs.memory()));
            if (refs.memory().size() != refs_count) return err(invariant("text posting spool length changed while streaming"));
            refs.clear_memory();
        } else {
            const uint64_t start = term_spool.length();
            // The references have gone to a file, so the checksum is not known until they have
            // been streamed. Eight bytes are left free and filled in by write_at afterwards.
            KORVEL_TRY(term_spool.append(std::string(8, '\0')));
            uint32_t crc = crc32(header);
            uint64_t through = header.size();
            KORVEL_TRY(term_spool.append(header));
            const uint64_t copied = KORVEL_TRY(refs.drain([&](std::string_view piece) -> StorageResult<void> {
                crc = crc32(piece, crc);
                through += piece.size();
                return term_spool.append(piece);
            }));
            if (copied != refs_count) return err(invariant("text posting spool length changed while streaming"));
            if (through != body) return err(invariant("text term spool payload length changed while streaming"));
            std::string head;
            put_u32(head, static_cast<uint32_t>(body));
            put_u32(head, crc);
            KORVEL_TRY(term_spool.write_at(start, head));
        }
        refs_count = 0;
        if (term_records == UINT64_MAX) return err(invariant("text term spool count overflows u64"));
        ++term_records;
        // The extra eight bytes are the length and the checksum in front of the body. finish()
        // compares this total with the spool's length on disk.
        if (add_overflows(term_bytes, body + 8, term_bytes)) return err(invariant("text term spool length overflows u64"));
        if (finished_terms == UINT64_MAX) return err(invariant("text term count overflows u64"));
        ++finished_terms;
        return {};
    }

    struct Locator {
        uint64_t position;
        uint64_t length;
        uint32_t crc;
    };

    // Copies the listed term entries from the spool into one compressed block and verifies each
    // entry's checksum on the way. The entries come in term order, and their spool framing is left
    // out.
    StorageResult<text_v3::BlockRef> write_dictionary_block(SpoolCursor& cursor, const std::vector<Locator>& chunk) {
        if (chunk.empty() || chunk.size() > text_v3::kMaxTermsPerBlock)
            return err(invariant("text dictionary spool chunk cardinality is invalid"));
        // Starts at the eight bytes of the term count that opens the block. Entries of 100 and 60
        // bytes give a raw length of 168.
        uint64_t raw = 8;
        for (const Locator& l : chunk)
            if (add_overflows(raw, l.length, raw)) return err(invariant("text dictionary raw length overflows u64"));
        if (raw > text_v3::kMaxRawBytes) {
            return err(precondition("text v3 dictionary block requires " + num(raw) +
                                    " raw bytes, exceeding the wire-format limit " + num(text_v3::kMaxRawBytes)));
        }
        const uint64_t offset = output->length();
        KORVEL_TRY(compressor->begin(output, text_v3::kDictionary));
        std::string count;
        put_u64(count, chunk.size());
        KORVEL_TRY(compressor->write(count));
        for (const Locator& l : chunk) {
            uint32_t crc = 0;
            // Reading in pieces of 16 KiB keeps a long entry out of memory, and each piece is
            // small enough to be served through the cursor's window.
            for (uint64_t at = 0; at < l.length; at += kTermReadBytes) {
                const std::string_view piece =
                    KORVEL_TRY(cursor.get(l.position + at, std::min<uint64_t>(kTermReadBytes, l.length - at)));
                crc = crc32(piece, crc);
                KORVEL_TRY(compressor->write(piece));
            }
            // By now the entry has been passed to the compressor, so the mismatch is reported by
            // failing the build, not by skipping the entry.
            if (crc != l.crc) return err(invariant("text term spool checksum mismatch"));
        }
        KORVEL_TRY(compressor->end());
        const uint64_t stored = compressor->written();
        if (stored > text_v3::kMaxStoredBytes) {
            return err(precondition("text v3 dictionary block requires " + num(stored) +
                                    " wire bytes, exceeding the wire-format limit " + num(text_v3::kMaxStoredBytes)));
        }
        return text_v3::BlockRef{offset, static_cast<uint32_t>(stored), static_cast<uint32_t>(raw), compressor->crc()};
    }

    // Stores one dictionary block's first term, last term and place behind a length and a
    // checksum, both of which copy_dictionary_directory checks when it reads the record back.
    StorageResult<void> append_sparse_directory_record(const text_v3::DictionaryBlockRef& ref) {
        std::string encoded;
        text_v3::encode_dictionary_block_ref(encoded, ref);
        if (encoded.size() > UINT32_MAX) return err(invariant("text sparse directory record exceeds u32"));
        std::string head;
        put_u32(head, static_cast<uint32_t>(encoded.size()));
        put_u32(head, crc32(encoded));
        KORVEL_TRY(directory_spool.append(head));
        KORVEL_TRY(directory_spool.append(encoded));
        if (directory_records == UINT64_MAX) return err(invariant("text sparse directory count overflows u64"));
        ++directory_records;
        if (add_overflows(directory_bytes, encoded.size() + 8, directory_bytes))
            return err(invariant("text sparse directory length overflows u64"));
        return {};
    }
};

OutputAssembler::OutputAssembler(std::unique_ptr<State> s) : s_(std::move(s)) {}
OutputAssembler::OutputAssembler(OutputAssembler&&) noexcept = default;
OutputAssembler::~OutputAssembler() = default;

// The assembler keeps a pointer to `output`, so the file object must outlive it and stay where it
// is while blocks are being written.
StorageResult<OutputAssembler> OutputAssembler::create(paged_index::ScratchFile& output, const std::string& spool_dir) {
    paged_index::ScratchFile terms = KORVEL_TRY(paged_index::ScratchFile::create_in(spool_dir));
    paged_index::ScratchFile directory = KORVEL_TRY(paged_index::ScratchFile::create_in(spool_dir));
    auto s = std::make_unique<State>(output, spool_dir, std::move(terms), std::move(directory));
    s->cctx.reset(ZSTD_createCCtx());
    if (!s->cctx) return err(invariant("text v3 posting compression failed: cannot create a zstd context"));
    s->compressor = std::make_unique<BlockCompressor>(s->cctx.get());
    return OutputAssembler(std::move(s));
}

uint64_t OutputAssembler::term_count() const { return s_->term_records; }
uint64_t OutputAssembler::directory_count() const { return s_->directory_records; }
uint64_t OutputAssembler::spool_bytes() const {
    uint64_t total = 0;
    // The sum stops at UINT64_MAX instead of wrapping. The first three numbers include bytes that
    // were held in memory and did not reach a file.
    for (uint64_t v : {s_->positions.spooled(), s_->block.spooled(), s_->refs.spooled(), s_->term_bytes, s_->directory_bytes})
        total = total > UINT64_MAX - v ? UINT64_MAX : total + v;
    return total;
}

// Reads the one sorted run and cuts it into terms and postings. A change of term or document is
// noticed at the first occurrence of the next one, so the closing calls come before that
// occurrence is added.
StorageResult<void> OutputAssembler::consume_final_run(Run run, uint64_t record_limit) {
    State& s = *s_;
    OccurrenceRunReader reader = KORVEL_TRY(OccurrenceRunReader::open(std::move(run), record_limit));
    std::optional<Occurrence> previous;
    uint64_t consumed = 0;
    for (;;) {
        if (check_due(consumed)) KORVEL_TRY(query_deadline::check());
        std::optional<Occurrence> r = KORVEL_TRY(reader.next());
        if (!r) break;
        if (previous && compare_occurrences(view_of(*previous), view_of(*r)) >= 0)
            return err(invariant("final text occurrence run is not strictly sorted"));
        // This has to precede the document test. Two terms may both occur in the same document,
        // and the document number alone would then not show that a new posting begins.
        if (s.current_term && *s.current_term != r->term) KORVEL_TRY(s.finish_term());
        if (!s.current_term) s.current_term = r->term;
        if (s.posting_open && s.posting_document != r->document) KORVEL_TRY(s.push_posting());
        if (s.posting_open && s.posting_length != r->document_length)
            return err(invariant("text occurrence document metadata is inconsistent"));
        if (!s.posting_open) {
            s.posting_open = true;
            s.posting_document = r->document;
            s.posting_length = r->document_length;
            s.posting_tf = 0;
            s.last_position.reset();
        }
        // The first position is stored as it is and later ones as distances, so positions 3, 8 and
        // 9 become 3, 5 and 1.
        const uint32_t base = s.last_position.value_or(0);
        if (s.last_position && *s.last_position >= r->position)
            return err(invariant("text occurrence positions are not strictly increasing"));
        KORVEL_TRY(s.append_varint(s.positions, s.positions_count, r->position - base));
        if (s.posting_tf == UINT32_MAX) return err(invariant("text posting term frequency exceeds u32"));
        ++s.posting_tf;
        s.last_position = r->position;
        previous = std::move(r);
    }
    // No later occurrence closes the last term, so it is closed here. After an empty run this does
    // nothing.
    return s.finish_term();
}

// Makes the dictionary in a second pass, after the last posting block is written, so its blocks
// follow the postings in the object. It walks the term spool, checks each entry's framing and
// order, and writes a block and a directory record for each group of entries.
StorageResult<void> OutputAssembler::finish() {
    State& s = *s_;
    // A term or posting left open would be missing from the term spool, so the pass refuses to
    // begin unless consume_final_run has closed everything.
    if (s.current_term || s.posting_open || s.posting_tf != 0 || s.last_position || s.positions_count != 0 ||
        s.block_count != 0 || s.block_postings != 0 || s.term_blocks != 0 || s.term_df != 0) {
        return err(invariant("text output assembler retained unfinished state"));
    }
    const uint64_t length = KORVEL_TRY(s.term_spool.disk_length());
    if (length != s.term_bytes) return err(invariant("text term spool length is inconsistent"));
    SpoolCursor cursor(s.term_spool);
    uint64_t pos = 0;
    uint64_t remaining = s.term_records;
    std::optional<std::string> previous;
    std::vector<State::Locator> chunk;
    uint64_t terms = 0;
    while (remaining > 0) {
        const uint64_t take = std::min<uint64_t>(remaining, text_v3::kMaxTermsPerBlock);
        chunk.clear();
        std::string first, last;
        for (uint64_t i = 0; i < take; ++i) {
            if (check_due(terms)) KORVEL_TRY(query_deadline::check());
            // pos does not pass the length, because each entry's end is checked before pos moves
            // there. The subtraction therefore cannot wrap.
            if (length - pos < 8) return err(invariant("text term spool record range is invalid"));
            const std::string_view head = KORVEL_TRY(cursor.get(pos, 8));
            const uint32_t g = le::load<uint32_t>(head.data());
            const uint32_t crc = le::load<uint32_t>(head.data() + 4);
            if (g > text_v3::kMaxRawBytes || g > length) return err(invariant("text term spool record length is invalid"));
            const uint64_t body = pos + 8;
            uint64_t end = 0;
            if (add_overflows(body, g, end) || end > length) return err(invariant("text term spool record range is invalid"));
            // The body starts with the term's length in eight bytes, so it cannot be shorter than
            // that. A body of 30 bytes leaves at most 22 for the term.
            if (g < 8) return err(invariant("text term spool term length is invalid"));
            const uint64_t m = le::load<uint64_t>(KORVEL_TRY(cursor.get(body, 8)).data());
            if (m > text_v3::kMaxRawBytes || m > g - 8) return err(invariant("text term spool term length is invalid"));
            // Copied out of the cursor's buffer, which the next read may replace.
            std::string term(KORVEL_TRY(cursor.get(body + 8, m)));
            if (!utf8::is_valid(term)) return err(invariant("text term is not utf8: invalid utf-8 sequence"));
            // `previous` is kept across groups, so the order holds from one block to the next and
            // not just inside a block.
            if (previous && !(*previous < term)) return err(invariant("text term spool is not strictly sorted"));
            // Only the place of the body is noted. write_dictionary_block goes back to read the
            // entries again, and the cursor then returns to `pos` for the next group.
            chunk.push_back({body, g, crc});
            if (i == 0) first = term;
            last = term;
            previous = std::move(term);
            pos = end;
        }
        const text_v3::BlockRef ref = KORVEL_TRY(s.write_dictionary_block(cursor, chunk));
        KORVEL_TRY(s.append_sparse_directory_record({std::move(first), std::move(last), ref}));
        remaining -= take;
    }
    // The loop is driven by the record count, so this confirms that the counted entries fill the
    // spool exactly.
    if (pos != length) return err(invariant("text term spool has trailing bytes"));
    const uint64_t dir_length = KORVEL_TRY(s.directory_spool.disk_length());
    if (dir_length != s.directory_bytes) return err(invariant("text sparse directory spool length is inconsistent"));
    KORVEL_TRY(s.directory_spool.rewind());
    return {};
}

// Streams the directory records to `sink` without their framing, one call for each block. finish()
// has to come first, because it writes these records.
StorageResult<void> OutputAssembler::copy_dictionary_directory(
    const std::function<StorageResult<void>(std::string_view)>& sink) {
    State& s = *s_;
    const uint64_t length = KORVEL_TRY(s.directory_spool.disk_length());
    KORVEL_TRY(s.directory_spool.rewind());
    std::string head, record, out;
    uint64_t pos = 0;
    uint64_t copied = 0;
    for (uint64_t i = 0; i < s.directory_records; ++i) {
        if (check_due(copied)) KORVEL_TRY(query_deadline::check());
        const bool got = KORVEL_TRY(s.directory_spool.read_exact(8, head));
        if (!got) return err(invariant("text sparse directory record length is invalid"));
        const uint32_t e = le::load<uint32_t>(head.data());
        const uint32_t crc = le::load<uint32_t>(head.data() + 4);
        if (e > kMaxSpoolBytes || e > length) return err(invariant("text sparse directory record length is invalid"));
        if (e > 0 && !KORVEL_TRY(s.directory_spool.read_exact(e, record)))
            return err(invariant("text sparse directory record length is invalid"));
        // read_exact is not called for an empty record, so the bytes of the previous one have to
        // be removed before the checksum is taken.
        if (e == 0) record.clear();
        if (crc32(record) != crc) return err(invariant("text sparse directory checksum mismatch"));
        BinaryReader r(record);
        auto first = r.text();
        // A failed read is passed along instead of reading on, so the single test below reports
        // the first error.
        auto last = first.ok() ? r.text() : first;
        auto tail = last.ok() ? r.raw(text_v3::kBlockRefBytes) : last;
        if (!tail.ok()) return err(invariant(tail.error().message));
        // The record is taken apart and written again from its fields, so bytes left over behind
        // the block reference would not reach the footer.
        out.clear();
        BinaryWriter w(out);
        w.bytes(*first);
        w.bytes(*last);
        w.raw(*tail);
        KORVEL_TRY(sink(out));
        pos += 8 + e;
    }
    // Together with the record count this shows that the spool held exactly the records that were
    // copied.
    if (pos != length) return err(invariant("text sparse directory has trailing bytes"));
    return {};
}

}  // namespace korvel::text_v3_external
