// A test store that wraps another and fails, or intercepts, chosen operations: the way to
// reach the failure paths of commits (a hint write failing after the pointer exists, a rival
// writer acting between two of our writes, a listing that lags behind).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "storage/store/object_store.h"

namespace korvel::testing {

enum class StoreOp { Get, GetRange, Head, Put, Multipart, List, ListDelim, Remove, Copy };

class FaultyStore : public ObjectStore {
public:
    // Returns an error to fail the operation instead of forwarding it.
    using Rule = std::function<std::optional<ObjectStoreError>(StoreOp, const std::string& key)>;
    // Runs before an operation is forwarded (after the rule let it pass).
    using Hook = std::function<void(StoreOp, const std::string& key)>;
    // Decides whether a listed object is shown.
    using ListFilter = std::function<bool(const ObjectMeta&)>;

    explicit FaultyStore(StoreHandle inner) : inner_(std::move(inner)) {}

    Rule rule;
    Hook before;
    // Runs after a put was forwarded; an error it returns replaces the put's answer (the object
    // was written, the answer lost on the way back).
    Rule after_put;
    ListFilter list_filter;

    // Fails every operation `op` on a key ending in `suffix` with an error of `kind`.
    void fail(StoreOp op, std::string suffix,
              ObjectStoreError::Kind kind = ObjectStoreError::Kind::Generic) {
        rule = [op, suffix, kind](StoreOp o, const std::string& key)
            -> std::optional<ObjectStoreError> {
            if (o == op && key.ends_with(suffix)) {
                return ObjectStoreError{kind, "Generic injected error: fault at " + key};
            }
            return std::nullopt;
        };
    }

    StoreResult<GetResult> get(const std::string& path) override {
        if (auto e = check(StoreOp::Get, path)) return err(*e);
        return inner_->get(path);
    }
    StoreResult<std::string> get_range(const std::string& path, ByteRange range) override {
        if (auto e = check(StoreOp::GetRange, path)) return err(*e);
        return inner_->get_range(path, range);
    }
    StoreResult<ObjectMeta> head(const std::string& path) override {
        if (auto e = check(StoreOp::Head, path)) return err(*e);
        return inner_->head(path);
    }
    StoreResult<PutResult> put(const std::string& path, std::string_view payload,
                               const PutMode& mode) override {
        if (auto e = check(StoreOp::Put, path)) return err(*e);
        auto put = inner_->put(path, payload, mode);
        if (put.ok() && after_put) {
            if (auto e = after_put(StoreOp::Put, path)) return err(*e);
        }
        return put;
    }
    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& path) override {
        if (auto e = check(StoreOp::Multipart, path)) return err(*e);
        return inner_->put_multipart(path);
    }
    StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override {
        if (auto e = check(StoreOp::List, prefix)) return err(*e);
        auto listed = inner_->list(prefix);
        if (listed.ok() && list_filter) std::erase_if(*listed, [&](const ObjectMeta& m) {
            return !list_filter(m);
        });
        return listed;
    }
    StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override {
        if (auto e = check(StoreOp::ListDelim, prefix)) return err(*e);
        return inner_->list_with_delimiter(prefix);
    }
    StoreResult<void> remove(const std::string& path) override {
        if (auto e = check(StoreOp::Remove, path)) return err(*e);
        return inner_->remove(path);
    }
    StoreResult<void> copy(const std::string& from, const std::string& to, CopyMode mode) override {
        if (auto e = check(StoreOp::Copy, to)) return err(*e);
        return inner_->copy(from, to, mode);
    }
    std::string display() const override { return "Faulty(" + inner_->display() + ")"; }
    std::string debug() const override { return "FaultyStore { inner: " + inner_->debug() + " }"; }

private:
    std::optional<ObjectStoreError> check(StoreOp op, const std::string& key) {
        if (rule) {
            if (auto e = rule(op, key)) return e;
        }
        if (before) before(op, key);
        return std::nullopt;
    }

    StoreHandle inner_;
};

}  // namespace korvel::testing
