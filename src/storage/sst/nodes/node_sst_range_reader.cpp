/*
 * Opens a stored Parquet node table through byte ranges instead of one whole buffer. open_limited
 * wraps the source in a NodeSstRangeReader, loads the footer, builds the library's file reader,
 * checks the file's schema against the label and stores a projected plan in a NodeSstStream.
 * read_row_group then walks that plan one row group per call, with its cursor kept in the stream.
 * The library's own reads come back through RangeSourceFile, which clamps them to the object's
 * size and hands them to the ByteSource.
 */
#include "storage/sst/nodes/node_sst_range_reader.h"

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/util/future.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/metadata.h>

#include <algorithm>
#include <cstring>

#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/parquet_access.h"

namespace korvel {
namespace {

// The fixed end of a Parquet file: a four-byte metadata length, then a four-byte magic.
constexpr uint64_t kFooterBytes = 8;

// Only the message crosses into Arrow; the kind of storage error is lost and the library sees an
// I/O error.
arrow::Status to_status(const StorageError& e) { return arrow::Status::IOError(e.message()); }

// The Parquet library's view of a ranged reader: positioned and random reads, each one range
// fetch. The reader holds no lock; concurrent fetches are the cache's to merge.
class RangeSourceFile : public arrow::io::RandomAccessFile {
public:
    explicit RangeSourceFile(const NodeSstRangeReader& reader) : reader_(reader) {}

    // Only the flag changes. The shared source is let go when this object is destroyed.
    arrow::Status Close() override {
        closed_ = true;
        return arrow::Status::OK();
    }
    bool closed() const override { return closed_; }
    arrow::Result<int64_t> Tell() const override { return pos_; }
    // A position past the end is accepted; the next read is then clamped to an empty range.
    arrow::Status Seek(int64_t position) override {
        if (position < 0) return arrow::Status::Invalid("negative seek");
        pos_ = position;
        return arrow::Status::OK();
    }
    arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(reader_.size()); }

    // Both ends are clamped to the object's size, so a read across the end asks for fewer bytes:
    // with size 100, position 90 and 20 bytes wanted, the fetch is [90, 100).
    arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
        if (position < 0 || nbytes < 0) return arrow::Status::Invalid("negative read range");
        uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(position), reader_.size());
        uint64_t end = std::min<uint64_t>(start + static_cast<uint64_t>(nbytes), reader_.size());
        auto bytes = reader_.get_bytes(start, end);
        if (!bytes) return to_status(bytes.error());
        return nodes::to_arrow_buffer(*bytes);
    }
    arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
        ARROW_ASSIGN_OR_RAISE(auto buf, ReadAt(position, nbytes));
        std::memcpy(out, buf->data(), static_cast<size_t>(buf->size()));
        return buf->size();
    }
    // Moves pos_ by the bytes received, not those asked for, so it stays right after a short read.
    // ReadAt itself leaves pos_ alone.
    arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
        ARROW_ASSIGN_OR_RAISE(int64_t n, ReadAt(pos_, nbytes, out));
        pos_ += n;
        return n;
    }
    arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
        ARROW_ASSIGN_OR_RAISE(auto buf, ReadAt(pos_, nbytes));
        pos_ += buf->size();
        return buf;
    }
    // The fetch runs on the calling thread; the future is already finished when it is returned.
    arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext&, int64_t position,
                                                            int64_t nbytes) override {
        return arrow::Future<std::shared_ptr<arrow::Buffer>>::MakeFinished(ReadAt(position, nbytes));
    }
    // The library's coalesced reads go to the cache as one list, fetched together.
    std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> ReadManyAsync(
        const arrow::io::IOContext&, const std::vector<arrow::io::ReadRange>& ranges) override {
        std::vector<ByteRange> want;
        for (const auto& r : ranges) {
            // Negative offsets and lengths become 0 here, where ReadAt refuses them. No range is
            // dropped, so results can be matched to requests by index.
            uint64_t start = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(r.offset, 0)), reader_.size());
            uint64_t end = std::min<uint64_t>(start + static_cast<uint64_t>(std::max<int64_t>(r.length, 0)), reader_.size());
            want.push_back({start, end});
        }
        std::vector<arrow::Future<std::shared_ptr<arrow::Buffer>>> out;
        auto got = reader_.get_byte_ranges(want);
        for (size_t i = 0; i < ranges.size(); ++i) {
            // The list succeeds or fails as one: an error is repeated in the future of each range,
            // so the library gets as many futures as it asked for.
            if (!got)
                out.push_back(arrow::Future<std::shared_ptr<arrow::Buffer>>::MakeFinished(to_status(got.error())));
            else
                out.push_back(arrow::Future<std::shared_ptr<arrow::Buffer>>::MakeFinished(
                    nodes::to_arrow_buffer((*got)[i])));
        }
        return out;
    }

private:
    NodeSstRangeReader reader_;  // a copy: the file may outlive the caller's reader
    int64_t pos_ = 0;
    bool closed_ = false;
};

// The bytes may sit at any alignment, so they are copied out rather than read through a cast
// pointer.
uint32_t le32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// Later clamps and footer offsets are computed from this size, not from the source, so the two
// must agree.
NodeSstRangeReader::NodeSstRangeReader(std::shared_ptr<const ByteSource> source, uint64_t size,
                                       ParquetMetadata metadata)
    : source_(std::move(source)), size_(size), metadata_(std::move(metadata)) {}

StorageResult<SharedBytes> NodeSstRangeReader::get_bytes(uint64_t start, uint64_t end) const {
    return source_->read_range(start, end);
}

StorageResult<std::vector<SharedBytes>> NodeSstRangeReader::get_byte_ranges(const std::vector<ByteRange>& ranges) const {
    return source_->read_all(ranges);
}

std::shared_ptr<arrow::io::RandomAccessFile> NodeSstRangeReader::file() const {
    return std::make_shared<RangeSourceFile>(*this);
}

// A loaded footer is held, so later calls fetch nothing; after a failure nothing is held and the
// next call fetches again. The member is set without a lock, so a first call must not overlap
// other use of this reader.
Result<ParquetMetadata, std::string> NodeSstRangeReader::get_metadata() {
    if (metadata_) return metadata_;
    if (size_ < kFooterBytes) return err("file size of " + std::to_string(size_) + " is less than footer");
    const uint64_t ask = std::min(size_, std::max(kFooterBytes, kMetadataPrefetch));
    auto suffix = get_bytes(size_ - ask, size_);
    if (!suffix) return err(suffix.error().message());
    // With a short suffix the last eight bytes received would not be the end of the file, and the
    // length read from them would be meaningless.
    if (suffix->size() < ask)
        return err("metadata requires " + std::to_string(ask) + " bytes, but could only read " +
                   std::to_string(suffix->size()));
    const char* tail = suffix->data() + suffix->size() - kFooterBytes;
    if (std::memcmp(tail + 4, "PAR1", 4) != 0)
        return err(std::string(std::memcmp(tail + 4, "PARE", 4) == 0 ? "encrypted Parquet footers are not supported"
                                                                       : "invalid Parquet footer magic"));
    const uint64_t meta_len = le32(tail);
    // Keeps the offsets below from wrapping under zero when the stored length is larger than the
    // file.
    if (size_ < meta_len + kFooterBytes)
        return err("file size of " + std::to_string(size_) + " is less than footer + metadata " +
                   std::to_string(meta_len + kFooterBytes));
    SharedBytes meta_bytes;
    // The second fetch happens only for large metadata. In a file of 1,000,000 bytes the suffix is
    // 262,144 bytes: metadata of 1,000 bytes is sliced from it at 261,136, while metadata of
    // 300,000 bytes is fetched from [699992, 999992).
    if (meta_len + kFooterBytes <= suffix->size()) {
        meta_bytes = suffix->slice(suffix->size() - kFooterBytes - meta_len, meta_len);
    } else {
        auto fetched = get_bytes(size_ - kFooterBytes - meta_len, size_ - kFooterBytes);
        if (!fetched) return err(fetched.error().message());
        meta_bytes = std::move(*fetched);
    }
    // The library reports a damaged footer by throwing; the exception ends here and becomes the
    // error text.
    try {
        metadata_ = parquet::FileMetaData::Make(meta_bytes.data(), static_cast<int64_t>(meta_len));
    } catch (const std::exception& e) {
        return err(std::string(e.what()));
    }
    return metadata_;
}

StorageResult<NodeSstStream> NodeSstReader::open_limited(std::shared_ptr<const ByteSource> source,
                                                         const LabelDef& label,
                                                         const std::vector<std::string>& names,
                                                         ParquetMetadata cached) {
    // Location and size are taken before the source is moved into the reader below.
    const std::string location = source->location();
    const uint64_t size = source->size();
    NodeSstStream s;
    s.reader = std::make_shared<NodeSstRangeReader>(std::move(source), size, std::move(cached));
    auto meta = s.reader->get_metadata();
    if (!meta) return err(StorageError::invariant("parquet limited open async " + location + ": " + meta.error()));
    s.metadata = *meta;
    auto fr = nodes::make_file_reader(s.reader->file(), s.metadata, nodes::kScanBatchRows);
    if (!fr.ok())
        return err(StorageError::invariant("parquet limited open async " + location + ": " + fr.status().ToString()));
    arrow::Status st = (*fr)->GetSchema(&s.schema);
    if (!st.ok()) return err(StorageError::invariant("parquet limited open async " + location + ": " + st.ToString()));
    if (!nodes::match_node_sst_schema(*s.schema, label.properties).ok)
        return err(StorageError::corrupted(location, "node SST schema does not match the declared node schema"));
    // Without predicates no row group is pruned, so the stream covers them all in file order. The
    // names are given, so the leaves are set even when the list is empty, and then hold at least
    // the fixed columns the file has.
    ProjectedReadPlan plan = nodes::plan_projected_read(*s.metadata, label.properties, {}, names);
    s.row_groups = std::move(plan.row_groups);
    s.leaves = std::move(plan.leaves);
    // Stored as a void pointer, which still destroys the reader correctly; read_row_group casts it
    // back, so nothing else may be stored here.
    s.file_reader = *fr;
    return s;
}

StorageResult<std::shared_ptr<arrow::RecordBatchReader>> NodeSstReader::read_row_group(NodeSstStream& stream) {
    // A null reader without an error marks the end of the stream.
    if (stream.next >= stream.row_groups.size()) return std::shared_ptr<arrow::RecordBatchReader>();
    auto fr = std::static_pointer_cast<parquet::arrow::FileReader>(stream.file_reader);
    // The cursor moves before the reader is built, so a row group that fails is not tried again by
    // the next call.
    int rg = stream.row_groups[stream.next++];
    auto br = nodes::batch_reader(fr, {rg}, stream.leaves ? &*stream.leaves : nullptr);
    if (!br.ok()) return err(StorageError::invariant("parquet ranged row group: " + br.status().ToString()));
    return *br;
}

}  // namespace korvel
