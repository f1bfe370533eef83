/*
 * Reads one property column as a single forward cursor over two stored forms: encoded property
 * pages, or an Arrow IPC stream that may be zstd-compressed. open() picks the form from the codec
 * byte; next() loads another page or batch when the current one is used up, then steps one row.
 * Both forms share row and rows as their position, so the stepping logic is the same for either.
 * The caller asks for exactly one row per edge and calls check_end() after the last, so a column
 * that is too short or too long is reported as damage.
 */
#include "storage/compact/edge_property_stream.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/compressed.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/util/compression.h>

#include <vector>

#include "storage/sst/edges/edge_format.h"
#include "storage/sst/edges/property_pages.h"

namespace korvel::compact {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }
StorageError damaged(std::string detail) { return StorageError::corrupted(std::string(edges::kLabel), std::move(detail)); }

}  // namespace

struct EdgePropertyStream::State {
    std::string name;
    // Borrowed from the caller; both the page decoder and the Arrow buffer read from this memory.
    std::string_view section;
    uint64_t edge_count = 0;
    // Skipped rows and rows without a value count too, since the figure is held against
    // edge_count.
    uint64_t delivered = 0;
    bool compressed = false;
    // Property pages: the directory, the next page to decode and the decoded one.
    bool pages = false;
    PropertyLayout layout;
    size_t next_page = 0;
    DecodedPropertyPage page;
    // Arrow IPC: the reader and its current batch's first column. The decompressing stream
    // the reader pulls from borrows the codec, so the codec is declared (and outlives) first.
    std::unique_ptr<arrow::util::Codec> codec;
    std::shared_ptr<arrow::ipc::RecordBatchStreamReader> ipc;
    std::shared_ptr<arrow::RecordBatch> batch;
    // Points into batch, which keeps the array alive, so load_batch() replaces both together.
    const arrow::StringArray* column = nullptr;
    size_t row = 0;   // next row of the current page or batch
    size_t rows = 0;  // rows of the current page or batch

    StorageError short_stream() const {
        return damaged("property stream " + name + " row count " + num(delivered) + " != edge_count " + num(edge_count));
    }

    // Makes the page at next_page the current one, or returns false when the directory is used up.
    // next_page moves on before the checks, so a stream that has returned an error must not be
    // read further: the next call would go on with the following page.
    StorageResult<bool> load_page() {
        if (next_page >= layout.pages.size()) return false;
        const EdgePropertyPage& p = layout.pages[next_page++];
        // Tested before the sum is formed: an offset of UINT64_MAX - 3 with a length of 8 would
        // wrap to an end of 4 and pass the size check that follows.
        if (p.payload_offset > UINT64_MAX - p.payload_length)
            return err(StorageError::invariant("property page end exceeds u64"));
        // substr() cuts a length that runs past the end down to what is there, so without this
        // check a truncated page would reach the decoder merely shortened.
        if (p.payload_offset + p.payload_length > section.size()) return err(damaged("property page " + name + " is truncated"));
        page = KORVEL_TRY(EdgePropertyPages::decode_page_compact(section.substr(p.payload_offset, p.payload_length), p,
                                                                 compressed));
        rows = page.rows.size();
        row = 0;
        return true;
    }

    // The next record batch, checked; none at the end of the stream.
    StorageResult<std::shared_ptr<arrow::RecordBatch>> read_batch() {
        std::shared_ptr<arrow::RecordBatch> b;
        if (auto st = ipc->ReadNext(&b); !st.ok())
            return err(StorageError::invariant("property IPC batch (" + name + "): " + st.message()));
        // ReadNext reports the end of the stream as an ok status with a null batch.
        if (!b) return b;
        // The values are the first column's: a batch without one cannot say which rows it skips.
        if (b->num_columns() == 0) return err(damaged("property IPC batch (" + name + ") has no columns"));
        // load_batch() casts this column to StringArray without a test of its own, so the type has
        // to be settled here.
        if (b->column(0)->type_id() != arrow::Type::STRING)
            return err(StorageError::invariant("property IPC column (" + name + ") is not Utf8"));
        return b;
    }

    // A batch with no rows also returns true; the loop in next() then asks for the one after it.
    StorageResult<bool> load_batch() {
        auto b = KORVEL_TRY(read_batch());
        if (!b) return false;
        batch = std::move(b);
        column = static_cast<const arrow::StringArray*>(batch->column(0).get());
        rows = static_cast<size_t>(column->length());
        row = 0;
        return true;
    }
};

EdgePropertyStream::EdgePropertyStream(std::unique_ptr<State> state) : s_(std::move(state)) {}
// The moves and the destructor are defined here because State is incomplete in the header and
// unique_ptr needs the full type to destroy it.
EdgePropertyStream::EdgePropertyStream(EdgePropertyStream&&) noexcept = default;
EdgePropertyStream& EdgePropertyStream::operator=(EdgePropertyStream&&) noexcept = default;
EdgePropertyStream::~EdgePropertyStream() = default;

StorageResult<EdgePropertyStream> EdgePropertyStream::open(std::string name, std::string_view bytes, uint8_t codec,
                                                           uint64_t edge_count) {
    auto s = std::make_unique<State>();
    s->name = std::move(name);
    s->section = bytes;
    s->edge_count = edge_count;
    if (codec == edges::kPagesRaw || codec == edges::kPagesZstd) {
        s->pages = true;
        s->compressed = codec == edges::kPagesZstd;
        s->layout = KORVEL_TRY(EdgePropertyPages::check_layout(bytes, bytes.size()));
        // The directory gives the row total up front, so a page stream of the wrong length fails
        // before a row is read. An IPC stream has no such total here; its length shows only
        // through next() and check_end().
        if (s->layout.total_rows != edge_count)
            return err(damaged("property stream " + s->name + " row count " + num(s->layout.total_rows) +
                               " != edge_count " + num(edge_count)));
        return EdgePropertyStream(std::move(s));
    }
    if (codec != edges::kStored && codec != edges::kIpcZstd)
        return err(damaged("unknown codec " + num(codec) + " for property stream " + s->name));
    // This Buffer constructor wraps the pointer without copying or owning it.
    auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  static_cast<int64_t>(bytes.size()));
    std::shared_ptr<arrow::io::InputStream> input = std::make_shared<arrow::io::BufferReader>(buffer);
    if (codec == edges::kIpcZstd) {
        // The frame is decompressed as the IPC reader asks for bytes, never whole.
        auto codec_made = arrow::util::Codec::Create(arrow::Compression::ZSTD);
        if (!codec_made.ok())
            return err(StorageError::invariant("zstd decode (property stream " + s->name + "): " +
                                               codec_made.status().message()));
        auto stream = arrow::io::CompressedInputStream::Make(codec_made->get(), input);
        if (!stream.ok())
            return err(StorageError::invariant("zstd decode (property stream " + s->name + "): " +
                                               stream.status().message()));
        // Moving the unique_ptr leaves the codec object at its address, so the pointer already
        // given to the stream stays valid.
        s->codec = std::move(*codec_made);
        input = *stream;
    }
    auto opened = arrow::ipc::RecordBatchStreamReader::Open(input);
    if (!opened.ok()) return err(StorageError::invariant("property IPC reader (" + s->name + "): " + opened.status().message()));
    s->ipc = *opened;
    return EdgePropertyStream(std::move(s));
}

// Advances one row even when take is false, which keeps the column in step with the edges whose
// value is not wanted.
StorageResult<std::optional<std::string_view>> EdgePropertyStream::next(bool take) {
    State& s = *s_;
    // A loop rather than a single test, because a page or batch may be empty. Both numbers start
    // at 0, so the first call loads here too. Running out means an edge has no row, hence the
    // error.
    while (s.row >= s.rows) {
        const bool more = s.pages ? KORVEL_TRY(s.load_page()) : KORVEL_TRY(s.load_batch());
        if (!more) return err(s.short_stream());
    }
    const size_t i = s.row++;
    ++s.delivered;
    if (!take) return std::optional<std::string_view>();
    if (s.pages) {
        const std::string_view body = s.page.body;
        const uint32_t at = s.page.rows[i];
        if (body[at] == 0) return std::optional<std::string_view>();
        // rows[i] is where the row starts in the body: one byte that is 0 for no value, then a
        // four-byte length, then the text. With at = 10 the length lies in bytes 11 to 14 and the
        // text begins at 15.
        return std::optional<std::string_view>(body.substr(at + 5, le::load_u32(body.data() + at + 1)));
    }
    const auto r = static_cast<int64_t>(i);
    if (s.column->IsNull(r)) return std::optional<std::string_view>();
    return std::optional<std::string_view>(s.column->GetView(r));
}

StorageResult<void> EdgePropertyStream::check_end() {
    State& s = *s_;
    const auto too_many = [&] {
        return damaged("property stream " + s.name + " carries more than edge_count " + num(s.edge_count) + " rows");
    };
    // Rows left in the current page or batch are surplus; only when there are none do the pages or
    // batches not yet loaded matter.
    if (s.row < s.rows) return err(too_many());
    if (s.pages) {
        if (s.next_page < s.layout.pages.size()) return err(too_many());
        return {};
    }
    // Batches without rows may follow the last one that had some.
    while (true) {
        auto b = KORVEL_TRY(s.read_batch());
        if (!b) return {};
        if (b->num_rows() > 0) return err(too_many());
    }
}

}  // namespace korvel::compact
