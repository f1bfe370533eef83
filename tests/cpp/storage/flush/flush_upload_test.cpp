// In-memory bodies to the store: one put below 5 MiB, parts of exactly 5 MiB above, parts cut
// across buffer boundaries, and aborts on a failed part or completion.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "storage/flush/flush_upload.h"
#include "storage/protocol/faulty_store.h"
#include "storage/store/memory_store.h"

namespace korvel::testing {
namespace {

// Serves both as the limit and as the part size: a body of kPart - 1 bytes goes up in one put, and
// one of exactly kPart already as a multipart upload with a single part.
constexpr uint64_t kPart = flush::kSinglePutLimit;

// Records every part and can fail one part or the completion.
class PartRecordingStore : public FaultyStore {
public:
    PartRecordingStore() : FaultyStore(make_memory_store()) {}

    // Shared by the store and its uploads, so a test can read it once the upload object is gone.
    // The mutex guards what concurrent part uploads change; the settings are made before the
    // upload starts.
    struct Log {
        std::mutex mu;
        std::condition_variable changed;
        std::map<uint64_t, uint64_t> parts;  // index -> size, of every part sent
        int aborts = 0;
        // A part index counted from zero. While it is unset, no part fails.
        std::optional<uint64_t> fail_part;
        bool fail_complete = false;
        // The first parts wait (up to a second) until this many are in flight, to show they
        // overlap.
        size_t hold_until = 0;
        size_t in_flight = 0, most_in_flight = 0;
        bool failed = false;  // the failing part has answered

        // The map is ordered by index, so the sizes come out in part order even when the parts
        // arrive in another.
        std::vector<uint64_t> part_sizes() {
            std::lock_guard lock(mu);
            std::vector<uint64_t> out;
            for (const auto& [idx, size] : parts) out.push_back(size);
            return out;
        }
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    int multiparts = 0;

    class Upload : public MultipartUpload {
    public:
        Upload(std::unique_ptr<MultipartUpload> inner, std::shared_ptr<Log> log)
            : inner_(std::move(inner)), log_(std::move(log)) {}
        // Records the part before anything can fail, so the log counts parts sent, not parts
        // stored. The lock is released before the inner store is called, which lets the real
        // uploads overlap.
        StoreResult<void> put_part(uint64_t idx, std::string_view bytes) override {
            {
                std::unique_lock lock(log_->mu);
                log_->parts[idx] = bytes.size();
                log_->most_in_flight = std::max(log_->most_in_flight, ++log_->in_flight);
                log_->changed.notify_all();
                // With hold_until at 8, parts 0 to 7 wait here, and waiting releases the lock so
                // the others can enter. The time limit keeps an uploader that sends fewer at once
                // from hanging; it then shows up as a lower peak.
                if (idx < log_->hold_until) {
                    log_->changed.wait_for(lock, std::chrono::seconds(1),
                                           [&] { return log_->in_flight >= log_->hold_until; });
                }
                --log_->in_flight;
                if (log_->fail_part == idx) {
                    log_->failed = true;
                    log_->changed.notify_all();
                    // The inner upload never receives this part.
                    return err(ObjectStoreError::generic("part failed"));
                }
                // Held parts end only well after the failure was answered, so the uploader
                // has stopped starting parts by then.
                if (log_->hold_until > 0 && log_->fail_part) {
                    log_->changed.wait_for(lock, std::chrono::seconds(1), [&] { return log_->failed; });
                    // Sleeps without the lock, otherwise the held parts would sleep one after
                    // another.
                    lock.unlock();
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            return inner_->put_part(idx, bytes);
        }
        StoreResult<PutResult> complete(CompleteMode mode) override {
            // Returns before the inner completion, so the parts are stored but no object appears
            // under the key.
            if (log_->fail_complete) return err(ObjectStoreError::generic("completion failed"));
            return inner_->complete(mode);
        }
        StoreResult<void> abort() override {
            ++log_->aborts;
            return inner_->abort();
        }
        std::string debug() const override { return "Upload"; }

    private:
        std::unique_ptr<MultipartUpload> inner_;
        std::shared_ptr<Log> log_;
    };

    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& path) override {
        // Stays at zero when the body went up in a single put, which is how the tests tell the two
        // paths apart.
        ++multiparts;
        auto inner = KORVEL_TRY(FaultyStore::put_multipart(path));
        return std::unique_ptr<MultipartUpload>(std::make_unique<Upload>(std::move(inner), log));
    }
};

// The bytes start 0, 131, 11 and repeat every 251. A part of 5242880 bytes is not a multiple of
// 251, so the second part starts with 207 and not 0, and swapped parts show up in the comparison.
std::string pattern(uint64_t n) {
    std::string s(n, '\0');
    for (uint64_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) % 251);
    return s;
}

TEST(FlushUpload, SinglePutOrPartsByLength) {
    struct Case {
        std::vector<uint64_t> buffers;
        int multiparts;
        // For buffers of 3, 4 and 4 million bytes, part 0 takes the first buffer and 2242880 bytes
        // of the second, part 1 the other 1757120 and 3485760 of the third, and part 2 the last
        // 514240.
        std::vector<uint64_t> parts;
    } cases[] = {
        {{kPart - 1}, 0, {}},
        {{kPart}, 1, {kPart}},
        {{2 * kPart + 1}, 1, {kPart, kPart, 1}},
        // Buffer boundaries off the part boundaries: parts span them, in order.
        {{3 * 1000 * 1000, 4 * 1000 * 1000, 4 * 1000 * 1000}, 1, {kPart, kPart, 11 * 1000 * 1000 - 2 * kPart}},
        {{100, 200}, 0, {}},
    };
    for (const auto& c : cases) {
        PartRecordingStore store;
        InMemoryBody body;
        std::string whole;
        for (uint64_t n : c.buffers) {
            std::string b = pattern(n);
            // Marks each buffer with its index. Without it the two buffers of equal length would
            // be identical, and swapping them would go unnoticed.
            b[0] = static_cast<char>(body.buffers.size());
            whole += b;
            body.buffers.emplace_back(std::move(b));
        }
        ASSERT_TRUE(flush::put_multipart_bytes(store, "k", body).ok());
        EXPECT_EQ(store.multiparts, c.multiparts);
        EXPECT_EQ(store.log->part_sizes(), c.parts);
        auto got = store.get("k");
        ASSERT_TRUE(got.ok());
        // Compares inside a boolean check, so a mismatch prints the length and not megabytes of
        // content.
        EXPECT_TRUE(got->bytes == whole) << whole.size();
    }
}

TEST(FlushUpload, FailuresAbortAndLeaveNoObject) {
    // The first run fails the middle one of three parts, the second lets all parts through and
    // fails the completion.
    for (bool fail_complete : {false, true}) {
        PartRecordingStore store;
        if (fail_complete) {
            store.log->fail_complete = true;
        } else {
            store.log->fail_part = 1;
        }
        InMemoryBody body{{SharedBytes(pattern(3 * kPart))}};
        auto r = flush::put_multipart_bytes(store, "k", body);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find(fail_complete ? "completion failed" : "part failed"), std::string::npos);
        EXPECT_EQ(store.log->aborts, 1);

        EXPECT_FALSE(store.head("k").ok());
    }
}

TEST(FlushUpload, PartsRunEightAtOnceAndStopAfterAFailure) {
    for (bool fail : {false, true}) {
        PartRecordingStore store;
        store.log->hold_until = flush::kPartsInFlight;
        if (fail) store.log->fail_part = 2;
        // Twelve parts are four more than may run at once, so some are still unsent when part 2
        // fails.
        InMemoryBody body{{SharedBytes(pattern(12 * kPart))}};
        auto r = flush::put_multipart_bytes(store, "k", body);
        // Checks both sides: a lower peak means the parts did not overlap enough, a higher one
        // that the limit was passed.
        EXPECT_EQ(store.log->most_in_flight, flush::kPartsInFlight);
        if (!fail) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(store.get("k")->bytes.size(), 12 * kPart);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find("part failed"), std::string::npos);
        EXPECT_EQ(store.log->aborts, 1);
        // Part 2 fails while parts 0 to 7 are in flight: no part after those starts.
        EXPECT_EQ(store.log->part_sizes().size(), flush::kPartsInFlight);
        EXPECT_FALSE(store.head("k").ok());
    }
}

TEST(FlushUpload, ExistingObjectIsNeverReplaced) {
    PartRecordingStore store;
    ASSERT_TRUE(store.put("k", "old", PutMode::overwrite()).ok());
    // Three bytes go up in one put, so this covers the path without parts.
    auto r = flush::put_multipart_bytes(store, "k", InMemoryBody{{SharedBytes(std::string("new"))}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(store.get("k")->bytes, "old");
}

}  // namespace
}  // namespace korvel::testing
