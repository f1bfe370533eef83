#include "storage/flush/flush_upload.h"

#include <algorithm>

#include "storage/spool/spooled_object.h"

namespace korvel::flush {

StorageResult<void> put_multipart_bytes(ObjectStore& store, const std::string& location, const InMemoryBody& body) {
    uint64_t total = 0;
    for (const auto& b : body.buffers) total += b.size();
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

    // Parts are slices of the buffers; only a part that spans a buffer boundary is gathered.
    uint64_t part_idx = 0;
    size_t buf = 0;
    size_t off = 0;
    std::string gathered;
    while (buf < body.buffers.size()) {
        std::string_view first = body.buffers[buf].view().substr(off);
        std::string_view part;
        if (first.size() >= kSinglePutLimit) {
            part = first.substr(0, kSinglePutLimit);
            off += kSinglePutLimit;
        } else {
            gathered.assign(first);
            ++buf;
            off = 0;
            while (gathered.size() < kSinglePutLimit && buf < body.buffers.size()) {
                std::string_view next = body.buffers[buf].view();
                size_t take = std::min<size_t>(next.size(), kSinglePutLimit - gathered.size());
                gathered.append(next.substr(0, take));
                if (take == next.size()) {
                    ++buf;
                } else {
                    off = take;
                }
            }
            part = gathered;
        }
        if (buf < body.buffers.size() && off == body.buffers[buf].size()) {
            ++buf;
            off = 0;
        }
        if (part.empty()) break;
        auto put = guard.upload()->put_part(part_idx++, part);
        if (!put) {
            guard.abort();
            return err(StorageError(std::move(put).error()));
        }
    }
    auto done = guard.complete(CompleteMode::Create);
    if (!done) {
        guard.abort();
        return err(std::move(done).error());
    }
    return {};
}

StorageResult<void> upload_built_object(FlushUpload upload, ObjectStore& store) {
    if (auto* mem = std::get_if<InMemoryBody>(&upload.body)) return put_multipart_bytes(store, upload.location, *mem);
    return SpooledObject::upload(std::move(std::get<SpooledObject>(upload.body)), store, upload.location);
}

StorageResult<void> upload_inline(const InlineObject& object, ObjectStore& store) {
    return put_multipart_bytes(store, object.location, InMemoryBody{{object.bytes}});
}

}  // namespace korvel::flush
