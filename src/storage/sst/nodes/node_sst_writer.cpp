#include "storage/sst/nodes/node_sst_writer.h"

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/ipc/writer.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/base64.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/schema.h>
#include <parquet/arrow/writer.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <parquet/file_writer.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/hash.h"
#include "core/property_name.h"
#include "core/threads.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/column_stats.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel {

namespace {

using K = DataType::Kind;

constexpr uint64_t kBloomMinFileBytes = 262144;
constexpr int64_t kDataPageRowLimit = 20000;
constexpr int64_t kDictionaryPageLimit = 1 << 20;

StorageError invariant(std::string m) { return StorageError::invariant(m); }

StorageError io_error(int code, std::string_view prefix, std::string_view cause) {
    return IoError{code, std::string(prefix) + std::string(cause)};
}

parquet::Compression::type codec_of(NodeSstWriterOptions::Codec c) {
    switch (c) {
        case NodeSstWriterOptions::Codec::Uncompressed: return parquet::Compression::UNCOMPRESSED;
        case NodeSstWriterOptions::Codec::Snappy: return parquet::Compression::SNAPPY;
        case NodeSstWriterOptions::Codec::Zstd: return parquet::Compression::ZSTD;
        case NodeSstWriterOptions::Codec::Lz4: return parquet::Compression::LZ4_HADOOP;
    }
    return parquet::Compression::ZSTD;
}

int64_t clamp_i64(uint64_t v) {
    return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                           : static_cast<int64_t>(v);
}

// The memory of the Parquet writes. Arrow's default allocator hands its freed pages back to
// the system and takes fresh ones for the next batch's encoders and buffers, each zeroed by the
// kernel (a third of the write's time); the system allocator keeps them for reuse.
arrow::MemoryPool* write_pool() { return arrow::system_memory_pool(); }

std::shared_ptr<parquet::WriterProperties> writer_properties(const NodeSstWriterOptions& o) {
    parquet::WriterProperties::Builder b;
    b.memory_pool(write_pool())
        ->version(parquet::ParquetVersion::PARQUET_2_6)
        ->data_page_version(parquet::ParquetDataPageVersion::V2)
        ->compression(codec_of(o.compression))
        ->enable_dictionary()
        ->dictionary_pagesize_limit(kDictionaryPageLimit)
        ->encoding(parquet::Encoding::PLAIN)
        ->enable_statistics()
        ->max_statistics_size(std::numeric_limits<int32_t>::max())
        ->set_size_statistics_level(parquet::SizeStatisticsLevel::None)
        ->disable_write_page_index()
        ->data_pagesize(clamp_i64(o.data_page_size_limit))
        ->max_rows_per_page(kDataPageRowLimit)
        ->write_batch_size(clamp_i64(o.write_batch_size == 0 ? 1 : o.write_batch_size))
        ->max_row_group_length(clamp_i64(o.max_row_group_rows == 0 ? 1 : o.max_row_group_rows));
    if (o.compression != NodeSstWriterOptions::Codec::Uncompressed &&
        o.compression != NodeSstWriterOptions::Codec::Snappy)
        b.compression_level(o.compression_level);
    return b.build();
}

// The Parquet writer over `sink` with the root named "arrow_schema" and the Arrow schema stored
// under "ARROW:schema", so readers recover the exact Arrow types.
arrow::Result<std::unique_ptr<parquet::arrow::FileWriter>> open_parquet_writer(
    const std::shared_ptr<arrow::Schema>& schema, std::shared_ptr<arrow::io::OutputStream> sink,
    std::shared_ptr<parquet::WriterProperties> props) {
    // List children keep the Arrow name "item", so readers get back exactly the schema written.
    auto arrow_props = parquet::ArrowWriterProperties::Builder().disable_compliant_nested_types()->build();
    std::shared_ptr<parquet::SchemaDescriptor> descr;
    ARROW_RETURN_NOT_OK(parquet::arrow::ToParquetSchema(schema.get(), *props, *arrow_props, &descr));
    const parquet::schema::GroupNode* root = descr->group_node();
    parquet::schema::NodeVector fields;
    for (int i = 0; i < root->field_count(); ++i) fields.push_back(root->field(i));
    auto named_root = std::static_pointer_cast<parquet::schema::GroupNode>(
        parquet::schema::GroupNode::Make("arrow_schema", parquet::Repetition::REQUIRED, fields));
    ARROW_ASSIGN_OR_RAISE(auto ipc, arrow::ipc::SerializeSchema(*schema));
    auto kv = arrow::key_value_metadata({"ARROW:schema"}, {arrow::util::base64_encode(ipc->ToString())});
    std::unique_ptr<parquet::ParquetFileWriter> file_writer;
    try {
        file_writer = parquet::ParquetFileWriter::Open(std::move(sink), named_root, props, kv);
    } catch (const std::exception& e) {
        return arrow::Status::IOError(e.what());
    }
    std::unique_ptr<parquet::arrow::FileWriter> writer;
    ARROW_RETURN_NOT_OK(parquet::arrow::FileWriter::Make(write_pool(), std::move(file_writer),
                                                         schema, arrow_props, &writer));
    return writer;
}

struct Mapping {
    void* addr = nullptr;
    size_t len = 0;
    ~Mapping() {
        if (addr) munmap(addr, len);
    }
};

uint64_t hash_le(const void* p, size_t n) {
    return xxh3_64(std::string_view(static_cast<const char*>(p), n));
}

template <class ArrayT, class F>
void each_valid(const arrow::Array& a, F&& f) {
    auto& arr = static_cast<const ArrayT&>(a);
    for (int64_t i = 0; i < arr.length(); ++i)
        if (arr.IsValid(i)) f(arr, i);
}

}  // namespace

namespace nodes {

bool is_sketched(const DataType& type) {
    return type.kind != K::FloatVector && type.kind != K::Int8Vector && type.kind != K::Json;
}

void sketch_property_columns(PropertySketches& sketches, const std::vector<PropertyDef>& properties,
                             const arrow::RecordBatch& batch) {
    for (const PropertyDef& p : properties) {
        if (!is_sketched(p.data_type)) continue;
        std::string column = property_column(p.name);
        auto sk = sketches.find(column);
        if (sk == sketches.end()) continue;
        auto array = batch.GetColumnByName(column);
        if (!array) continue;
        HllSketch& s = sk->second;
        const arrow::Array& a = *array;
        auto type = a.type_id();
        auto fixed = [&](auto* tag, arrow::Type::type want) {
            using ArrayT = std::remove_pointer_t<decltype(tag)>;
            if (type != want) return;
            each_valid<ArrayT>(a, [&](const ArrayT& arr, int64_t i) {
                auto v = arr.Value(i);
                s.add_hash(hash_le(&v, sizeof v));
            });
        };
        auto bytes = [&](auto* tag, arrow::Type::type want) {
            using ArrayT = std::remove_pointer_t<decltype(tag)>;
            if (type != want) return;
            each_valid<ArrayT>(a, [&](const ArrayT& arr, int64_t i) { s.add_hash(xxh3_64(arr.GetView(i))); });
        };
        switch (p.data_type.kind) {
            case K::Bool:
                if (type == arrow::Type::BOOL)
                    each_valid<arrow::BooleanArray>(a, [&](const arrow::BooleanArray& arr, int64_t i) {
                        uint8_t b = arr.Value(i) ? 1 : 0;
                        s.add_hash(hash_le(&b, 1));
                    });
                break;
            case K::Int32: fixed(static_cast<arrow::Int32Array*>(nullptr), arrow::Type::INT32); break;
            case K::Date32: fixed(static_cast<arrow::Date32Array*>(nullptr), arrow::Type::DATE32); break;
            case K::Int64: fixed(static_cast<arrow::Int64Array*>(nullptr), arrow::Type::INT64); break;
            case K::TimestampMicrosUtc:
                fixed(static_cast<arrow::TimestampArray*>(nullptr), arrow::Type::TIMESTAMP);
                break;
            case K::Float32:
                if (type == arrow::Type::FLOAT)
                    each_valid<arrow::FloatArray>(a, [&](const arrow::FloatArray& arr, int64_t i) {
                        float f = arr.Value(i);
                        uint32_t bits;
                        std::memcpy(&bits, &f, 4);
                        if (std::isnan(f)) bits = 0x7FC00000U;
                        s.add_hash(hash_le(&bits, 4));
                    });
                break;
            case K::Float64:
                if (type == arrow::Type::DOUBLE)
                    each_valid<arrow::DoubleArray>(a, [&](const arrow::DoubleArray& arr, int64_t i) {
                        double f = arr.Value(i);
                        uint64_t bits;
                        std::memcpy(&bits, &f, 8);
                        if (std::isnan(f)) bits = 0x7FF8000000000000ULL;
                        s.add_hash(hash_le(&bits, 8));
                    });
                break;
            case K::Utf8: bytes(static_cast<arrow::StringArray*>(nullptr), arrow::Type::STRING); break;
            case K::LargeUtf8: bytes(static_cast<arrow::LargeStringArray*>(nullptr), arrow::Type::LARGE_STRING); break;
            case K::Binary: bytes(static_cast<arrow::BinaryArray*>(nullptr), arrow::Type::BINARY); break;
            default: break;
        }
    }
}

}  // namespace nodes

namespace flush {

uint64_t node_sst_row_group_rows() {
    constexpr uint64_t kDefault = 131072;
    // Zero rows per group would make no groups: it counts as garbage too.
    uint64_t v = env::u64_or(env::get("KORVEL_NODE_SST_ROW_GROUP_ROWS"), kDefault);
    return v == 0 ? kDefault : v;
}

}  // namespace flush

namespace {

// The Parquet writes of one file, one at a time, on one thread that lives as long as the
// writer: the caller converts the next batch meanwhile. Keeping one thread keeps the memory the
// encoders of a batch used for the next batch (a thread per batch took fresh pages every time,
// each zeroed by the kernel). Runs the writes on the caller when no thread starts.
class ParquetWriteThread {
public:
    ParquetWriteThread() = default;
    ParquetWriteThread(const ParquetWriteThread&) = delete;
    ParquetWriteThread& operator=(const ParquetWriteThread&) = delete;
    ~ParquetWriteThread() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : thread_) t.join();
    }

    // Waits for the write in flight and returns its outcome; nothing is in flight afterwards.
    arrow::Status wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !job_; });
        arrow::Status st = std::move(outcome_);
        outcome_ = arrow::Status::OK();
        return st;
    }

    // Starts `job` once the previous write ended and its outcome was taken. Without a thread
    // the job runs here and its outcome is returned.
    arrow::Status submit(std::function<arrow::Status()> job) {
        if (thread_.empty() && !start()) return run(job);
        std::lock_guard lock(mu_);
        job_ = std::move(job);
        cv_.notify_all();
        return arrow::Status::OK();
    }

private:
    static arrow::Status run(const std::function<arrow::Status()>& job) {
        try {
            return job();
        } catch (const std::exception& e) {
            return arrow::Status::IOError(e.what());
        } catch (...) {
            return arrow::Status::IOError("parquet write failed");
        }
    }

    bool start() {
        if (no_thread_) return false;
        no_thread_ = !start_thread(thread_, "the node SST Parquet writes", [this] {
                          std::unique_lock lock(mu_);
                          while (true) {
                              cv_.wait(lock, [&] { return job_ || stopping_; });
                              if (!job_) return;
                              lock.unlock();
                              arrow::Status st = run(job_);
                              lock.lock();
                              outcome_ = std::move(st);
                              job_ = nullptr;
                              cv_.notify_all();
                          }
                      }).ok();
        return !no_thread_;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::function<arrow::Status()> job_;  // the write in flight, cleared when it ends
    arrow::Status outcome_;               // of the last write that ended, until taken
    bool stopping_ = false;
    bool no_thread_ = false;
    std::vector<std::thread> thread_;  // at most one
};

}  // namespace

struct NodeSstWriter::Impl {
    LabelDef label;
    spool::SpoolFile file;
    std::shared_ptr<arrow::io::FileOutputStream> sink;
    std::unique_ptr<parquet::arrow::FileWriter> writer;
    BloomFilter bloom;
    PropertySketches sketches;
    std::vector<NodeSstRow> buffer;
    uint64_t batch_rows = 1;
    uint64_t row_count = 0;
    uint64_t tombstone_count = 0;
    uint64_t min_lsn = std::numeric_limits<uint64_t>::max();
    uint64_t max_lsn = 0;
    uint64_t min_version = std::numeric_limits<uint64_t>::max();
    uint64_t max_version = 0;
    std::optional<std::array<uint8_t, 16>> first_key, last_key;
    bool spent = false;
    // The Parquet write of the previous batch, running while the next batch is converted.
    // Declared last: destroyed (the write in flight ended) before the writer it uses.
    ParquetWriteThread writes;

    StorageResult<void> wait_pending() {
        arrow::Status st = writes.wait();
        if (!st.ok()) return err(nodes::parquet_write_error(st.ToString()));
        return {};
    }
};

NodeSstWriter::NodeSstWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NodeSstWriter::~NodeSstWriter() {
    // Dropped unfinished: the Parquet writer and the stream go; the anonymous file vanishes
    // with its last descriptor.
    if (!impl_) return;
    (void)impl_->writes.wait();
    if (impl_->sink && !impl_->sink->closed()) (void)impl_->sink->Close();
}

StorageResult<std::unique_ptr<NodeSstWriter>> NodeSstWriter::create(const LabelDef& label,
                                                                   const NodeSstWriterOptions& options,
                                                                   uint64_t batch_rows) {
    auto impl = std::make_unique<Impl>();
    impl->label = label;
    for (const PropertyDef& p : label.properties) {
        auto valid = validate_property_name(p.name);
        if (!valid)
            return err(invariant("label '" + label.name + "' contains invalid property '" + p.name +
                                 "': " + valid.error().message()));
    }
    auto schema = nodes::node_sst_schema(label.properties);
    auto file = spool::create_spool_file(spool::spool_dir());
    if (!file) return err(io_error(file.error().code, "node SST spool create: ", file.error().message));
    impl->file = std::move(*file);
    // Arrow closes the descriptor it is given, so it writes through a duplicate and ours stays
    // open for the sync and the mapping.
    int dup_fd = ::dup(impl->file.get());
    if (dup_fd < 0) {
        int e = errno;
        return err(io_error(e, "node SST spool create: ", fs::os_error_text(e)));
    }
    auto sink = arrow::io::FileOutputStream::Open(dup_fd);
    if (!sink.ok()) {
        ::close(dup_fd);
        return err(invariant("parquet writer init: " + sink.status().ToString()));
    }
    impl->sink = *sink;
    auto writer = open_parquet_writer(schema, impl->sink, writer_properties(options));
    if (!writer.ok()) return err(invariant("parquet writer init: " + writer.status().ToString()));
    impl->writer = std::move(*writer);

    // The filter never holds fewer than 256 bits.
    impl->bloom = BloomFilter::with_capacity(options.bloom_expected_keys, options.bloom_bits_per_key);
    for (const PropertyDef& p : label.properties)
        if (nodes::is_sketched(p.data_type))
            impl->sketches.emplace(nodes::property_column(p.name), HllSketch(HllSketch::kWriterPrecision));
    impl->batch_rows = batch_rows == 0 ? 1 : batch_rows;
    impl->buffer.reserve(static_cast<size_t>(std::min<uint64_t>(impl->batch_rows, 1 << 16)));
    auto w = std::unique_ptr<NodeSstWriter>(new NodeSstWriter(std::move(impl)));
    w->schema_ = std::move(schema);
    return w;
}

StorageResult<void> NodeSstWriter::push_row(NodeSstRow row) {
    impl_->buffer.push_back(std::move(row));
    if (impl_->buffer.size() >= impl_->batch_rows) return write_batch();
    return {};
}

StorageResult<void> NodeSstWriter::write_batch() {
    if (impl_->buffer.empty()) return {};
    auto batch = flush::node_rows_to_batch(schema_, impl_->label.properties, impl_->buffer);
    if (!batch) return err(std::move(batch).error());
    auto written = write_record_batch(*batch);
    impl_->buffer.clear();
    return written;
}

StorageResult<void> NodeSstWriter::write_record_batch(const std::shared_ptr<arrow::RecordBatch>& batch) {
    Impl& s = *impl_;
    if (s.spent) return err(invariant("node SST writer used after finish"));
    if (!batch->schema()->Equals(*schema_, /*check_metadata=*/true))
        return err(invariant("node SST batch schema mismatch: expected " + schema_->ToString(true) +
                             ", got " + batch->schema()->ToString(true)));
    auto column = [&](std::string_view name, arrow::Type::type type, const char* missing,
                      const char* wrong) -> StorageResult<std::shared_ptr<arrow::Array>> {
        auto a = batch->GetColumnByName(std::string(name));
        if (!a) return err(invariant(missing));
        if (a->type_id() != type) return err(invariant(wrong));
        return a;
    };
    auto ids = column(nodes::kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY, "missing node_id column",
                      "node_id column has wrong array type");
    if (!ids) return err(std::move(ids).error());
    auto tomb = column(nodes::kTombstoneColumn, arrow::Type::BOOL, "missing tombstone column",
                       "tombstone column has wrong array type");
    if (!tomb) return err(std::move(tomb).error());
    auto lsn = column(nodes::kLsnColumn, arrow::Type::UINT64, "missing lsn column", "lsn column has wrong array type");
    if (!lsn) return err(std::move(lsn).error());
    auto ver = column(nodes::kSchemaVersionColumn, arrow::Type::UINT64, "missing __schema_version column",
                      "__schema_version column has wrong array type");
    if (!ver) return err(std::move(ver).error());

    auto& id_arr = static_cast<const arrow::FixedSizeBinaryArray&>(**ids);
    auto& tomb_arr = static_cast<const arrow::BooleanArray&>(**tomb);
    auto& lsn_arr = static_cast<const arrow::UInt64Array&>(**lsn);
    auto& ver_arr = static_cast<const arrow::UInt64Array&>(**ver);
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
        if (id_arr.IsNull(i)) return err(invariant("node_id may not be null"));
        if (id_arr.byte_width() != 16) return err(invariant("node_id row length != 16"));
        std::array<uint8_t, 16> id;
        std::memcpy(id.data(), id_arr.GetValue(i), 16);
        if (s.last_key && std::memcmp(id.data(), s.last_key->data(), 16) <= 0)
            return err(invariant(
                "node SST rows must be sorted by node_id ascending; observed " +
                nodes::short_node_id(std::string_view(reinterpret_cast<const char*>(id.data()), 16)) +
                " after " +
                nodes::short_node_id(std::string_view(reinterpret_cast<const char*>(s.last_key->data()), 16)) +
                " at row " + std::to_string(i)));
        s.last_key = id;
        if (!s.first_key) s.first_key = id;
        s.bloom.insert(std::string_view(reinterpret_cast<const char*>(id.data()), 16));
        if (tomb_arr.IsValid(i) && tomb_arr.Value(i)) ++s.tombstone_count;
        uint64_t l = lsn_arr.Value(i), v = ver_arr.Value(i);
        s.min_lsn = std::min(s.min_lsn, l);
        s.max_lsn = std::max(s.max_lsn, l);
        s.min_version = std::min(s.min_version, v);
        s.max_version = std::max(s.max_version, v);
        ++s.row_count;
    }
    nodes::sketch_property_columns(s.sketches, s.label.properties, *batch);
    // One Parquet write in flight: it encodes and compresses this batch while the caller
    // converts the next one. Its failure is reported by the next write or by finish.
    auto previous = s.wait_pending();
    if (!previous) return previous;
    parquet::arrow::FileWriter* writer = s.writer.get();
    arrow::Status st = s.writes.submit([writer, batch] { return writer->WriteRecordBatch(*batch); });
    if (!st.ok()) return err(nodes::parquet_write_error(st.ToString()));
    return {};
}

StorageResult<FinishedNodeSst> NodeSstWriter::finish() {
    Impl& s = *impl_;
    auto flushed = write_batch();
    if (!flushed) return err(std::move(flushed).error());
    auto written = s.wait_pending();
    if (!written) return err(std::move(written).error());
    s.spent = true;
    arrow::Status st = s.writer->Close();
    if (st.ok()) st = s.sink->Close();
    if (!st.ok()) return err(invariant("parquet close: " + st.ToString()));
    const int fd = s.file.get();
    if (::fsync(fd) != 0) {
        int e = errno;
        return err(io_error(e, "node SST spool sync: ", fs::os_error_text(e)));
    }
    struct stat meta;
    if (::fstat(fd, &meta) != 0) {
        int e = errno;
        return err(io_error(e, "node SST spool metadata: ", fs::os_error_text(e)));
    }
    if (meta.st_size == 0) return err(invariant("parquet close produced an empty node SST spool"));
    const uint64_t len = static_cast<uint64_t>(meta.st_size);
    if (len > uint64_t(std::numeric_limits<ssize_t>::max()))
        return err(io_error(EOVERFLOW, "node SST spool mmap: ", "memory map length overflows isize"));
    void* addr = ::mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        int e = errno;
        return err(io_error(e, "node SST spool mmap: ", fs::os_error_text(e)));
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->addr = addr;
    mapping->len = static_cast<size_t>(len);
    FinishedNodeSst out;
    out.bytes = SharedBytes::adopt(mapping, std::string_view(static_cast<const char*>(addr), mapping->len));
    if (out.bytes.size() != len) return err(invariant("node SST mmap length disagrees with spool metadata"));

    auto stats = collect_property_stats(out.bytes);
    if (!stats) return err(std::move(stats).error());
    out.property_stats = std::move(*stats);
    out.row_count = s.row_count;
    out.tombstone_count = s.tombstone_count;
    if (s.row_count > 0) {
        out.min_key = *s.first_key;
        out.max_key = *s.last_key;
        out.min_lsn = s.min_lsn;
        out.max_lsn = s.max_lsn;
        out.schema_version_min = s.min_version;
        out.schema_version_max = s.max_version;
    }
    if (len >= kBloomMinFileBytes) out.bloom = std::move(s.bloom);
    s.file.reset();  // the mapping keeps the contents
    return out;
}

StorageResult<std::vector<PropertyColumnStats>> NodeSstWriter::collect_property_stats(
    const SharedBytes& bytes) const {
    std::shared_ptr<parquet::FileMetaData> meta;
    try {
        meta = parquet::ReadMetaData(nodes::open_bytes(bytes));
    } catch (const std::exception& e) {
        return err(invariant(std::string("parquet open for stats: ") + e.what()));
    }
    const parquet::SchemaDescriptor* descr = meta->schema();
    std::vector<PropertyColumnStats> out;
    for (const PropertyDef& p : impl_->label.properties) {
        PropertyColumnStats entry;
        entry.name = p.name;
        const std::string column = nodes::property_column(p.name);
        int leaf = -1;
        for (int c = 0; c < descr->num_columns() && leaf < 0; ++c)
            if (descr->Column(c)->path()->ToDotString() == column) leaf = c;
        for (int rg = 0; leaf >= 0 && rg < meta->num_row_groups(); ++rg) {
            ChunkStats cs = nodes::chunk_stats(*meta->RowGroup(rg), leaf, p.name, p.data_type);
            entry.null_count = cs.null_count > std::numeric_limits<uint64_t>::max() - entry.null_count
                                   ? std::numeric_limits<uint64_t>::max()
                                   : entry.null_count + cs.null_count;
            if (cs.min && (!entry.min || nodes::compare_stat_scalar(*cs.min, *entry.min) == Ordering::Less))
                entry.min = cs.min;
            if (cs.max && (!entry.max || nodes::compare_stat_scalar(*cs.max, *entry.max) == Ordering::Greater))
                entry.max = cs.max;
        }
        auto sk = impl_->sketches.find(column);
        if (sk != impl_->sketches.end() && !sk->second.empty()) entry.ndv_estimate = sk->second.encode();
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace korvel
