// Opening a node table's property pages for a snapshot, and reading the table's rows with the
// fixed columns from Parquet and the property values from the pages. The pages are an
// accelerator: whenever they are missing, damaged or disagree with the manifest the answer is
// "no pages" and the caller reads the table's own property columns.
#include "storage/read/property_pages_rows.h"

#include <arrow/record_batch.h>

#include <algorithm>

#include "core/query_deadline.h"
#include "storage/cache/range_source.h"
#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"
#include "storage/sst/node_props/batch_properties.h"
#include "storage/sst/nodes/node_batch_decode.h"
#include "storage/sst/nodes/node_sst_range_reader.h"

namespace korvel {

namespace property_pages_read {

bool usable_pages(const SstDescriptor& sst) {
    if (!sst.node_locator || !sst.node_locator->property_pages) return false;
    const NodePropertyPagesDescriptor& p = *sst.node_locator->property_pages;
    return p.format_version == 1 && sst.kind == SstKind::Nodes && p.id == sst.id && p.parent_sst_id == sst.id &&
           p.node_count == sst.row_count && p.size_bytes >= kMinPagesSize;
}

uint64_t reader_weight(const NodePropertyPages& reader) {
    auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
    uint64_t w = 256;
    for (const auto& e : reader.catalog().entries) w = add(w, add(e.name.size(), 112));
    return w;
}

bool bound_to_descriptor(const NodePropertyHeader& h, const NodePropertyPagesDescriptor& p) {
    return h.object_uuid == p.id && h.node_count == p.node_count && h.cell_count == p.cell_count &&
           h.property_count == p.property_count && h.page_count == p.page_count && h.digest() == p.content_xxh3 &&
           (h.flags & 1u) != 0;
}

}  // namespace property_pages_read

namespace {

using Reader = std::shared_ptr<const NodePropertyPages>;

// Rows turned into records or moved between two looks at the read's limits: a batch holds
// 64k rows, and a whole table's rows many more.
constexpr size_t kRowsPerCheck = 4096;

// Makes room in `rows` for `more`, as push_back would (doubling), but moves the rows held so
// far a run at a time between checks: moving a million rows at once takes a good part of a
// second.
StorageResult<void> make_room(std::vector<NodeTableRow>& rows, size_t more, const ReadContext& context) {
    if (rows.capacity() - rows.size() >= more) return {};
    std::vector<NodeTableRow> grown;
    grown.reserve(std::max(rows.capacity() * 2, rows.size() + more));
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && i % kRowsPerCheck == 0) KORVEL_TRY(context.check());
        grown.push_back(std::move(rows[i]));
    }
    rows = std::move(grown);
    return {};
}

// Pages that cannot be read as the manifest promises count as absent; other failures (the
// store unreachable, bad limits) are the caller's errors.
StorageResult<Reader> absent_unless_fatal(StorageError e) {
    if (node_tables::recoverable_index_error(e)) return Reader();
    return err(std::move(e));
}

}  // namespace

StorageResult<std::shared_ptr<const NodePropertyPages>> NodeReads::node_property_reader(const SstDescriptor& sst) const {
    if (!property_pages_read::usable_pages(sst)) return Reader();
    const NodePropertyPagesDescriptor& pages = *sst.node_locator->property_pages;
    const std::string location = self().location_of(pages.path);
    if (auto hit = self().node_property_reader_cache().get(location)) return std::static_pointer_cast<const NodePropertyPages>(*hit);

    auto pinned = self().head_sidecar(location, pages.size_bytes);
    if (!pinned) return absent_unless_fatal(std::move(pinned).error());
    const NodePropertyLimits limits = KORVEL_TRY(NodePropertyLimits::from_env());
    auto opened = NodePropertyPages::open(std::make_shared<PinnedByteSource>(std::move(*pinned)), sst.id, limits);
    if (!opened) return absent_unless_fatal(std::move(opened).error());
    Reader reader = std::move(*opened);
    if (!property_pages_read::bound_to_descriptor(reader->header(), pages)) return Reader();
    self().node_property_reader_cache().insert(location, reader, property_pages_read::reader_weight(*reader));
    return reader;
}

StorageResult<std::optional<std::vector<NodeTableRow>>> NodeReads::batch_rows_with_pages(
    const NodePropertyPages& reader, const SstDescriptor& sst, const std::vector<std::string>& names,
    const arrow::RecordBatch& batch, uint64_t ordinal) const {
    using Answer = std::optional<std::vector<NodeTableRow>>;
    const node_tables::FixedColumns fixed = KORVEL_TRY(node_tables::fixed_columns(batch));
    const int64_t n = batch.num_rows();
    std::vector<NodeId> ids = KORVEL_TRY(property_pages::node_id_column(*fixed.ids, 0, n));
    std::vector<PropertyMap> properties(ids.size());
    if (!names.empty() && !ids.empty()) {
        auto read = property_pages::batch_properties(reader, ordinal, ids, names,
                                                     [this] { return self().read_context().check(); });
        if (!read) {
            // A request the reader refuses by its limits (an empty or overlong name, a batch
            // above its row limit) is answered by the table's own columns instead of failing.
            if (node_tables::recoverable_index_error(read.error()) || read.error().is<storage_error::Precondition>())
                return Answer();
            return err(std::move(read).error());
        }
        auto* got = std::get_if<PagedBatchProperties>(&*read);
        if (!got) return Answer();
        properties = std::move(got->properties);
    }
    const auto& dictionary = self().manifest().label_dict.names();
    std::vector<NodeTableRow> rows;
    rows.reserve(ids.size());
    for (int64_t row = 0; row < n; ++row) {
        if (row > 0 && size_t(row) % kRowsPerCheck == 0) KORVEL_TRY(self().read_context().check());
        const size_t i = static_cast<size_t>(row);
        const uint64_t lsn = fixed.lsn->Value(row);
        if (fixed.tombstone->Value(row)) {
            rows.emplace_back(ids[i], NodeVersion{lsn, std::nullopt});
            continue;
        }
        NodeRecord rec;
        rec.id = ids[i];
        rec.labels = nodes::row_labels(batch, row, sst.scope, dictionary);
        rec.properties = std::move(properties[i]);
        rec.lsn = lsn;
        rec.schema_version = fixed.schema_version->Value(row);
        rows.emplace_back(ids[i], NodeVersion{lsn, std::move(rec)});
    }
    return Answer(std::move(rows));
}

StorageResult<NodeSstStream> NodeReads::open_table_stream(const SstDescriptor& sst, const LabelDef& def,
                                                          const std::vector<std::string>& names) const {
    const std::string location = self().location_of(sst.path);
    std::shared_ptr<parquet::FileMetaData> cached;
    if (self().sst_cache_) {
        if (auto hit = self().sst_cache_->get_parquet_metadata(location))
            cached = std::const_pointer_cast<parquet::FileMetaData>(*hit);
    }
    const bool loaded = cached == nullptr;
    auto source = KORVEL_TRY(node_tables::head_node_sst(self().store_.store, location, sst.size_bytes));
    NodeSstStream stream = KORVEL_TRY(NodeSstReader::open_limited(std::move(source), def, names, std::move(cached)));
    if (loaded && self().sst_cache_) self().sst_cache_->insert_parquet_metadata(location, stream.metadata);
    return stream;
}

StorageResult<std::optional<std::vector<NodeTableRow>>> NodeReads::sst_rows_with_pages(
    const SstDescriptor& sst, const LabelDef& def, const std::vector<std::string>& names) const {
    using Answer = std::optional<std::vector<NodeTableRow>>;
    const Reader reader = KORVEL_TRY(node_property_reader(sst));
    if (!reader) return Answer();
    NodeSstStream stream = KORVEL_TRY(open_table_stream(sst, def, {}));
    std::vector<NodeTableRow> rows;
    rows.reserve(static_cast<size_t>(std::min<uint64_t>(sst.row_count, 4096)));
    uint64_t ordinal = 0;
    while (auto group = KORVEL_TRY(NodeSstReader::read_row_group(stream))) {
        while (true) {
            std::shared_ptr<arrow::RecordBatch> batch;
            arrow::Status st = group->ReadNext(&batch);
            if (!st.ok()) return err(StorageError::invariant("projected Parquet scan read: " + st.ToString()));
            if (!batch) break;
            KORVEL_TRY(self().read_context().check());
            auto got = KORVEL_TRY(batch_rows_with_pages(*reader, sst, names, *batch, ordinal));
            if (!got) return Answer();
            KORVEL_TRY(make_room(rows, got->size(), self().read_context()));
            for (auto& r : *got) rows.push_back(std::move(r));
            const auto count = static_cast<uint64_t>(batch->num_rows());
            if (ordinal > UINT64_MAX - count) return err(StorageError::invariant("node property ordinal exceeds u64"));
            ordinal += count;
        }
    }
    // Pages that did not account for every row of the table are not trusted for it.
    if (ordinal != sst.row_count || rows.size() != ordinal) return Answer();
    return Answer(std::move(rows));
}

}  // namespace korvel
