// The disk tier of the tier cache facility: a block engine over one preallocated file.
//
// The file is divided into equal blocks. Entries are appended to the current block through an
// in-memory write buffer that a task on the runtime writes out, started when a buffer is sealed
// and ended when none is left (flush() writes what no task has reached); at most two buffers
// exist (one filling, one being written), and an entry that finds both busy is simply not written. When
// no block is free the oldest block is reclaimed whole and its entries leave the index.
// Every block starts with a header naming its sequence number; every entry carries its block's
// sequence, its own sequence and checksums, so a reopened engine recovers exactly the entries
// that read back intact (skipping corrupted ones) and a read never returns bytes that were not
// written for its key. Removals are appended to a tombstone log so that they survive a restart.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/runtime/runtime.h"

namespace korvel::tier {

struct DiskSettings {
    std::string directory;         // must exist
    uint64_t capacity_bytes = 0;   // a multiple of block_bytes is used
    uint64_t block_bytes = 0;      // a multiple of 4096, at least 8 blocks fit
    uint64_t write_buffer_bytes = 0;
    size_t recovery_threads = 4;
    bool tombstone_log = true;
};

struct DiskStats {
    uint64_t recovered = 0;        // entries found at open
    uint64_t skipped_corrupt = 0;  // entries dropped at open because they did not read back
    uint64_t written = 0;          // entries handed to the writer
    uint64_t dropped = 0;          // entries not written because both buffers were busy
};

class DiskEngine {
public:
    // Opens the engine on the directory, recovering what an earlier engine left there.
    static Result<std::unique_ptr<DiskEngine>, IoError> open(const DiskSettings& settings);
    ~DiskEngine();
    DiskEngine(const DiskEngine&) = delete;
    DiskEngine& operator=(const DiskEngine&) = delete;

    // The value stored under the key, checked against its checksums; nothing on a miss.
    std::optional<std::string> get(std::string_view key);
    // Appends the entry (best effort: a busy engine or a failed write just loses it).
    void insert(std::string_view key, std::string_view value);
    // Forgets the key; with the tombstone log the removal also holds after a reopen.
    void remove(std::string_view key);
    // Waits until every buffered entry has been written.
    void flush();
    DiskStats stats() const;

    static constexpr const char* kDataFile = "tiercache.blocks";
    static constexpr const char* kTombstoneFile = "tiercache.tombstones";

private:
    struct Location {
        uint64_t block = 0;
        uint64_t offset = 0;  // of the entry header inside the block
        uint64_t block_seq = 0;
        uint64_t entry_seq = 0;
        uint32_t key_len = 0;
        uint32_t value_len = 0;
    };
    struct Buffer {
        uint64_t block = 0;
        uint64_t start = 0;  // offset inside the block of data[0]
        std::string data;
    };

    DiskEngine(DiskSettings settings, int fd, int tomb_fd, uint64_t blocks);
    void recover(DiskStats& stats);
    void start_next_block();  // with mu_ held
    void seal_active();       // with mu_ held
    void insert_locked(std::string_view key, std::string_view value);  // with mu_ held
    // With mu_ held (let go meanwhile): writes the pending buffer and those sealed after it,
    // unless a write is in progress elsewhere.
    void write_pending(std::unique_lock<std::mutex>& lock);
    // With mu_ held (let go meanwhile): starts a write task when a buffer waits and none runs.
    void start_writer(std::unique_lock<std::mutex>& lock);
    std::optional<std::string> read_entry(const Location& loc, std::string_view key) const;
    void append_tombstone(std::string_view key, uint64_t seq);  // with mu_ held

    DiskSettings settings_;
    int fd_ = -1;
    int tomb_fd_ = -1;
    uint64_t block_count_ = 0;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Location> index_;
    std::vector<std::vector<std::string>> block_keys_;  // keys written into each block
    std::vector<uint64_t> block_seq_;                   // 0: free
    std::deque<uint64_t> used_;                         // blocks in write order, oldest first
    std::vector<uint64_t> free_;
    uint64_t next_block_seq_ = 1;
    uint64_t next_entry_seq_ = 1;
    std::optional<Buffer> active_;
    std::optional<Buffer> pending_;  // sealed, waiting for the writer or being written
    uint64_t write_block_ = 0;       // block being filled
    uint64_t write_offset_ = 0;      // next free byte in it
    bool have_block_ = false;
    bool stopping_ = false;
    bool flushing_ = false;  // pending_ is being written, unlocked
    DiskStats stats_;
    std::vector<TaskHandle> writers_;  // write tasks started, not yet seen ended
};

}  // namespace korvel::tier
