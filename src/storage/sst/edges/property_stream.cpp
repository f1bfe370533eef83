// Whole property columns of an edge table held in memory: property pages, or the older Arrow
// IPC stream (raw or one zstd stream) that earlier writers produced.
#include <arrow/array.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <zstd.h>

#include <memory>

#include "storage/sst/edges/edge_reader.h"

namespace korvel {

namespace {

std::string u(uint64_t v) { return std::to_string(v); }
StorageError inv(std::string m) { return StorageError::invariant(m); }

// Decompresses a whole zstd stream 8 KiB of output at a time.
StorageResult<std::string> unzstd_stream(std::string_view in, const std::string& name) {
    // The deleter frees the context on every early return below.
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!ctx) return err(inv("zstd decode (property stream " + name + "): allocation failed"));
    std::string out;
    char buf[8192];
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    size_t last = 1;
    while (true) {
        ZSTD_outBuffer ob{buf, sizeof buf, 0};
        last = ZSTD_decompressStream(ctx.get(), &ob, &ib);
        if (ZSTD_isError(last))
            return err(inv("zstd decode (property stream " + name + "): " + ZSTD_getErrorName(last)));
        out.append(buf, ob.pos);
        if (ib.pos == ib.size && ob.pos < ob.size) break;
    }
    // A nonzero last result means zstd still expects input, so a cut-off stream is refused instead
    // of its decoded prefix being returned.
    if (last != 0) return err(inv("zstd decode (property stream " + name + "): incomplete frame"));
    return out;
}

// Joins the first column of each record batch into one list, in stream order; further columns are
// ignored. Row i belongs to edge i purely by position, so the total must match edge_count exactly.
StorageResult<PropertyRows> decode_ipc(std::string_view bytes, const std::string& name, uint64_t edge_count) {
    // This buffer only points at the caller's bytes, so they must stay alive until the function
    // returns. The rows copy their strings out and do not depend on them afterwards.
    auto buffer = std::make_shared<arrow::Buffer>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                  static_cast<int64_t>(bytes.size()));
    auto input = std::make_shared<arrow::io::BufferReader>(buffer);
    auto opened = arrow::ipc::RecordBatchStreamReader::Open(input);
    if (!opened.ok()) return err(inv("property IPC reader (" + name + "): " + opened.status().message()));
    std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader = *opened;
    PropertyRows rows;
    while (true) {
        std::shared_ptr<arrow::RecordBatch> batch;
        arrow::Status st = reader->ReadNext(&batch);
        if (!st.ok()) return err(inv("property IPC batch (" + name + "): " + st.message()));
        // Arrow reports the end of the stream as an OK status with a null batch.
        if (!batch) break;
        // The values are the first column's: a batch without one cannot say which rows it skips.
        if (batch->num_columns() == 0) return err(edges::corrupt("property IPC batch (" + name + ") has no columns"));
        auto col = std::dynamic_pointer_cast<arrow::StringArray>(batch->column(0));
        // Only plain string arrays pass; large-string, binary and dictionary-encoded columns are
        // refused, not converted.
        if (!col || batch->column(0)->type_id() != arrow::Type::STRING)
            return err(inv("property IPC column (" + name + ") is not Utf8"));
        for (int64_t i = 0; i < col->length(); ++i) {
            // A null becomes an empty optional, while an empty string stays a present value of
            // length 0.
            if (col->IsNull(i)) rows.emplace_back();
            else rows.emplace_back(std::string(col->GetView(i)));
        }
    }
    if (rows.size() != edge_count)
        return err(edges::corrupt("property stream " + name + " row count " + u(rows.size()) + " != edge_count " +
                                  u(edge_count)));
    return rows;
}

}  // namespace

namespace EdgePropertyPages {

// Finds the column's footer entry, then picks the decoder by the entry's compression code. Either
// the whole column comes back, one row per edge, or an error does; a bad page never yields a
// partial column.
StorageResult<std::optional<PropertyRows>> decode_stream(const EdgeSstReader& reader, std::string_view name) {
    const EdgeSectionEntry* e = nullptr;
    for (const EdgeSectionEntry& c : reader.footer().entries)
        if (c.kind == edges::kProperty && c.name == name) {
            e = &c;
            break;
        }
    // A table without this column is a success with no value, so callers must tell it apart from a
    // column whose rows are all null.
    if (!e) return std::optional<PropertyRows>();
    const std::string nm(name);
    const uint64_t edge_count = reader.footer().edge_count;
    std::string_view section = KORVEL_TRY(reader.section_slice(edges::kProperty, name));
    switch (e->compression) {
        case edges::kPagesRaw:
        case edges::kPagesZstd: {
            PropertyLayout layout = KORVEL_TRY(check_layout(section, section.size()));
            // Checked before any page is decoded, so a directory that disagrees with the footer
            // costs no decompression, and the reserve below uses a count both agree on.
            if (layout.total_rows != edge_count)
                return err(edges::corrupt("property page stream " + nm + " row count " + u(layout.total_rows) +
                                          " != edge_count " + u(edge_count)));
            PropertyRows rows;
            rows.reserve(edge_count);  // the directory's pages add up to it and each row costs a byte
            for (const EdgePropertyPage& p : layout.pages) {
                // Tested before adding: an offset of UINT64_MAX - 10 with a length of 20 would
                // wrap to 9 and pass the bounds check that follows.
                if (p.payload_offset > UINT64_MAX - p.payload_length) return err(inv("property page end exceeds u64"));
                // substr would quietly shorten a range running past the end and throw for an
                // offset beyond it, so both cases are turned into an error here.
                if (p.payload_offset + p.payload_length > section.size())
                    return err(edges::corrupt("property page stream " + nm + " is truncated"));
                // Whether pages are compressed is a property of the section, so the same flag goes
                // to every page.
                PropertyRows page = KORVEL_TRY(decode_page(section.substr(p.payload_offset, p.payload_length), p,
                                                           e->compression == edges::kPagesZstd));
                for (auto& r : page) rows.push_back(std::move(r));
            }
            return std::optional<PropertyRows>(std::move(rows));
        }
        // The section itself is the uncompressed Arrow stream and is read in place.
        case edges::kStored: return std::optional<PropertyRows>(KORVEL_TRY(decode_ipc(section, nm, edge_count)));
        case edges::kIpcZstd: {
            // The decompressed bytes must outlive decode_ipc, which reads them without copying the
            // whole stream.
            std::string raw = KORVEL_TRY(unzstd_stream(section, nm));
            return std::optional<PropertyRows>(KORVEL_TRY(decode_ipc(raw, nm, edge_count)));
        }
        default:
            return err(edges::corrupt("unknown codec " + u(e->compression) + " for property stream " + nm));
    }
}

}  // namespace EdgePropertyPages
}  // namespace korvel
