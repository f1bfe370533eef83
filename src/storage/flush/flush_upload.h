// Writing one finished flush object to the store. Nothing here retries; a failure is the
// caller's to report after every upload of the flush has ended.
#pragma once

#include <string>

#include "core/error.h"
#include "storage/build/flush_records.h"
#include "storage/store/object_store.h"

namespace korvel::flush {

// Bodies below this go in one create-only put; longer ones in parts of exactly this size.
inline constexpr uint64_t kSinglePutLimit = 5242880;
// Part uploads of one multipart upload that run at once (on the shared fetch pool's threads).
inline constexpr size_t kPartsInFlight = 8;

// An in-memory body: one create-only put below 5 MiB, else a multipart upload cut across the
// buffers without copying them first, its parts sent kPartsInFlight at a time; after a failed
// part no further part starts. A failed part or completion aborts the upload.
StorageResult<void> put_multipart_bytes(ObjectStore& store, const std::string& location, const InMemoryBody& body);
// An in-memory body as above, a spooled one through SpooledObject::upload. Consumes the body.
StorageResult<void> upload_built_object(FlushUpload upload, ObjectStore& store);
// One inline object, exactly its bytes.
StorageResult<void> upload_inline(const InlineObject& object, ObjectStore& store);

}  // namespace korvel::flush
