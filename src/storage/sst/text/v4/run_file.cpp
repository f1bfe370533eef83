/*
 * Spools sorted records to a file, reads them back with checks and merges several such files into
 * one. encode_record gathers records in pending_, flush_pending moves that block to the file and
 * extends the checksum, and write_run fills in the reserved header. On the way back, open checks
 * the header, next_view decodes records from a buffer that take and fill keep supplied, and the
 * checksum is compared after the last record. RunMerge holds the current record of its readers in
 * a heap, and merge_runs feeds its output to a new writer.
 */
#include "storage/sst/text/v4/run_file.h"
#include "storage/sst/text/v4/errors.h"

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/query_deadline.h"
#include "core/utf8.h"
#include "storage/store/fs_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace korvel::text_v4 {
namespace {


constexpr uint8_t kTagDf = 1, kTagOccurrence = 2, kTagFilter = 3, kTagStatistic = 4;

// Maps by enumerator instead of casting, so the bytes in the file do not depend on the numeric
// values of SortKind.
uint8_t run_tag(SortKind k) {
    switch (k) {
        case SortKind::FilterMember: return kTagFilter;
        case SortKind::DerivedDf: return kTagDf;
        case SortKind::ExplicitDf: return kTagStatistic;
        case SortKind::Occurrence: return kTagOccurrence;
    }
    // Zero is not a valid tag: next_view rejects a record that carries it.
    return 0;
}

// Neither helper checks the length; RunReader::open calls them only once it holds a full header.
uint32_t get_u32(std::string_view s) { return le::load_u32(s.data()); }
uint64_t get_u64(std::string_view s) { return le::load_u64(s.data()); }

}  // namespace

StorageResult<RunWriter> RunWriter::create(const std::string& spool_dir) {
    auto file = KORVEL_TRY(paged_index::ScratchFile::create_in(spool_dir));
    // Count, length and checksum are known only at the end, so their place is reserved first and
    // the payload starts at byte 28.
    KORVEL_TRY(file.append(std::string(kRunHeaderBytes, '\0')));
    return RunWriter(std::move(file));
}

StorageResult<void> RunWriter::flush_pending() {
    if (pending_.empty()) return {};
    KORVEL_TRY(file_.append(pending_));
    // The sum continues from the previous block, so it equals one CRC over the whole payload
    // wherever the blocks were cut. RunReader::fill depends on this, as its blocks need not line
    // up with these.
    crc_ = crc32(pending_, crc_);
    pending_.clear();
    return {};
}

StorageResult<void> RunWriter::encode_record(std::string_view term, const SortFields& f) {
    if (term.size() > UINT32_MAX) return err(StorageError::precondition("text v4 run term exceeds u32"));
    // A record takes 4 bytes for the term length and 18 for the fixed fields besides the term, so
    // a 3-byte term gives 25.
    const uint64_t n = term.size() + kRunRecordFixedBytes;
    if (n > UINT64_MAX - payload_) return err(invariant("text v4 run length overflows"));
    // Records gather in a block that reaches the file (and the checksum) whole: a merge writes
    // tens of millions of records of a few dozen bytes.
    if (pending_.size() + n > kRunWriteBlock) KORVEL_TRY(flush_pending());
    // A record larger than the block is not split: it goes into the emptied buffer whole and
    // leaves with the next flush.
    const size_t at = pending_.size();
    pending_.resize(at + n);
    char* p = pending_.data() + at;
    le::store_u32(p, static_cast<uint32_t>(term.size()));
    if (!term.empty()) std::memcpy(p + 4, term.data(), term.size());
    p += 4 + term.size();
    // From here p points at the 18 fixed bytes: tag at 0, a at 1, b at 9, c at 13, d at 17.
    // next_view decodes by the same offsets, so the two must change together.
    p[0] = static_cast<char>(run_tag(f.kind));
    le::store_u64(p + 1, f.a);
    // Fields that a kind does not use are stored as zero whatever the caller left in them, because
    // next_view rejects a record with other values there.
    le::store_u32(p + 9, f.kind == SortKind::Occurrence ? f.position : 0);
    le::store_u32(p + 13, f.kind == SortKind::Occurrence ? f.token_count : 0);
    p[17] = f.kind == SortKind::DerivedDf ? static_cast<char>(f.sign) : '\0';
    payload_ += n;
    if (count_ == UINT64_MAX) return err(invariant("text v4 run count overflows"));
    ++count_;
    return {};
}

StorageResult<Run> RunWriter::write_run() && {
    KORVEL_TRY(flush_pending());
    pending_ = {};
    std::string header(kRunMagic);
    le::append_u64(header, count_);
    le::append_u64(header, payload_);
    le::append_u32(header, crc_);
    KORVEL_TRY(file_.write_at(0, header));
    if (payload_ > UINT64_MAX - kRunHeaderBytes) return err(invariant("text v4 run total length overflows"));
    const uint64_t total = payload_ + kRunHeaderBytes;
    // payload_ is the sum of the encoded sizes, so this catches bytes that did not reach the file.
    // A run without records is still 28 bytes long.
    if (KORVEL_TRY(file_.disk_length()) != total) return err(invariant("text v4 run file length mismatch"));
    KORVEL_TRY(file_.rewind());
    return Run{std::move(file_), total};
}

StorageResult<RunReader> RunReader::open(Run run, uint64_t record_limit) {
    KORVEL_TRY(run.file.rewind());
    std::string header;
    if (int e = fs::pread_full(run.file.fd(), 0, kRunHeaderBytes, header)) {
        return err(StorageError(IoError::from_errno(e, "text v4 run read")));
    }
    // A short file is not an errno failure, so the size is tested before fields are cut out of the
    // header.
    if (header.size() != kRunHeaderBytes) return err(StorageError(IoError{0, "failed to fill whole buffer"}));
    if (std::string_view(header).substr(0, 8) != kRunMagic) return err(invariant("text v4 run magic mismatch"));
    const uint64_t count = get_u64(std::string_view(header).substr(8));
    const uint64_t payload = get_u64(std::string_view(header).substr(16));
    const uint32_t crc = get_u32(std::string_view(header).substr(24));
    if (payload > UINT64_MAX - kRunHeaderBytes) return err(invariant("text v4 run length overflows"));
    const uint64_t total = payload + kRunHeaderBytes;
    // The header's length, the one carried in Run and the file's own must agree; later reads can
    // then be bounded by the payload length alone.
    if (run.length != total || KORVEL_TRY(run.file.disk_length()) != total) {
        return err(invariant("text v4 run header length mismatch"));
    }
    return RunReader(std::move(run.file), count, payload, crc, record_limit);
}

// Moves what is left to the front and reads whole blocks after it (at least what the record
// still lacks, never past the payload), checksumming them as they arrive; the sum is compared
// once every byte was read.
StorageResult<void> RunReader::fill(uint64_t n) {
    // Between calls end_ - begin_ equals fetched_ - bytes_read_: what was read from the file but
    // not yet consumed.
    const size_t left = end_ - begin_;
    const uint64_t room = std::max<uint64_t>(n, kRunReadBlock);
    if (room > capacity_) {
        auto grown = std::make_unique_for_overwrite<char[]>(room);
        if (left > 0) std::memcpy(grown.get(), buf_.get() + begin_, left);
        buf_ = std::move(grown);
        capacity_ = room;
    } else if (left > 0) {
        // The unread tail may overlap its new place at the front, which memcpy does not allow.
        std::memmove(buf_.get(), buf_.get() + begin_, left);
    }
    begin_ = 0;
    end_ = left;
    // take has checked n against the unread payload, so this covers at least the n - left bytes
    // still lacking. With a 65536-byte buffer, 10 bytes left and 1000 payload bytes unfetched,
    // want is 1000.
    const uint64_t want = std::min<uint64_t>(capacity_ - left, payload_ - fetched_);
    uint64_t got = 0;
    if (int e = fs::pread_full(file_.fd(), kRunHeaderBytes + fetched_, want, buf_.get() + left, got)) {
        return err(StorageError(IoError::from_errno(e, "text v4 run read")));
    }
    if (got != want) return err(StorageError(IoError{0, "failed to fill whole buffer"}));
    running_crc_ = crc32(std::string_view(buf_.get() + left, want), running_crc_);
    fetched_ += want;
    end_ = left + want;
    return {};
}

StorageResult<const char*> RunReader::take(uint64_t n) {
    if (n > payload_ - bytes_read_) return err(invariant("text v4 run record is truncated"));
    if (end_ - begin_ < n) KORVEL_TRY(fill(n));
    const char* out = buf_.get() + begin_;
    begin_ += n;
    bytes_read_ += n;
    return out;
}

StorageResult<void> RunReader::release() {
    constexpr uint64_t kStep = uint64_t{32} << 20;
    // done_ is set only after the checksum matched, so an unverified run keeps its contents.
    if (!done_) return err(invariant("text v4 run released before it was read to its end"));
    buf_.reset();
    capacity_ = begin_ = end_ = 0;
    // Cuts the file from its end in 32 MiB steps: a run of about 70 MiB shrinks to 38, then 6,
    // then 0.
    for (uint64_t length = kRunHeaderBytes + payload_; length > 0;) {
        length -= std::min(length, kStep);
        // A failed shrink leaves the space to the close, as before.
        if (::ftruncate(file_.fd(), static_cast<off_t>(length)) != 0) return {};
        KORVEL_TRY(query_deadline::check());
    }
    return {};
}

StorageResult<std::optional<SortRecord>> RunReader::next_record() {
    auto view = KORVEL_TRY(next_view());
    if (!view) return std::optional<SortRecord>();
    return std::optional<SortRecord>(SortRecord{std::string(view->term), view->fields});
}

StorageResult<std::optional<SortRecordView>> RunReader::next_view() {
    if (records_read_ == count_) {
        // After the end was checked once, further calls just return none again, also after release
        // dropped the buffer.
        if (done_) return std::optional<SortRecordView>();
        if (bytes_read_ != payload_) return err(invariant("text v4 run has trailing payload"));
        // With the whole payload consumed, it was also fetched in full, so the running sum now
        // covers the same bytes as the header's.
        if (running_crc_ != crc_) return err(invariant("text v4 run checksum mismatch"));
        done_ = true;
        return std::optional<SortRecordView>();
    }
    // The length is loaded at once, since the next take may move or replace the buffer.
    const uint64_t len = le::load_u32(KORVEL_TRY(take(4)));
    // Tested before the term is taken, so a damaged length cannot make fill allocate beyond the
    // record budget.
    if (len + kRunRecordReadSlack > limit_) {
        return err(invariant("text v4 run record exceeds configured build budget"));
    }
    const uint64_t left = payload_ - bytes_read_;
    // Written without a subtraction that could wrap. An empty term with fewer than 18 bytes left
    // passes here and is refused by the take below.
    if (len > (left < 18 ? 0 : left - 18)) return err(invariant("text v4 run term exceeds remaining payload"));
    // The term and the fixed fields in one take, so the term stays where the view points.
    const char* at = KORVEL_TRY(take(len + 18));
    SortRecordView r;
    r.term = std::string_view(at, len);
    if (!utf8::is_valid(r.term)) return err(invariant("text v4 run term is not UTF-8"));
    const char* body = at + len;
    const uint8_t tag = static_cast<uint8_t>(body[0]);
    const uint64_t a = le::load_u64(body + 1);
    const uint32_t b = le::load_u32(body + 9);
    const uint32_t c = le::load_u32(body + 13);
    const uint8_t d = static_cast<uint8_t>(body[17]);
    bool ok = false;
    switch (tag) {
        case kTagDf:
            ok = b == 0 && c == 0 && (d == 0x01 || d == 0xFF);
            // The cast turns 0xFF into sign -1 and leaves 0x01 as +1.
            r.fields = {SortKind::DerivedDf, static_cast<int8_t>(d), 0, 0, a};
            break;
        case kTagOccurrence:
            ok = d == 0 && b < c;
            r.fields = {SortKind::Occurrence, 0, b, c, a};
            break;
        case kTagFilter:
            ok = b == 0 && c == 0 && d == 0;
            r.fields = {SortKind::FilterMember, 0, 0, 0, a};
            break;
        case kTagStatistic:
            ok = b == 0 && c == 0 && d == 0;
            r.fields = {SortKind::ExplicitDf, 0, 0, 0, a};
            break;
        default:
            break;
    }
    if (!ok) return err(invariant("text v4 run record tag/body is invalid"));
    ++records_read_;
    return std::optional<SortRecordView>(r);
}

StorageResult<RunMerge> RunMerge::open(std::vector<Run> runs, uint64_t record_limit) {
    std::vector<RunReader> readers;
    readers.reserve(runs.size());
    for (Run& run : runs) {
        auto opened = RunReader::open(std::move(run), record_limit);
        if (!opened) return err(std::move(opened).error());  // `runs` drops the rest
        readers.push_back(std::move(*opened));
    }
    return RunMerge(std::move(readers));
}

bool RunMerge::less(uint32_t x, uint32_t y) const {
    const auto c = compare_records(heads_[x].term, heads_[x].fields, heads_[y].term, heads_[y].fields);
    // The reader index breaks ties, so equal records from different runs come out one after the
    // other and next can recognize the duplicate.
    return c != 0 ? c < 0 : x < y;
}

// Restores the heap after its root changed; the heap must not be empty. Smaller children move up
// into the gap, and the old root is written once, where neither child is smaller.
void RunMerge::sift_down() {
    const size_t n = heap_.size();
    size_t i = 0;
    const uint32_t moving = heap_[0];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n) break;
        if (child + 1 < n && less(heap_[child + 1], heap_[child])) ++child;
        if (!less(heap_[child], moving)) break;
        heap_[i] = heap_[child];
        i = child;
    }
    heap_[i] = moving;
}

StorageResult<std::optional<SortRecordView>> RunMerge::next() {
    // The mask works because kRecordsPerCheck is a power of two: the deadline is checked on calls
    // 4096, 8192 and so on.
    if ((++handed_ & (kRecordsPerCheck - 1)) == 0) KORVEL_TRY(query_deadline::check());
    if (!started_) {
        started_ = true;
        heads_.resize(readers_.size());
        // A run without records passes its end checks here and never enters the heap.
        for (uint32_t i = 0; i < readers_.size(); ++i) {
            if (auto head = KORVEL_TRY(readers_[i].next_view())) {
                heads_[i] = *head;
                heap_.push_back(i);
            }
        }
        // The standard heap keeps the largest element in front, so the arguments are swapped to
        // put the smallest there, as sift_down expects.
        std::make_heap(heap_.begin(), heap_.end(), [&](uint32_t x, uint32_t y) { return less(y, x); });
    } else if (!heap_.empty()) {
        // The reader of the record handed out last moves on.
        const uint32_t source = heap_[0];
        if (auto head = KORVEL_TRY(readers_[source].next_view())) {
            heads_[source] = *head;
        } else {
            KORVEL_TRY(readers_[source].release());
            // The last reader takes the root's place. If it was the only one, this assigns it to
            // itself and the pop empties the heap.
            heap_[0] = heap_.back();
            heap_.pop_back();
        }
        if (!heap_.empty()) sift_down();
    }
    if (heap_.empty()) return std::optional<SortRecordView>();
    const uint32_t source = heap_[0];
    const SortRecordView& head = heads_[source];
    if (last_source_) {
        const auto c = compare_records(last_term_, last_fields_, head.term, head.fields);
        // Equal records from one source are an ordering error of that run, not a duplicate between
        // runs, and fall through to the next check.
        if (c == 0 && *last_source_ != source) {
            return err(invariant("duplicate text v4 record encountered while merging"));
        }
        if (c >= 0) return err(invariant("text v4 run merge produced non-increasing records"));
    }
    last_source_ = source;
    // The term must be copied: the next call advances this reader first, which may overwrite the
    // bytes the view points to.
    last_term_.assign(head.term);
    last_fields_ = head.fields;
    return std::optional<SortRecordView>(head);
}

StorageResult<Run> merge_runs(std::vector<Run> runs, const std::string& spool_dir, uint64_t record_limit) {
    RunWriter out = KORVEL_TRY(RunWriter::create(spool_dir));
    {
        // The inner scope destroys the merge, and with it the readers and their files, before the
        // output is finished.
        RunMerge merge = KORVEL_TRY(RunMerge::open(std::move(runs), record_limit));
        while (auto r = KORVEL_TRY(merge.next())) KORVEL_TRY(out.encode_record(r->term, r->fields));
    }
    // Removing large inputs takes a while: checked once they are gone.
    KORVEL_TRY(query_deadline::check());
    return std::move(out).write_run();
}

StorageResult<Run> merge_runs(Run first, Run second, const std::string& spool_dir, uint64_t record_limit) {
    std::vector<Run> runs;
    runs.push_back(std::move(first));
    runs.push_back(std::move(second));
    return merge_runs(std::move(runs), spool_dir, record_limit);
}

}  // namespace korvel::text_v4
