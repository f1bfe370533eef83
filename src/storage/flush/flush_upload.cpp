/*
 * Sends finished flush bodies to an object store, choosing the route by body kind and size.
 * In-memory and inline objects share one function, which makes a single put or cuts the buffers
 * into slices, sends them from pool threads and then completes the upload; spooled bodies go their
 * own way. The slices only point into the caller's buffers, so those must stay alive and unchanged
 * until the call returns.
 */
#include "storage/flush/flush_upload.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/query_deadline.h"
#include "core/runtime/fetch_pool.h"
#include "storage/spool/spooled_object.h"

namespace korvel::flush {

StorageResult<void> put_multipart_bytes(ObjectStore& store, const std::string& location, const InMemoryBody& body) {
    uint64_t total = 0;
    for (const auto& b : body.buffers) total += b.size();
    // A body of exactly the limit already goes multipart, as one full part; an empty body is a
    // single put of no bytes.
    if (total < kSinglePutLimit) {
        std::string whole;
        std::string_view payload;
        if (body.buffers.size() == 1) {
            payload = body.buffers[0].view();
        } else {
            for (const auto& b : body.buffers) whole.append(b.view());
            payload = whole;
        }
        auto put = store.put(location, payload, PutMode::create());
        if (!put) return err(StorageError(std::move(put).error()));
        return {};
    }
    auto created = store.put_multipart(location);
    if (!created) return err(StorageError(std::move(created).error()));
    MultipartGuard guard(std::move(*created), location);

    // Each part is a list of slices of the buffers; only a part that spans a buffer boundary
    // is gathered, by the thread that sends it, so at most kPartsInFlight copies exist.
    std::vector<std::vector<std::string_view>> parts;
    // Bytes the current part can still take, carried across buffers. Buffers of 3 MiB and 4 MiB
    // give a first part of two slices (3 + 2 MiB), which is gathered when sent, and a last part of
    // one 2 MiB slice, sent without a copy.
    uint64_t room = 0;
    for (const auto& b : body.buffers) {
        std::string_view rest = b.view();
        while (!rest.empty()) {
            if (room == 0) {
                parts.emplace_back();
                room = kSinglePutLimit;
            }
            const size_t take = static_cast<size_t>(std::min<uint64_t>(room, rest.size()));
            parts.back().push_back(rest.substr(0, take));
            rest.remove_prefix(take);
            room -= take;
        }
    }

    std::mutex mu;
    std::optional<StorageError> failure;  // the first one seen
    // A large body takes a while to send: the caller's cancellation is seen between parts.
    const query_deadline::Limits limits = query_deadline::installed();
    FetchPool::shared().run(parts.size(), kPartsInFlight, [&](size_t i) {
        // Parts run on pool threads, so the caller's limits are installed again around each one.
        const query_deadline::Scope scope(limits);
        if (auto in_time = query_deadline::check(); !in_time) {
            std::lock_guard<std::mutex> lock(mu);
            if (!failure) failure = std::move(in_time).error();
            return false;
        }
        std::string gathered;
        // A part is opened only when there are bytes to put in it, so it has at least one slice.
        std::string_view bytes = parts[i].front();
        if (parts[i].size() > 1) {
            gathered.reserve(kSinglePutLimit);
            for (auto slice : parts[i]) gathered.append(slice);
            bytes = gathered;
        }
        auto put = guard.upload()->put_part(i, bytes);
        if (put) return true;
        std::lock_guard<std::mutex> lock(mu);
        if (!failure) failure = StorageError(std::move(put).error());
        return false;  // parts not yet started are dropped
    });
    // Read without the lock because the run has ended; the abort comes before the return so that a
    // cancelled or failed upload is not left open.
    if (failure) {
        guard.abort();
        return err(std::move(*failure));
    }
    auto done = guard.complete(CompleteMode::Create);
    if (!done) {
        guard.abort();
        return err(std::move(done).error());
    }
    return {};
}

StorageResult<void> upload_built_object(FlushUpload upload, ObjectStore& store) {
    // The body is a by-value parameter of this function, so the slices made from it stay valid for
    // the whole call.
    if (auto* mem = std::get_if<InMemoryBody>(&upload.body)) return put_multipart_bytes(store, upload.location, *mem);
    return SpooledObject::upload(std::move(std::get<SpooledObject>(upload.body)), store, upload.location);
}

StorageResult<void> upload_inline(const InlineObject& object, ObjectStore& store) {
    // As a body of one buffer, it needs no joining on either route.
    return put_multipart_bytes(store, object.location, InMemoryBody{{object.bytes}});
}

}  // namespace korvel::flush
