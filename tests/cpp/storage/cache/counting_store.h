// A test store over the in-memory store that counts ranged reads, records how many were open
// at once, and can slow them down, hold them at a gate, or rewrite their answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "storage/store/memory_store.h"
#include "storage/store/object_store.h"

namespace korvel::testing {

class CountingStore : public ObjectStore {
public:
    CountingStore() : inner_(make_memory_store()) {}
    // Over the objects of `inner`: another instance reaching the same storage.
    explicit CountingStore(StoreHandle inner) : inner_(std::move(inner)) {}

    std::atomic<int> gets{0};
    std::atomic<int> open_now{0};
    std::atomic<int> max_open{0};
    std::chrono::milliseconds delay{0};
    // Changes an answer before it is returned (optional).
    std::function<void(RangedGet&)> rewrite;
    // Fails every ranged read with this error (optional).
    std::optional<ObjectStoreError> failure;

    // Holds every ranged read until release() (for single-flight tests).
    void hold() {
        std::lock_guard l(gate_mu_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard l(gate_mu_);
            held_ = false;
        }
        gate_cv_.notify_all();
    }

    StoreResult<RangedGet> get_opts(const std::string& path, const GetOptions& options) override {
        gets.fetch_add(1);
        int now = open_now.fetch_add(1) + 1;
        for (int m = max_open.load(); now > m && !max_open.compare_exchange_weak(m, now);) {
        }
        {
            std::unique_lock l(gate_mu_);
            gate_cv_.wait(l, [&] { return !held_; });
        }
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        StoreResult<RangedGet> out = failure ? StoreResult<RangedGet>(err(*failure))
                                             : ObjectStore::get_opts(path, options);
        if (out.ok() && rewrite) rewrite(out.value());
        open_now.fetch_sub(1);
        return out;
    }

    StoreResult<GetResult> get(const std::string& p) override { return inner_->get(p); }
    StoreResult<std::string> get_range(const std::string& p, ByteRange r) override {
        return inner_->get_range(p, r);
    }
    StoreResult<ObjectMeta> head(const std::string& p) override { return inner_->head(p); }
    StoreResult<PutResult> put(const std::string& p, std::string_view b, const PutMode& m) override {
        return inner_->put(p, b, m);
    }
    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& p) override {
        return inner_->put_multipart(p);
    }
    StoreResult<std::vector<ObjectMeta>> list(const std::string& p) override { return inner_->list(p); }
    StoreResult<ListResult> list_with_delimiter(const std::string& p) override {
        return inner_->list_with_delimiter(p);
    }
    StoreResult<void> remove(const std::string& p) override { return inner_->remove(p); }
    StoreResult<void> copy(const std::string& f, const std::string& t, CopyMode m) override {
        return inner_->copy(f, t, m);
    }
    std::string display() const override { return "CountingStore"; }
    std::string debug() const override { return "CountingStore"; }

private:
    StoreHandle inner_;
    std::mutex gate_mu_;
    std::condition_variable gate_cv_;
    bool held_ = false;
};

}  // namespace korvel::testing
