#include "storage/sst/text/v4/run_file.h"
#include "storage/sst/text/v4/errors.h"

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/utf8.h"

namespace korvel::text_v4 {
namespace {


constexpr uint8_t kTagDf = 1, kTagOccurrence = 2, kTagFilter = 3, kTagStatistic = 4;

uint8_t run_tag(SortKind k) {
    switch (k) {
        case SortKind::FilterMember: return kTagFilter;
        case SortKind::DerivedDf: return kTagDf;
        case SortKind::ExplicitDf: return kTagStatistic;
        case SortKind::Occurrence: return kTagOccurrence;
    }
    return 0;
}

uint32_t get_u32(std::string_view s) { return le::load_u32(s.data()); }
uint64_t get_u64(std::string_view s) { return le::load_u64(s.data()); }

}  // namespace

StorageResult<RunWriter> RunWriter::create(const std::string& spool_dir) {
    auto file = KORVEL_TRY(paged_index::ScratchFile::create_in(spool_dir));
    KORVEL_TRY(file.append(std::string(kRunHeaderBytes, '\0')));
    return RunWriter(std::move(file));
}

StorageResult<void> RunWriter::flush_pending() {
    if (pending_.empty()) return {};
    KORVEL_TRY(file_.append(pending_));
    crc_ = crc32(pending_, crc_);
    pending_.clear();
    return {};
}

StorageResult<void> RunWriter::encode_record(std::string_view term, const SortFields& f) {
    if (term.size() > UINT32_MAX) return err(StorageError::precondition("text v4 run term exceeds u32"));
    const uint64_t n = term.size() + kRunRecordFixedBytes;
    if (n > UINT64_MAX - payload_) return err(invariant("text v4 run length overflows"));
    // Records gather in a block that reaches the file (and the checksum) whole: a merge writes
    // tens of millions of records of a few dozen bytes.
    if (pending_.size() + n > kRunWriteBlock) KORVEL_TRY(flush_pending());
    le::append_u32(pending_, static_cast<uint32_t>(term.size()));
    pending_.append(term);
    pending_.push_back(static_cast<char>(run_tag(f.kind)));
    le::append_u64(pending_, f.a);
    le::append_u32(pending_, f.kind == SortKind::Occurrence ? f.position : 0);
    le::append_u32(pending_, f.kind == SortKind::Occurrence ? f.token_count : 0);
    pending_.push_back(f.kind == SortKind::DerivedDf ? static_cast<char>(f.sign) : '\0');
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
    if (KORVEL_TRY(file_.disk_length()) != total) return err(invariant("text v4 run file length mismatch"));
    KORVEL_TRY(file_.rewind());
    return Run{std::move(file_), total};
}

StorageResult<RunReader> RunReader::open(Run run, uint64_t record_limit) {
    KORVEL_TRY(run.file.rewind());
    std::string header;
    if (!KORVEL_TRY(run.file.read_exact(kRunHeaderBytes, header))) {
        return err(StorageError(IoError{0, "failed to fill whole buffer"}));
    }
    if (std::string_view(header).substr(0, 8) != kRunMagic) return err(invariant("text v4 run magic mismatch"));
    const uint64_t count = get_u64(std::string_view(header).substr(8));
    const uint64_t payload = get_u64(std::string_view(header).substr(16));
    const uint32_t crc = get_u32(std::string_view(header).substr(24));
    if (payload > UINT64_MAX - kRunHeaderBytes) return err(invariant("text v4 run length overflows"));
    const uint64_t total = payload + kRunHeaderBytes;
    if (run.length != total || KORVEL_TRY(run.file.disk_length()) != total) {
        return err(invariant("text v4 run header length mismatch"));
    }
    return RunReader(std::move(run.file), count, payload, crc, record_limit);
}

StorageResult<std::string_view> RunReader::take(uint64_t n) {
    if (n > payload_ - bytes_read_) return err(invariant("text v4 run record is truncated"));
    if (buf_.size() - pos_ < n) {
        // Fetch whole blocks (at least what this record still lacks, never past the payload)
        // and checksum them as they arrive; the sum is compared once every byte was read.
        buf_.erase(0, pos_);
        pos_ = 0;
        const uint64_t want = std::min(std::max<uint64_t>(n - buf_.size(), kRunReadBlock), payload_ - fetched_);
        if (!KORVEL_TRY(file_.read_exact(want, block_)) && want > 0) {
            return err(StorageError(IoError{0, "failed to fill whole buffer"}));
        }
        running_crc_ = crc32(block_, running_crc_);
        fetched_ += want;
        buf_.append(block_);
    }
    const std::string_view out(buf_.data() + pos_, n);
    pos_ += n;
    bytes_read_ += n;
    return out;
}

StorageResult<std::optional<SortRecord>> RunReader::next_record() {
    if (records_read_ == count_) {
        if (done_) return std::optional<SortRecord>();
        if (bytes_read_ != payload_) return err(invariant("text v4 run has trailing payload"));
        if (running_crc_ != crc_) return err(invariant("text v4 run checksum mismatch"));
        done_ = true;
        return std::optional<SortRecord>();
    }
    const uint64_t len = get_u32(KORVEL_TRY(take(4)));
    if (len + kRunRecordReadSlack > limit_) {
        return err(invariant("text v4 run record exceeds configured build budget"));
    }
    const uint64_t left = payload_ - bytes_read_;
    if (len > (left < 18 ? 0 : left - 18)) return err(invariant("text v4 run term exceeds remaining payload"));
    SortRecord r;
    r.term = std::string(KORVEL_TRY(take(len)));
    if (!utf8::is_valid(r.term)) return err(invariant("text v4 run term is not UTF-8"));
    std::string_view body = KORVEL_TRY(take(18));
    const uint8_t tag = static_cast<uint8_t>(body[0]);
    const uint64_t a = get_u64(body.substr(1));
    const uint32_t b = get_u32(body.substr(9));
    const uint32_t c = get_u32(body.substr(13));
    const uint8_t d = static_cast<uint8_t>(body[17]);
    bool ok = false;
    switch (tag) {
        case kTagDf:
            ok = b == 0 && c == 0 && (d == 0x01 || d == 0xFF);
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
    return std::optional<SortRecord>(std::move(r));
}

StorageResult<Run> merge_runs(Run first, Run second, const std::string& spool_dir,
                              uint64_t record_limit) {
    auto a_open = RunReader::open(std::move(first), record_limit);
    auto b_open = RunReader::open(std::move(second), record_limit);
    if (!a_open) return err(std::move(a_open).error());
    if (!b_open) return err(std::move(b_open).error());
    RunReader a = std::move(*a_open), b = std::move(*b_open);
    RunWriter out = KORVEL_TRY(RunWriter::create(spool_dir));
    std::optional<SortRecord> ha = KORVEL_TRY(a.next_record());
    std::optional<SortRecord> hb = KORVEL_TRY(b.next_record());
    std::optional<SortRecord> last;
    while (ha || hb) {
        bool from_a;
        if (!hb) {
            from_a = true;
        } else if (!ha) {
            from_a = false;
        } else {
            const auto c = *ha <=> *hb;
            if (c == 0) return err(invariant("duplicate text v4 record encountered while merging"));
            from_a = c < 0;
        }
        std::optional<SortRecord>& head = from_a ? ha : hb;
        if (last && !(*last < *head)) return err(invariant("text v4 run merge produced non-increasing records"));
        KORVEL_TRY(out.encode_record(*head));
        last = std::move(head);
        head = from_a ? KORVEL_TRY(a.next_record()) : KORVEL_TRY(b.next_record());
    }
    return std::move(out).write_run();
}

}  // namespace korvel::text_v4
