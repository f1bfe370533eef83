/*
 * Inserts and removals change an in-memory index under one mutex, while file reads and block
 * writes run with that mutex released. A new entry goes into the active buffer, which is sealed
 * into the pending buffer and written by a runtime task or by flush(), and the index points at the
 * entry before its bytes reach the file. Lookups therefore try the two buffers first, then read
 * the file and compare what they find with the index. Opening rebuilds the index from the blocks
 * and replays the tombstones before the engine is handed out, and destruction flushes, then waits
 * for the write tasks before closing the files.
 */
#include "storage/cache/tier/disk_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/hash.h"
#include "core/little_endian.h"
#include "core/runtime/fetch_pool.h"

namespace korvel::tier {
namespace {

constexpr char kBlockMagic[8] = {'T', 'I', 'E', 'R', 'B', 'L', 'K', '1'};
constexpr uint32_t kEntryMagic = 0x31454354;  // "TCE1"
constexpr uint32_t kTombMagic = 0x31424d54;   // "TMB1"
// Header sizes are part of the file format. The block header uses 28 of its 32 bytes and the entry
// header 36 of its 40; the rest stays zero.
constexpr uint64_t kBlockHeader = 32;
constexpr uint64_t kEntryHeader = 40;
constexpr uint64_t kTombHeader = 20;

// Loops because pread may return fewer bytes than asked. End of file counts as failure, so a true
// result means that the whole range was filled.
bool pread_all(int fd, char* out, size_t len, uint64_t off) {
    while (len > 0) {
        ssize_t n = ::pread(fd, out, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

bool pwrite_all(int fd, const char* data, size_t len, uint64_t off) {
    while (len > 0) {
        ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
        off += static_cast<uint64_t>(n);
    }
    return true;
}

// Layout: magic at 0, sequence at 8, block size at 16, checksum of those 24 bytes at 24. Storing
// the size lets recovery turn down blocks laid out with another block size.
std::string block_header(uint64_t seq, uint64_t block_bytes) {
    std::string h(kBlockHeader, '\0');
    std::memcpy(h.data(), kBlockMagic, 8);
    le::store_u64(h.data() + 8, seq);
    le::store_u64(h.data() + 16, block_bytes);
    le::store_u32(h.data() + 24, crc32(std::string_view(h.data(), 24)));
    return h;
}

void append_entry(std::string& out, std::string_view key, std::string_view value,
                  uint64_t block_seq, uint64_t entry_seq) {
    size_t at = out.size();
    out.resize(at + kEntryHeader);
    // This pointer holds only until the appends below, which may reallocate the string, so the
    // header is completed first.
    char* h = out.data() + at;
    le::store_u32(h, kEntryMagic);
    le::store_u32(h + 4, static_cast<uint32_t>(key.size()));
    le::store_u32(h + 8, static_cast<uint32_t>(value.size()));
    // One checksum runs over the key and then the value. It lies inside the 32 bytes that the
    // header checksum covers, so the lengths can be verified before the payload is read.
    le::store_u32(h + 12, crc32(value, crc32(key)));
    le::store_u64(h + 16, block_seq);
    le::store_u64(h + 24, entry_seq);
    le::store_u32(h + 32, crc32(std::string_view(h, 32)));
    out.append(key);
    out.append(value);
}

// One intact entry found by a scan. Its block and block sequence are not kept here, since they are
// the same for the whole scan.
struct Recovered {
    std::string key;
    uint64_t offset;
    uint64_t entry_seq;
    uint32_t key_len, value_len;
};

IoError io_error(const std::string& what) { return IoError::from_errno(errno, what); }

}  // namespace

Result<std::unique_ptr<DiskEngine>, IoError> DiskEngine::open(const DiskSettings& s) {
    // The size test comes first and so also keeps a zero block size out of the division. A
    // remainder is left unused: 10000 bytes with 4096-byte blocks give 2 blocks and a file of 8192
    // bytes.
    if (s.block_bytes < 4096 || s.capacity_bytes / s.block_bytes < 1)
        return err(IoError{EINVAL, "disk tier needs at least one block of at least 4096 bytes"});
    const uint64_t blocks = s.capacity_bytes / s.block_bytes;
    const std::string data_path = s.directory + "/" + kDataFile;
    int fd = ::open(data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return err(io_error(data_path));
    struct stat st{};
    // The file is resized only when its length differs. Blocks added by growing read as zeros,
    // fail the magic check in recover() and end up free.
    if (::fstat(fd, &st) != 0 ||
        (static_cast<uint64_t>(st.st_size) != blocks * s.block_bytes &&
         ::ftruncate(fd, static_cast<off_t>(blocks * s.block_bytes)) != 0)) {
        // The error is taken before close(), which may overwrite errno.
        IoError e = io_error(data_path);
        ::close(fd);
        return err(std::move(e));
    }
    int tomb_fd = -1;
    if (s.tombstone_log) {
        const std::string tomb_path = s.directory + "/" + kTombstoneFile;
        tomb_fd = ::open(tomb_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (tomb_fd < 0) {
            IoError e = io_error(tomb_path);
            ::close(fd);
            return err(std::move(e));
        }
    }
    // From here the engine owns both descriptors and its destructor closes them. recover() runs
    // without the mutex because no other thread can know the engine yet.
    std::unique_ptr<DiskEngine> engine(new DiskEngine(s, fd, tomb_fd, blocks));
    engine->recover(engine->stats_);
    return engine;
}

DiskEngine::DiskEngine(DiskSettings settings, int fd, int tomb_fd, uint64_t blocks)
    : settings_(std::move(settings)), fd_(fd), tomb_fd_(tomb_fd), block_count_(blocks),
      block_keys_(blocks), block_seq_(blocks, 0) {}

DiskEngine::~DiskEngine() {
    // Flushing has to precede stopping_, which makes inserts return early and keeps new write
    // tasks from starting.
    flush();
    std::vector<TaskHandle> writers;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        // The handles are moved out so that the waiting happens without the mutex, which a running
        // task needs in order to finish.
        writers.swap(writers_);
    }
    // A task not started yet never will; one running has nothing left to write and ends.
    for (const TaskHandle& w : writers) {
        w.cancel();
        w.wait();
    }
    ::close(fd_);
    if (tomb_fd_ >= 0) ::close(tomb_fd_);
}

// Works in three steps: collect the blocks with a valid header, scan their entries in parallel,
// then merge the results on this thread in block order and apply the tombstone log.
void DiskEngine::recover(DiskStats& stats) {
    const uint64_t bsize = settings_.block_bytes;
    std::vector<std::pair<uint64_t, uint64_t>> valid;  // (seq, block)
    for (uint64_t b = 0; b < block_count_; ++b) {
        char h[kBlockHeader];
        if (!pread_all(fd_, h, kBlockHeader, b * bsize)) continue;
        if (std::memcmp(h, kBlockMagic, 8) != 0) continue;
        if (crc32(std::string_view(h, 24)) != le::load_u32(h + 24) || le::load_u64(h + 16) != bsize) continue;
        uint64_t seq = le::load_u64(h + 8);
        // Zero marks a free block in block_seq_, so it can't be accepted as a real sequence.
        if (seq == 0) continue;
        valid.emplace_back(seq, b);
    }
    // Sorting by sequence puts the oldest block first in used_, which is the order in which
    // start_next_block() reclaims them.
    std::sort(valid.begin(), valid.end());

    // Blocks are scanned side by side; each scan stops at the first header it cannot trust.
    std::vector<std::vector<Recovered>> found(valid.size());
    std::vector<uint64_t> corrupt(valid.size(), 0);
    // Each scan writes only to its own slots of found and corrupt, so the scans need no lock.
    auto scan = [&](size_t i) {
        {
            const auto [seq, b] = valid[i];
            uint64_t off = kBlockHeader;
            std::string body;
            while (off + kEntryHeader <= bsize) {
                char h[kEntryHeader];
                if (!pread_all(fd_, h, kEntryHeader, b * bsize + off)) break;
                // The sequence test matters in a reused block: entries of its earlier use can
                // follow the new ones with correct checksums, but they carry the older block
                // sequence and end the scan here.
                if (le::load_u32(h) != kEntryMagic || crc32(std::string_view(h, 32)) != le::load_u32(h + 32) ||
                    le::load_u64(h + 16) != seq)
                    break;
                uint64_t k = le::load_u32(h + 4), v = le::load_u32(h + 8);
                // The sum is formed in 64 bits and can't wrap, and the loop condition keeps the
                // right side from going below zero.
                if (k + v > bsize - off - kEntryHeader) break;
                body.resize(k + v);
                if (!pread_all(fd_, body.data(), body.size(), b * bsize + off + kEntryHeader)) break;
                std::string_view kv(body);
                if (crc32(kv.substr(k), crc32(kv.substr(0, k))) != le::load_u32(h + 12)) {
                    // The header was verified, so its lengths still lead to the next entry; a
                    // damaged payload costs this one entry and not the rest of the block.
                    ++corrupt[i];
                } else {
                    found[i].push_back({body.substr(0, k), off, le::load_u64(h + 24),
                                        static_cast<uint32_t>(k), static_cast<uint32_t>(v)});
                }
                off += kEntryHeader + k + v;
            }
        }
        return true;
    };
    const size_t threads = std::min<size_t>(std::max<size_t>(settings_.recovery_threads, 1), valid.size());
    run_blocking_batch(valid.size(), threads, scan);

    uint64_t max_seq = 0;
    // The lowest sequence decides whether a tombstone is still needed. With copies 5 and 9 on disk
    // and a removal at 7, the index keeps 9, but the tombstone stays because copy 5 could
    // otherwise return if 9 were lost.
    std::unordered_map<std::string, uint64_t> oldest_seen;  // key -> lowest entry seq on disk
    for (size_t i = 0; i < valid.size(); ++i) {
        const auto [seq, b] = valid[i];
        block_seq_[b] = seq;
        used_.push_back(b);
        next_block_seq_ = std::max(next_block_seq_, seq + 1);
        stats.skipped_corrupt += corrupt[i];
        for (auto& r : found[i]) {
            ++stats.recovered;
            max_seq = std::max(max_seq, r.entry_seq);
            auto [o, fresh] = oldest_seen.try_emplace(r.key, r.entry_seq);
            if (!fresh) o->second = std::min(o->second, r.entry_seq);
            Location loc{b, r.offset, seq, r.entry_seq, r.key_len, r.value_len};
            auto it = index_.find(r.key);
            // A key may have several copies on disk; the one with the highest entry sequence wins,
            // whatever block it lies in.
            if (it == index_.end() || it->second.entry_seq < r.entry_seq) index_[r.key] = loc;
            block_keys_[b].push_back(std::move(r.key));
        }
    }
    // Partly filled blocks count as used and are not continued: have_block_ is still false, so the
    // first insert starts a new block.
    for (uint64_t b = 0; b < block_count_; ++b)
        if (block_seq_[b] == 0) free_.push_back(b);

    if (tomb_fd_ >= 0) {
        // Replay the removals, then keep only those that still shadow an entry on disk.
        struct stat st{};
        std::string log;
        if (::fstat(tomb_fd_, &st) == 0 && st.st_size > 0) {
            log.resize(static_cast<size_t>(st.st_size));
            if (!pread_all(tomb_fd_, log.data(), log.size(), 0)) log.clear();
        }
        std::string kept;
        size_t off = 0;
        while (off + kTombHeader <= log.size()) {
            const char* h = log.data() + off;
            uint64_t k = le::load_u32(h + 4);
            // Reading stops at the first record that is cut short or fails its checksum, because
            // the start of the next one can't be known then.
            if (le::load_u32(h) != kTombMagic || k > log.size() - off - kTombHeader) break;
            std::string_view key(h + kTombHeader, k);
            if (crc32(key, crc32(std::string_view(h, 16))) != le::load_u32(h + 16)) break;
            uint64_t seq = le::load_u64(h + 8);
            max_seq = std::max(max_seq, seq);
            auto it = index_.find(std::string(key));
            // Only an older entry is removed; a key inserted again after its removal has a higher
            // sequence and stays.
            if (it != index_.end() && it->second.entry_seq < seq) index_.erase(it);
            auto seen = oldest_seen.find(std::string(key));
            if (seen != oldest_seen.end() && seen->second < seq)
                kept.append(h, kTombHeader + k);
            off += kTombHeader + k;
        }
        // Equal sizes mean that no record was dropped, so the log needs no rewrite.
        if (kept.size() != log.size()) {
            if (::ftruncate(tomb_fd_, 0) == 0) (void)pwrite_all(tomb_fd_, kept.data(), kept.size(), 0);
        }
    }
    // Tombstones count towards the maximum too. With entries up to 9 and a tombstone at 12, the
    // next entry gets 13; a 10 would be hidden by that tombstone at the next open.
    next_entry_seq_ = max_seq + 1;
}

void DiskEngine::start_next_block() {
    uint64_t b;
    if (!free_.empty()) {
        b = free_.back();
        free_.pop_back();
    } else {
        b = used_.front();
        used_.pop_front();
        // A key listed for this block may have been written again elsewhere, so its index entry
        // goes only if it still points at this use of the block.
        for (const std::string& key : block_keys_[b]) {
            auto it = index_.find(key);
            if (it != index_.end() && it->second.block == b && it->second.block_seq == block_seq_[b])
                index_.erase(it);
        }
        block_keys_[b].clear();
    }
    block_seq_[b] = next_block_seq_++;
    used_.push_back(b);
    write_block_ = b;
    write_offset_ = kBlockHeader;
    have_block_ = true;
    // The header is the first content of the buffer, so it goes out in the same write as the
    // block's first entries.
    active_ = Buffer{b, 0, block_header(block_seq_[b], settings_.block_bytes)};
}

void DiskEngine::seal_active() {
    if (!active_ || active_->data.empty()) {
        active_.reset();
        return;
    }
    // With the pending slot taken, active_ is left as it is; insert_locked() recognises this by
    // active_ still being set.
    if (pending_) return;
    pending_ = std::move(active_);
    // Moving from an optional leaves it engaged, so it has to be reset explicitly.
    active_.reset();
    cv_.notify_all();
}

void DiskEngine::insert(std::string_view key, std::string_view value) {
    // An entry must fit in one block with both headers: with 4096-byte blocks, key and value
    // together may take 4096 - 32 - 40 = 4024 bytes.
    const uint64_t size = kEntryHeader + key.size() + value.size();
    if (key.size() > UINT32_MAX || value.size() > UINT32_MAX ||
        size > settings_.block_bytes - kBlockHeader)
        return;
    std::unique_lock lock(mu_);
    insert_locked(key, value);
    start_writer(lock);
}

void DiskEngine::insert_locked(std::string_view key, std::string_view value) {
    const uint64_t size = kEntryHeader + key.size() + value.size();
    if (stopping_) return;
    if (!have_block_ || write_offset_ + size > settings_.block_bytes) {
        // The active buffer belongs to the full block and must be sealed before another is
        // started. If it can't be, the entry is dropped and the write position stays, so a later
        // insert tries again.
        seal_active();
        if (active_) {
            ++stats_.dropped;
            return;
        }
        start_next_block();
    }
    // A buffer holding no more than a block header is not sealed, so a single entry larger than
    // write_buffer_bytes is still accepted and the buffer grows to hold it.
    if (active_ && active_->data.size() + size > settings_.write_buffer_bytes &&
        active_->data.size() > kBlockHeader) {
        seal_active();
        if (active_) {
            ++stats_.dropped;
            return;
        }
    }
    if (!active_) active_ = Buffer{write_block_, write_offset_, {}};
    const uint64_t seq = next_entry_seq_++;
    append_entry(active_->data, key, value, block_seq_[write_block_], seq);
    index_[std::string(key)] = Location{write_block_, write_offset_, block_seq_[write_block_], seq,
                                        static_cast<uint32_t>(key.size()),
                                        static_cast<uint32_t>(value.size())};
    block_keys_[write_block_].emplace_back(key);
    write_offset_ += size;
    ++stats_.written;
    // While a write is in progress this is skipped, and further entries gather in active_ to go
    // out together.
    if (!pending_) seal_active();  // write as soon as the writer is idle
}

std::optional<std::string> DiskEngine::get(std::string_view key) {
    Location loc;
    {
        std::lock_guard lock(mu_);
        auto it = index_.find(std::string(key));
        if (it == index_.end()) return std::nullopt;
        loc = it->second;
        for (const std::optional<Buffer>* b : {&active_, &pending_}) {
            // Offsets are relative to the block, the string to the buffer's start. For start 500,
            // entry offset 600 and a 10-byte key, the value begins at 600 - 500 + 40 + 10 = 150.
            if (*b && (*b)->block == loc.block && loc.offset >= (*b)->start &&
                loc.offset < (*b)->start + (*b)->data.size())
                return (*b)->data.substr(loc.offset - (*b)->start + kEntryHeader + loc.key_len,
                                         loc.value_len);
        }
    }
    auto value = read_entry(loc, key);
    if (!value) {
        std::lock_guard lock(mu_);
        auto it = index_.find(std::string(key));
        // The mutex was released during the read, so another thread may have stored a newer entry;
        // only the location that failed is erased.
        if (it != index_.end() && it->second.block == loc.block && it->second.offset == loc.offset &&
            it->second.entry_seq == loc.entry_seq)
            index_.erase(it);
    }
    return value;
}

// Runs without the mutex and relies on the comparison with loc: both sequences, both lengths, the
// key and the checksums must match, otherwise the result is a miss.
std::optional<std::string> DiskEngine::read_entry(const Location& loc, std::string_view key) const {
    std::string buf(kEntryHeader + loc.key_len + loc.value_len, '\0');
    if (!pread_all(fd_, buf.data(), buf.size(), loc.block * settings_.block_bytes + loc.offset))
        return std::nullopt;
    const char* h = buf.data();
    std::string_view kv(buf.data() + kEntryHeader, loc.key_len + loc.value_len);
    // The block may have been reclaimed and rewritten since the index was read.
    if (le::load_u32(h) != kEntryMagic || crc32(std::string_view(h, 32)) != le::load_u32(h + 32) ||
        le::load_u64(h + 16) != loc.block_seq || le::load_u64(h + 24) != loc.entry_seq ||
        le::load_u32(h + 4) != loc.key_len || le::load_u32(h + 8) != loc.value_len ||
        kv.substr(0, loc.key_len) != key ||
        crc32(kv.substr(loc.key_len), crc32(kv.substr(0, loc.key_len))) != le::load_u32(h + 12))
        return std::nullopt;
    return std::string(kv.substr(loc.key_len));
}

void DiskEngine::append_tombstone(std::string_view key, uint64_t seq) {
    std::string rec(kTombHeader, '\0');
    le::store_u32(rec.data(), kTombMagic);
    le::store_u32(rec.data() + 4, static_cast<uint32_t>(key.size()));
    le::store_u64(rec.data() + 8, seq);
    le::store_u32(rec.data() + 16, crc32(key, crc32(std::string_view(rec.data(), 16))));
    rec.append(key);
    struct stat st{};
    // The record goes at the current end of the log; the mutex held by the caller keeps two
    // removals from choosing the same offset.
    if (::fstat(tomb_fd_, &st) == 0)
        (void)pwrite_all(tomb_fd_, rec.data(), rec.size(), static_cast<uint64_t>(st.st_size));
}

void DiskEngine::remove(std::string_view key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(std::string(key));
    if (it == index_.end()) return;
    index_.erase(it);
    // The removal draws from the same counter as the entries. If entry 20 is still buffered and
    // gets written later, its tombstone 21 still outranks it at the next open.
    if (tomb_fd_ >= 0) append_tombstone(key, next_entry_seq_++);
}

void DiskEngine::write_pending(std::unique_lock<std::mutex>& lock) {
    while (pending_ && !flushing_) {
        // The flag reserves pending_ for this thread: others neither replace nor reset it while
        // the mutex is released, so the reference stays valid during the write.
        flushing_ = true;
        const Buffer& b = *pending_;
        lock.unlock();
        // A failed write needs no repair: reads check every entry against its checksums.
        (void)pwrite_all(fd_, b.data.data(), b.data.size(), b.block * settings_.block_bytes + b.start);
        lock.lock();
        pending_.reset();
        flushing_ = false;
        // Entries gathered during the write are sealed now, and the loop goes on to write them.
        seal_active();
        cv_.notify_all();
    }
}

void DiskEngine::start_writer(std::unique_lock<std::mutex>& lock) {
    if (!pending_ || flushing_ || stopping_) return;
    std::erase_if(writers_, [](const TaskHandle& w) { return w.done(); });
    // One not ended yet writes this buffer too, or the next insert or flush() does.
    if (!writers_.empty()) return;
    // Unlocked: with no free worker the task runs right here.
    lock.unlock();
    TaskHandle task = blocking_runtime().spawn([this](const CancelToken&) {
        // The buffer may already have been written by flush() when the task gets to run;
        // write_pending() then finds nothing and returns.
        std::unique_lock inner(mu_);
        write_pending(inner);
    });
    lock.lock();
    writers_.push_back(std::move(task));
}

// The condition is checked again after each write or wait, so entries inserted meanwhile are
// written too. Data is handed to the operating system with pwrite and not synced.
void DiskEngine::flush() {
    std::unique_lock lock(mu_);
    while (pending_ || (active_ && !active_->data.empty())) {
        if (!pending_) seal_active();
        // What no task has reached is written here; a write in progress is waited for.
        if (!flushing_) write_pending(lock);
        else cv_.wait(lock);
    }
}

DiskStats DiskEngine::stats() const {
    std::lock_guard lock(mu_);
    return stats_;
}

}  // namespace korvel::tier
