#include "storage/compact/source_fetch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "storage/spool/spool_dir.h"
#include "storage/store/fs_util.h"
#include "storage/store/local_fs_store.h"
#include "storage/store/local_store.h"

namespace korvel::compact {

namespace {

// The answer's range must be the one asked for (the whole object, or one chunk of it), and the
// object the size the manifest recorded and not empty.
StorageResult<void> check_fetch_answer(const SstDescriptor& d, ByteRange got, uint64_t want_end, uint64_t size) {
    if (got.end < got.start) return err(StorageError::invariant("compaction GET returned an inverted range"));
    if (got.start != 0 || got.end != want_end)
        return err(StorageError::invariant("full compaction GET unexpectedly returned a partial range"));
    if (size != d.size_bytes)
        return err(StorageError::corrupted(d.path, "SST object size " + std::to_string(size) +
                                                       " disagrees with manifest size " + std::to_string(d.size_bytes)));
    if (size == 0) return err(StorageError::corrupted(d.path, "SST body is empty"));
    return {};
}

// The object's own file when the store keeps objects as files on this machine; none otherwise
// (a wrapping store included: its reads are its own).
std::optional<StoreResult<LocalObjectFile>> open_local_file(ObjectStore& store, const std::string& key) {
    if (auto* local = dynamic_cast<LocalFileObjectStore*>(&store)) return local->open_object_file(key);
    if (auto* plain = dynamic_cast<LocalFileSystem*>(&store)) return plain->open_object_file(key);
    return std::nullopt;
}

StorageError io_error(int e, const std::string& context) { return StorageError(IoError::from_errno(e, context)); }

// Streams the object into a new spool file, chunk after chunk, each written before the next is
// asked for. Every chunk must come from the generation the first one saw.
StorageResult<fs::UniqueFd> spool_object(ObjectStore& store, const std::string& key, const SstDescriptor& d,
                                         uint64_t chunk) {
    auto first = store.get_opts_shared(key, GetOptions{ByteRange{0, chunk}, std::nullopt, std::nullopt});
    if (!first.ok()) return err(StorageError(std::move(first).error()));
    const uint64_t size = first->meta ? first->meta->size : 0;
    const std::optional<std::string> e_tag = first->meta ? first->meta->e_tag : std::nullopt;
    KORVEL_TRY(check_fetch_answer(d, first->range, std::min(chunk, size), size));
    const std::string dir = spool::spool_dir();
    auto file = spool::create_spool_file(dir);
    if (!file.ok()) return err(StorageError(std::move(file).error()));
    fs::UniqueFd fd = std::move(*file);
    SharedBytes bytes = std::move(first->bytes);
    for (uint64_t at = 0;;) {
        if (int e = fs::write_all(fd.get(), bytes.view())) return err(io_error(e, "cannot write spool file in " + dir));
        at += chunk;
        if (at >= size) break;
        bytes = SharedBytes();
        auto next = store.get_opts_shared(key, GetOptions{ByteRange{at, at + chunk}, std::nullopt, std::nullopt});
        if (!next.ok()) return err(StorageError(std::move(next).error()));
        const uint64_t next_size = next->meta ? next->meta->size : 0;
        if (next_size != size || (next->meta && next->meta->e_tag != e_tag))
            return err(StorageError::invariant("compaction source " + d.path + " changed while it was fetched"));
        if (next->range.end < next->range.start)
            return err(StorageError::invariant("compaction GET returned an inverted range"));
        if (next->range.start != at || next->range.end != std::min(at + chunk, size))
            return err(StorageError::invariant("full compaction GET unexpectedly returned a partial range"));
        bytes = std::move(next->bytes);
    }
    return fd;
}

}  // namespace

StorageResult<SharedBytes> fetch_source_sst(const NamespaceStore& store, const SstDescriptor& d, uint64_t chunk_bytes) {
    std::vector<std::string> segments;
    for (size_t at = 0; at <= d.path.size();) {
        const size_t slash = std::min(d.path.find('/', at), d.path.size());
        segments.emplace_back(d.path.substr(at, slash - at));
        at = slash + 1;
    }
    const std::string key = store.paths.join(segments);
    const uint64_t chunk = std::max<uint64_t>(chunk_bytes, 1);
    fs::UniqueFd fd;
    uint64_t size = 0;
    if (auto local = open_local_file(*store.store, key)) {
        if (!local->ok()) return err(StorageError(std::move(*local).error()));
        // A store on the local disk hands over the object's own file: mapped, not copied.
        size = (*local)->meta.size;
        KORVEL_TRY(check_fetch_answer(d, ByteRange{0, size}, size, size));
        fd = std::move((*local)->file);
    } else {
        fd = KORVEL_TRY(spool_object(*store.store, key, d, chunk));
        size = d.size_bytes;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err(io_error(errno, "cannot read the length of a compaction input"));
    if (static_cast<uint64_t>(st.st_size) != size)
        return err(StorageError::invariant("compaction SST spool length disagrees with object metadata"));
    if (size > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        return err(StorageError(IoError{EOVERFLOW, "memory map length overflows isize"}));
    SharedBytes mapped;
    if (int e = fs::map_file(fd.get(), size, mapped)) return err(io_error(e, "cannot map a compaction input"));
    return mapped;
}

}  // namespace korvel::compact
