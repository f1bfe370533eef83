#include "storage/sst/nodes/node_sst_writer.h"

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/env.h"
#include "core/hash.h"
#include "core/property_name.h"
#include "core/query_deadline.h"
#include "core/runtime/beside_work.h"
#include "storage/spool/spool_dir.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/column_stats.h"
#include "storage/sst/nodes/node_parquet_writer.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/parquet_footer.h"

namespace korvel {

namespace {

using K = DataType::Kind;

constexpr uint64_t kBloomMinFileBytes = 262144;

StorageError invariant(std::string m) { return StorageError::invariant(m); }

StorageError io_error(int code, std::string_view prefix, std::string_view cause) {
    return IoError{code, std::string(prefix) + std::string(cause)};
}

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

// Parquet jobs run in the order given on one thread held as long as the writer (a free runtime
// worker, else one of its own: BesideWork): the caller converts the next batches meanwhile.
// Keeping the thread keeps the memory the encoders of one batch used for the next (a thread per
// batch took fresh pages every time, each zeroed by the kernel). After a failure the jobs still
// queued are dropped. Runs the jobs on the caller when no thread starts.
// A row group's jobs take a while all together and the caller waits for them: each job first
// checks the cancellation and deadline of the thread that gave it, so a cancel stops the group
// after the job running, and the jobs after it are dropped.
class ParquetJobs {
public:
    ParquetJobs() = default;
    ParquetJobs(const ParquetJobs&) = delete;
    ParquetJobs& operator=(const ParquetJobs&) = delete;
    // Drops the jobs not started and waits for the one running.
    ~ParquetJobs() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        worker_.reset();
    }

    // Waits until every job given has ended and returns the first failure (a job's refused
    // check, or its Parquet write's failure); clears it.
    StorageResult<void> wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return queue_.empty() && !running_; });
        arrow::Status st = std::move(outcome_);
        outcome_ = arrow::Status::OK();
        std::optional<StorageError> refused;
        {
            std::lock_guard refused_lock(refused_mu_);
            refused.swap(refused_);
        }
        if (refused) return err(std::move(*refused));
        if (!st.ok()) return err(nodes::parquet_write_error(st.ToString()));
        return {};
    }

    void submit(std::function<arrow::Status()> job) {
        Job checked{std::move(job), query_deadline::installed()};
        if (!worker_ && !start()) {
            if (outcome_.ok()) outcome_ = run(checked);
            return;
        }
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(checked));
        cv_.notify_all();
    }

private:
    struct Job {
        std::function<arrow::Status()> write;
        query_deadline::Limits limits;  // of the thread that gave it
    };

    arrow::Status run(const Job& job) {
        const query_deadline::Scope scope(job.limits);
        if (auto in_time = query_deadline::check(); !in_time) {
            std::lock_guard lock(refused_mu_);
            if (!refused_) refused_ = std::move(in_time).error();
            return arrow::Status::Cancelled("parquet write stopped");
        }
        try {
            return job.write();
        } catch (const std::exception& e) {
            return arrow::Status::IOError(e.what());
        } catch (...) {
            return arrow::Status::IOError("parquet write failed");
        }
    }

    bool start() {
        if (no_thread_) return false;
        try {
            worker_.emplace([this] { serve(); });
        } catch (const std::system_error&) {
            no_thread_ = true;
        }
        return !no_thread_;
    }

    void serve() {
        std::unique_lock lock(mu_);
        while (true) {
            cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (stopping_) return;
            Job job = std::move(queue_.front());
            queue_.pop_front();
            running_ = true;
            const bool failed = !outcome_.ok();
            lock.unlock();
            arrow::Status st = failed ? arrow::Status::OK() : run(job);
            job = Job{};  // what it holds (a batch) goes outside the lock
            lock.lock();
            if (outcome_.ok()) outcome_ = std::move(st);
            running_ = false;
            cv_.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    arrow::Status outcome_;  // the first failure since the last wait
    // The error of a job's refused check (its outcome is then a failure too). A lock of its
    // own: the job that sets it runs on the caller when no thread starts, under no lock.
    std::mutex refused_mu_;
    std::optional<StorageError> refused_;
    bool running_ = false;
    bool stopping_ = false;
    bool no_thread_ = false;
    std::optional<BesideWork> worker_;  // declared last: joined before the queue goes
};

// Rows of a batch encoded by one job, at least (a few milliseconds of compression).
constexpr int64_t kEncodeJobRows = 4096;

// One row group on its way: written alone as a whole Parquet file in memory by a thread of its
// own, then its bytes are moved into the table's file.
struct GroupSlot {
    std::shared_ptr<arrow::io::BufferOutputStream> out;
    std::unique_ptr<parquet::arrow::FileWriter> writer;  // none once the group is placed
    // Declared last: its jobs end before the writer and the stream they use go.
    ParquetJobs jobs;
};

}  // namespace

// Row groups are independent in the file (each column chunk has its own pages, dictionary and
// statistics), so a few are encoded and compressed side by side, each as a file of its own, and
// placed in the table's file in order with their footer entries moved; the bytes are those one
// writer would have written. The compression of the row groups is most of a table's write.
struct NodeSstWriter::Impl {
    LabelDef label;
    spool::SpoolFile file;
    std::shared_ptr<arrow::io::FileOutputStream> sink;
    std::shared_ptr<arrow::Schema> schema;
    std::shared_ptr<parquet::WriterProperties> properties;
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

    uint64_t group_rows = 1;      // rows of every row group but the last
    uint64_t rows_in_group = 0;   // given to the open group
    bool group_open = false;
    uint64_t groups_started = 0;
    uint64_t groups_placed = 0;
    std::vector<std::string> placed_row_groups;  // their footer entries, moved
    std::string footer;                          // of the first group placed: all but its row groups
    // Declared last: the jobs in flight end before what they write to goes.
    std::vector<std::unique_ptr<GroupSlot>> slots;

    GroupSlot& slot_of(uint64_t group) { return *slots[group % slots.size()]; }

    // Opens the next row group in its slot, once the group the slot held is placed.
    StorageResult<void> open_group() {
        GroupSlot& slot = slot_of(groups_started);
        if (slot.writer) KORVEL_TRY(place_next_group());
        auto out = arrow::io::BufferOutputStream::Create(1 << 20, nodes::parquet_write_pool());
        if (!out.ok()) return err(nodes::parquet_write_error(out.status().ToString()));
        auto writer = nodes::open_parquet_writer(schema, *out, properties);
        if (!writer.ok()) return err(invariant("parquet writer init: " + writer.status().ToString()));
        slot.out = std::move(*out);
        slot.writer = std::move(*writer);
        group_open = true;
        rows_in_group = 0;
        ++groups_started;
        return {};
    }

    GroupSlot& open_slot() { return slot_of(groups_started - 1); }

    // A large batch goes to the encoder in pieces, each a job of its own that checks as it
    // starts: one batch's encoding and compression is otherwise a long wait nothing can cut.
    // The pieces are whole multiples of the encoder's own write batch, whose steps decide
    // where its pages end, so the bytes are those of the batch given at once.
    void give_rows(std::shared_ptr<arrow::RecordBatch> rows) {
        GroupSlot& slot = open_slot();
        const int64_t n = rows->num_rows();
        rows_in_group += static_cast<uint64_t>(n);
        const int64_t step = std::max<int64_t>(1, properties->write_batch_size());
        const int64_t piece = (kEncodeJobRows + step - 1) / step * step;
        auto encode = [writer = slot.writer.get()](std::shared_ptr<arrow::RecordBatch> part) {
            return [writer, part = std::move(part)] { return writer->WriteRecordBatch(*part); };
        };
        if (n <= piece) {
            slot.jobs.submit(encode(std::move(rows)));
            return;
        }
        for (int64_t at = 0; at < n; at += piece) slot.jobs.submit(encode(rows->Slice(at, std::min(piece, n - at))));
    }

    void close_group() {
        GroupSlot& slot = open_slot();
        slot.jobs.submit([writer = slot.writer.get()] { return writer->Close(); });
        group_open = false;
    }

    // Waits for the oldest group not yet placed and appends it to the file.
    StorageResult<void> place_next_group() {
        // The group's jobs check as they start; this sees a cancel while none is queued.
        KORVEL_TRY(query_deadline::check());
        GroupSlot& slot = slot_of(groups_placed);
        StorageResult<void> encoded = slot.jobs.wait();
        arrow::Status st;
        std::shared_ptr<arrow::Buffer> written;
        if (encoded) {
            auto finished = slot.out->Finish();
            st = finished.status();
            if (st.ok()) written = std::move(*finished);
        }
        slot.writer.reset();
        slot.out.reset();
        if (!encoded) return encoded;
        if (!st.ok()) return err(nodes::parquet_write_error(st.ToString()));
        auto parts = KORVEL_TRY(nodes::split_parquet_file(
            std::string_view(reinterpret_cast<const char*>(written->data()), static_cast<size_t>(written->size()))));
        auto at = sink->Tell();
        if (!at.ok()) return err(nodes::parquet_write_error(at.status().ToString()));
        // The group's bytes sat right after the magic of its own file; here they go to `at`.
        auto moved = KORVEL_TRY(nodes::moved_row_groups(parts.footer, *at - int64_t(nodes::kParquetMagic.size()),
                                                        static_cast<int64_t>(placed_row_groups.size())));
        if (footer.empty()) footer = std::string(parts.footer);
        st = sink->Write(parts.row_groups.data(), static_cast<int64_t>(parts.row_groups.size()));
        if (!st.ok()) return err(nodes::parquet_write_error(st.ToString()));
        for (auto& g : moved) placed_row_groups.push_back(std::move(g));
        ++groups_placed;
        return {};
    }

    // Places every group and writes the footer of them all.
    StorageResult<void> close_file() {
        if (group_open) close_group();
        if (groups_started == 0) {  // no rows: the footer of an empty file
            KORVEL_TRY(open_group());
            close_group();
        }
        while (groups_placed < groups_started) KORVEL_TRY(place_next_group());
        std::string joined = KORVEL_TRY(
            nodes::footer_with_row_groups(footer, static_cast<int64_t>(row_count), placed_row_groups));
        const std::string tail = nodes::parquet_file_tail(joined);
        arrow::Status st = sink->Write(tail.data(), static_cast<int64_t>(tail.size()));
        if (st.ok()) st = sink->Close();
        if (!st.ok()) return err(invariant("parquet close: " + st.ToString()));
        return {};
    }
};

NodeSstWriter::NodeSstWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NodeSstWriter::~NodeSstWriter() {
    // Dropped unfinished: the jobs not started are dropped, the Parquet writers and the stream
    // go; the anonymous file vanishes with its last descriptor.
    if (!impl_) return;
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
    arrow::Status magic = impl->sink->Write(nodes::kParquetMagic.data(), int64_t(nodes::kParquetMagic.size()));
    if (!magic.ok()) return err(nodes::parquet_write_error(magic.ToString()));
    impl->schema = schema;
    impl->properties = nodes::parquet_writer_properties(options);
    impl->group_rows = options.max_row_group_rows == 0 ? 1 : options.max_row_group_rows;
    const size_t at_once = std::max<size_t>(1, options.row_groups_at_once);
    for (size_t i = 0; i < at_once; ++i) impl->slots.push_back(std::make_unique<GroupSlot>());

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
    auto batch = flush::node_rows_to_batch(schema_, impl_->label.properties, impl_->buffer, impl_->label.name);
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
    // The rows go to the open row group, cut where the group is full, as one writer would cut
    // them; a full group is closed and encoded while the next ones fill.
    const int64_t n = batch->num_rows();
    for (int64_t offset = 0; offset < n;) {
        if (!s.group_open) KORVEL_TRY(s.open_group());
        const int64_t take = static_cast<int64_t>(std::min<uint64_t>(s.group_rows - s.rows_in_group, uint64_t(n - offset)));
        s.give_rows(take == n ? batch : batch->Slice(offset, take));
        offset += take;
        if (s.rows_in_group == s.group_rows) s.close_group();
    }
    return {};
}

StorageResult<FinishedNodeSst> NodeSstWriter::finish() {
    Impl& s = *impl_;
    auto flushed = write_batch();
    if (!flushed) return err(std::move(flushed).error());
    s.spent = true;
    KORVEL_TRY(s.close_file());
    const int fd = s.file.get();
    // The table is written back in pieces a cancel can cut, so the sync waits for little.
    if (struct stat written; ::fstat(fd, &written) == 0)
        KORVEL_TRY(spool::write_back_in_pieces(fd, static_cast<uint64_t>(written.st_size)));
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
    FinishedNodeSst out;
    if (int e = fs::map_file(fd, len, out.bytes)) return err(io_error(e, "node SST spool mmap: ", fs::os_error_text(e)));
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
