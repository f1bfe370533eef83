// finish(): drains the sorted cells into properties and pages, streaming every value from the
// value spool into its page and every page into the payload, computing each checksum as the
// bytes pass. Memory: one cell per merged run, one copy buffer, one property and one page of
// at most the page target (a single row larger than that is paged through a spool file).
#include <zstd.h>

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "core/hash.h"
#include "core/query_deadline.h"
#include "core/runtime/fetch_pool.h"
#include "core/utf8.h"
#include "storage/sst/node_props/row_limits.h"
#include "storage/sst/node_props/value_codec.h"
#include "storage/sst/node_props/writer.h"

namespace korvel {

using node_property_pages::corrupt;
using property_pages::SpoolBuffer;

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr size_t kCopyChunk = 65536;
constexpr int kZstdLevel = 3;
// Write buffer of a direct build's page index (100 bytes a page).
constexpr size_t kDirectIndexBuffer = 4096;
// What a direct build holds besides its page: the write buffers of its two spools, its row head.
constexpr uint64_t kDirectBuildOverhead = 65536 + kDirectIndexBuffer + 4096;
// Direct builds of one batch that run at once, each with its own compressor (a zstd context
// and a frame of at most a page's bound): a fixed few, so the memory they add stays bounded.
// Enough for a node's usual handful of properties to run in one round, not two.
constexpr size_t kParallelBuilds = 6;
// Fewer queued cells than this are built on the writer's thread: handing them out costs more.
constexpr size_t kParallelCells = 1024;
// Rows of a batch checked and measured together, beside the other runs of the batch.
constexpr size_t kRepeatedRunRows = 1024;

StorageError invariant(const std::string& m) { return StorageError::invariant(m); }

struct ZstdCctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Copies `n` bytes from the read position of `from` in chunks of at most 64 KiB, handing each
// chunk to `each` (which appends it wherever it belongs).
template <class F>
StorageResult<void> copy_chunks(SpoolBuffer& from, uint64_t n, std::string& buf, F&& each) {
    while (n > 0) {
        KORVEL_TRY(query_deadline::check());  // a chunk is little work; a whole spool is not
        buf.clear();
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, kCopyChunk));
        KORVEL_TRY(from.read_exact(take, buf));
        KORVEL_TRY(each(std::string_view(buf)));
        n -= take;
    }
    return {};
}

// The page and property being assembled. At namespace scope rather than nested in the
// assembler: a nested class's member initialisers are not usable until the enclosing class is
// complete, so clang would refuse std::optional<PendingProperty>::emplace() inside it.
struct PendingPage {
    // 16 placeholder bytes for the page header, then rows: in memory while within the page
    // target, else in the spool.
    std::string mem;
    std::optional<SpoolBuffer> raw;
    uint64_t raw_length = 0;         // bytes of rows
    uint32_t row_count = 0;
    std::optional<NodeId> first_node_id, last_node_id;
    uint64_t first_ordinal = 0, last_ordinal = 0;
};
struct PendingProperty {
    std::string name;
    uint32_t property_index = 0;
    uint64_t index_start = 0;
    uint64_t cell_count = 0;
    std::optional<NodeId> min_node_id, max_node_id;
    uint64_t min_ordinal = kU64Max, max_ordinal = 0;
    uint32_t page_count = 0;
    uint32_t index_crc = 0;
    std::unique_ptr<npp::Xxh3Stream> index_xxh3 = std::make_unique<npp::Xxh3Stream>();
    PendingPage page;
};

}  // namespace

namespace property_pages {
// A zstd context and output buffer, used by one thread at a time: the writer's own thread
// (slot 0), or one parallel direct build per slot.
struct PageCompressor {
    std::unique_ptr<ZSTD_CCtx, ZstdCctxFree> cctx;
    std::string obuf;
};
}  // namespace property_pages

class NodePropertyPagesAssembler {
public:
    explicit NodePropertyPagesAssembler(NodePropertyPagesWriter& w) : w_(&w) {}

    StorageResult<NodePropertyPagesBuilt> run();

    // A direct build of the single property `name`: its pages and their index go to spools of
    // its own, with property index 0, until the final assembly copies them into place.
    StorageResult<void> start_direct(std::string_view name);
    // One cell of the direct build. A failure is kept and reported when the property takes its
    // place in the object, so errors come in the order the sort path reports them.
    void push_direct(const NodeId& node_id, uint64_t ordinal, const Value& value, uint64_t measured);
    // Queues one cell of a batch; the value must outlive the batch.
    void queue_direct(const NodeId& node_id, uint64_t ordinal, const Value& value, uint64_t measured) {
        queued_cells_.push_back(QueuedCell{node_id, ordinal, &value, measured});
    }
    // Pushes the queued cells in order, compressing with the writer's compressor `slot`.
    void build_queued(size_t slot) {
        compressor_slot_ = slot;
        for (const QueuedCell& c : queued_cells_) push_direct(c.node_id, c.ordinal, *c.value, c.measured);
        queued_cells_.clear();
    }
    size_t queued_cells() const { return queued_cells_.size(); }
    void drop_queued() { queued_cells_.clear(); }

private:
    friend class NodePropertyPagesWriter;
    StorageResult<void> process(const NodePropertyCell& cell);
    // process() with a cancellation check every few thousand cells.
    StorageResult<void> process_checked(const NodePropertyCell& cell) {
        if ((++cells_processed_ & 4095u) == 0) KORVEL_TRY(query_deadline::check());
        return process(cell);
    }
    // Appends one row to the current property's page, cutting the page first when the row does
    // not fit; `write_value(page)` appends the value bytes (none for a null).
    template <class WriteValue>
    StorageResult<void> append_row(const NodeId& node_id, uint64_t ordinal, uint8_t flags, uint32_t value_length,
                                   WriteValue&& write_value);
    // Checks the next property's place in the catalog and makes it current.
    StorageResult<void> start_property(std::string_view name);
    // Copies in every direct build whose name comes before `name` (all when none).
    StorageResult<void> place_direct_before(std::optional<std::string_view> name);
    StorageResult<void> place_direct(NodePropertyPagesAssembler& d);
    // Every spilled cell, in cell order, through process().
    StorageResult<void> drain_runs(NodePropertyPagesBuilt& built);
    uint64_t sort_estimate(uint64_t final_runs) const;
    StorageResult<void> flush_page();
    // Appends a page's index entry to the current property.
    StorageResult<void> add_index_entry(const NodePropertyPageIndexEntry& e);
    StorageResult<void> finish_property();
    StorageResult<void> page_append(PendingPage& pg, std::string_view bytes);
    template <class Produce, class Sink>
    StorageResult<void> compress_page(uint64_t decoded_length, Produce&& produce, Sink&& sink);

    NodePropertyPagesWriter* w_;  // re-pointed when the writer moves
    std::optional<PendingProperty> prop_;
    std::optional<SpoolBuffer> catalog_, index_, payload_;
    uint32_t payload_crc_ = 0;
    npp::Xxh3Stream payload_xxh3_;
    uint32_t page_count_ = 0;
    uint32_t property_count_ = 0;
    std::string copy_buf_;
    std::optional<StorageError> direct_failure_;
    struct QueuedCell {
        NodeId node_id;
        uint64_t ordinal = 0;
        const Value* value = nullptr;
        uint64_t measured = 0;
    };
    std::vector<QueuedCell> queued_cells_;
    size_t compressor_slot_ = 0;
    uint64_t cells_processed_ = 0;
    // The next name of the writer to consider for place_direct_before.
    std::optional<std::map<std::string, std::unique_ptr<NodePropertyPagesAssembler>, std::less<>>::iterator> next_direct_;
};

StorageResult<void> NodePropertyPagesAssembler::start_property(std::string_view name) {
    const NodePropertyLimits& limits = w_->limits_;
    if (property_count_ == kU32Max) return err(invariant("node property count exceeds u32"));
    if (property_count_ + 1 > limits.max_properties)
        return err(StorageError::precondition(property_pages::property_count_text(limits)));
    if (auto e = utf8::error_text(name)) return err(corrupt("sorted property is not UTF-8: " + *e));
    prop_.emplace();
    prop_->name = std::string(name);
    prop_->property_index = property_count_++;
    prop_->index_start = index_->length();
    return {};
}

StorageResult<void> NodePropertyPagesAssembler::process(const NodePropertyCell& cell) {
    if (!prop_ || prop_->name != cell.name) {
        if (prop_) KORVEL_TRY(finish_property());
        KORVEL_TRY(place_direct_before(cell.name));
        KORVEL_TRY(start_property(cell.name));
    }
    SpoolBuffer* values = w_->values_ ? &*w_->values_ : nullptr;
    if (cell.flags == 0) {
        if (cell.value_length != 0 || cell.value_crc32 != 0 || cell.value_offset > (values ? values->length() : 0))
            return err(corrupt("Null value extent is invalid"));
    } else if (cell.flags != 1 || cell.value_length == 0) {
        return err(corrupt("non-null value extent is invalid"));
    }
    return append_row(cell.node_id, cell.ordinal, cell.flags, cell.value_length,
                      [&](PendingPage& pg) -> StorageResult<void> {
                          if (cell.flags == 0) return {};
                          if (cell.value_offset > kU64Max - cell.value_length)
                              return err(corrupt("node property value extent end overflows"));
                          if (!values) return err(corrupt("node property canonical value spool disappeared"));
                          if (cell.value_offset + cell.value_length > values->length())
                              return err(corrupt("node property value extent exceeds its canonical spool"));
                          if (values->read_position() != cell.value_offset) values->seek(cell.value_offset);
                          uint32_t crc = 0;
                          KORVEL_TRY(copy_chunks(*values, cell.value_length, copy_buf_,
                                                 [&](std::string_view chunk) -> StorageResult<void> {
                                                     crc = crc32(chunk, crc);
                                                     return page_append(pg, chunk);
                                                 }));
                          if (crc != cell.value_crc32)
                              return err(corrupt("node property canonical value extent CRC mismatch"));
                          return {};
                      });
}

template <class WriteValue>
StorageResult<void> NodePropertyPagesAssembler::append_row(const NodeId& node_id, uint64_t ordinal, uint8_t flags,
                                                           uint32_t value_length, WriteValue&& write_value) {
    const NodePropertyLimits& limits = w_->limits_;
    PendingProperty& p = *prop_;
    // The decoded page with this row: header, rows so far, this row's head and value.
    auto page_len = [&](uint64_t raw) -> StorageResult<uint64_t> {
        if (raw > kU64Max - 48 - value_length) return err(invariant("node property page length exceeds usize"));
        return 48 + raw + value_length;
    };
    uint64_t d = KORVEL_TRY(page_len(p.page.raw_length));
    if (p.page.row_count > 0 && d > limits.page_target_bytes) {
        KORVEL_TRY(flush_page());
        d = 48 + static_cast<uint64_t>(value_length);
    }
    if (d > limits.max_page_bytes)
        return err(StorageError::precondition(
            "one node property page requires " + std::to_string(d) +
            " bytes, above KORVEL_NODE_PROPERTY_MAX_PAGE_BYTES=" + std::to_string(limits.max_page_bytes)));
    PendingPage& pg = p.page;
    if (pg.row_count == 0) {
        pg.first_node_id = node_id;
        pg.first_ordinal = ordinal;
    }
    pg.last_node_id = node_id;
    pg.last_ordinal = ordinal;
    if (pg.mem.empty() && !pg.raw) pg.mem.assign(npp::kPageHeaderLen, '\0');
    // NodeId, ordinal, flags, three zero bytes, value length: filled in place, one append.
    char head[npp::kRowHeadLen] = {};
    std::memcpy(head, node_id.bytes.data(), 16);
    for (int i = 0; i < 8; ++i) head[16 + i] = static_cast<char>((ordinal >> (8 * i)) & 0xFF);
    head[24] = static_cast<char>(flags);
    for (int i = 0; i < 4; ++i) head[28 + i] = static_cast<char>((value_length >> (8 * i)) & 0xFF);
    KORVEL_TRY(page_append(pg, std::string_view(head, sizeof head)));
    pg.raw_length += npp::kRowHeadLen;
    KORVEL_TRY(write_value(pg));
    pg.raw_length += value_length;

    if (pg.row_count == kU32Max) return err(invariant("node property page rows exceed u32"));
    ++pg.row_count;
    if (p.cell_count == kU64Max) return err(invariant("node property entry count exceeds u64"));
    ++p.cell_count;
    if (!p.min_node_id) p.min_node_id = node_id;
    p.max_node_id = node_id;
    p.min_ordinal = std::min(p.min_ordinal, ordinal);
    p.max_ordinal = std::max(p.max_ordinal, ordinal);
    return {};
}

StorageResult<void> NodePropertyPagesAssembler::start_direct(std::string_view name) {
    index_.emplace(KORVEL_TRY(SpoolBuffer::create(kDirectIndexBuffer)));
    payload_.emplace(KORVEL_TRY(SpoolBuffer::create()));
    prop_.emplace();
    prop_->name = std::string(name);
    return {};
}

void NodePropertyPagesAssembler::push_direct(const NodeId& node_id, uint64_t ordinal, const Value& value,
                                             uint64_t measured) {
    if (direct_failure_) return;
    const bool null = value.is_null();
    auto r = append_row(node_id, ordinal, null ? 0 : 1, static_cast<uint32_t>(measured),
                        [&](PendingPage& pg) -> StorageResult<void> {
                            if (null) return {};
                            // Most values are scalars: their bytes go straight to the page.
                            char head[9];
                            std::string_view tail;
                            uint64_t written = 0;
                            if (const size_t n = property_pages::scalar_value_parts(value, head, tail)) {
                                KORVEL_TRY(page_append(pg, std::string_view(head, n)));
                                KORVEL_TRY(page_append(pg, tail));
                                written = n + tail.size();
                            } else {
                                written = KORVEL_TRY(property_pages::stream_value(
                                    value, [&](std::string_view chunk) { return page_append(pg, chunk); }));
                            }
                            if (written != measured)
                                return err(invariant("streamed node property Value wrote " + std::to_string(written) +
                                                     " bytes, measured " + std::to_string(measured)));
                            return {};
                        });
    if (!r) direct_failure_ = std::move(r).error();
}

StorageResult<void> NodePropertyPagesAssembler::place_direct_before(std::optional<std::string_view> name) {
    auto& names = w_->names_;
    if (!next_direct_) next_direct_ = names.begin();
    auto& it = *next_direct_;
    for (; it != names.end() && (!name || it->first < *name); ++it)
        if (it->second) KORVEL_TRY(place_direct(*it->second));
    return {};
}

StorageResult<void> NodePropertyPagesAssembler::place_direct(NodePropertyPagesAssembler& d) {
    KORVEL_TRY(start_property(d.prop_->name));
    if (d.direct_failure_) return err(std::move(*d.direct_failure_));
    KORVEL_TRY(d.flush_page());
    PendingProperty& p = *prop_;
    const PendingProperty& from = *d.prop_;
    p.cell_count = from.cell_count;
    p.min_node_id = from.min_node_id;
    p.max_node_id = from.max_node_id;
    p.min_ordinal = from.min_ordinal;
    p.max_ordinal = from.max_ordinal;
    // The pages move as they are; what names their place (property index, payload offset and
    // the digests over them) is rewritten.
    d.index_->rewind();
    d.payload_->rewind();
    std::string entry_bytes;
    for (uint32_t k = 0; k < from.page_count; ++k) {
        entry_bytes.clear();
        KORVEL_TRY(d.index_->read_exact(npp::kIndexEntryLen, entry_bytes));
        NodePropertyPageIndexEntry e = KORVEL_TRY(property_pages::page_index_flags(entry_bytes));
        e.property_index = p.property_index;
        e.payload_offset = payload_->length();
        npp::Xxh3Stream digest;
        digest.update(std::string_view(reinterpret_cast<const char*>(w_->uuid_.data()), 16));
        digest.update_u32(e.property_index);
        digest.update_u32(e.page_index);
        KORVEL_TRY(copy_chunks(*d.payload_, e.stored_length, copy_buf_, [&](std::string_view chunk) -> StorageResult<void> {
            digest.update(chunk);
            payload_crc_ = crc32(chunk, payload_crc_);
            payload_xxh3_.update(chunk);
            return payload_->append(chunk);
        }));
        e.page_xxh3 = digest.digest();
        KORVEL_TRY(add_index_entry(e));
    }
    d.index_.reset();
    d.payload_.reset();
    return finish_property();
}

StorageResult<void> NodePropertyPagesAssembler::page_append(PendingPage& pg, std::string_view bytes) {
    if (!pg.raw && pg.mem.size() + bytes.size() <= w_->limits_.page_target_bytes) {
        pg.mem.append(bytes);
        return {};
    }
    if (!pg.raw) {
        pg.raw.emplace(KORVEL_TRY(SpoolBuffer::create()));
        KORVEL_TRY(pg.raw->append(pg.mem));
        pg.mem = std::string();
    }
    return pg.raw->append(bytes);
}

// `produce(feed)` hands the decoded page to `feed` in chunks; the frame goes to `sink`.
template <class Produce, class Sink>
StorageResult<void> NodePropertyPagesAssembler::compress_page(uint64_t decoded_length, Produce&& produce,
                                                              Sink&& sink) {
    // Sized by the writer before any build can use the slot (see build_queued).
    auto& shared = w_->compressors_[compressor_slot_];
    if (!shared) shared = std::make_unique<property_pages::PageCompressor>();
    if (!shared->cctx) {
        shared->cctx.reset(ZSTD_createCCtx());
        if (!shared->cctx) return err(invariant("node property page zstd init failed: out of memory"));
    }
    ZSTD_CCtx* c = shared->cctx.get();
    std::string& obuf_ = shared->obuf;
    size_t rc = ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kZstdLevel);
    if (!ZSTD_isError(rc)) rc = ZSTD_CCtx_setPledgedSrcSize(c, decoded_length);
    if (ZSTD_isError(rc))
        return err(invariant(std::string("node property page zstd init failed: ") + ZSTD_getErrorName(rc)));
    obuf_.resize(ZSTD_CStreamOutSize());
    // Each input chunk is fed whole; the last one ends the frame.
    auto feed = [&](std::string_view chunk, ZSTD_EndDirective mode) -> StorageResult<void> {
        ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
        while (true) {
            ZSTD_outBuffer o{obuf_.data(), obuf_.size(), 0};
            const size_t left = ZSTD_compressStream2(c, &o, &in, mode);
            if (ZSTD_isError(left)) {
                const char* what = mode == ZSTD_e_end ? "node property page zstd finish failed: "
                                                      : "node property page zstd init failed: ";
                return err(invariant(std::string(what) + ZSTD_getErrorName(left)));
            }
            KORVEL_TRY(sink(std::string_view(obuf_.data(), o.pos)));
            const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (done) return {};
        }
    };
    KORVEL_TRY(produce([&](std::string_view chunk) { return feed(chunk, ZSTD_e_continue); }));
    return feed(std::string_view(), ZSTD_e_end);
}

StorageResult<void> NodePropertyPagesAssembler::flush_page() {
    PendingProperty& p = *prop_;
    if (p.page.row_count == 0) return {};
    PendingPage pg = std::move(p.page);
    p.page = PendingPage{};
    const NodePropertyLimits& limits = w_->limits_;
    if (pg.raw_length > kU64Max - npp::kPageHeaderLen)
        return err(invariant("node property decoded page length exceeds u64"));
    const uint64_t decoded_length = pg.raw_length + npp::kPageHeaderLen;
    if (decoded_length > limits.max_page_bytes)
        return err(StorageError::precondition(
            "node property page requires " + std::to_string(decoded_length) +
            " decoded bytes, above KORVEL_NODE_PROPERTY_MAX_PAGE_BYTES=" +
            std::to_string(limits.max_page_bytes)));
    std::string header(npp::kPageMagic);
    npp::put_le(header, pg.row_count, 4);
    npp::put_le(header, 0, 4);
    if (pg.raw) {
        KORVEL_TRY(pg.raw->overwrite(0, header));
        if (pg.raw->length() != decoded_length)
            return err(invariant("node property decoded page accounting mismatch"));
    } else {
        if (pg.mem.size() != decoded_length || header.size() != npp::kPageHeaderLen)
            return err(invariant("node property decoded page accounting mismatch"));
        pg.mem.replace(0, header.size(), header);
    }

    // The decoded page in copy-sized chunks, wherever it is.
    auto produce_page = [&](auto&& each) -> StorageResult<void> {
        if (!pg.raw) {
            for (size_t at = 0; at < pg.mem.size(); at += kCopyChunk)
                KORVEL_TRY(each(std::string_view(pg.mem).substr(at, kCopyChunk)));
            return {};
        }
        pg.raw->rewind();
        return copy_chunks(*pg.raw, decoded_length, copy_buf_, each);
    };
    // The stored bytes: the decoded page, or its zstd frame when that is shorter. The frame of
    // an in-memory page stays in memory (it is at most the page's compress bound).
    std::optional<SpoolBuffer> frame_spool;
    std::string frame_mem;
    uint64_t frame_length = 0;
    uint8_t compression = 0;
    if (limits.compress_pages) {
        if (pg.raw) frame_spool.emplace(KORVEL_TRY(SpoolBuffer::create()));
        KORVEL_TRY(compress_page(decoded_length, produce_page, [&](std::string_view out) -> StorageResult<void> {
            frame_length += out.size();
            if (frame_spool) return frame_spool->append(out);
            frame_mem.append(out);
            return {};
        }));
        // Kept only when it saves at least one byte.
        if (frame_length < decoded_length) compression = 1;
    }
    const uint64_t stored_length = compression == 1 ? frame_length : decoded_length;
    if (stored_length == 0 || stored_length > limits.max_page_bytes)
        return err(StorageError::precondition(
            "node property encoded page requires " + std::to_string(stored_length) +
            " bytes, above its " + std::to_string(limits.max_page_bytes) + "-byte ceiling"));

    NodePropertyPageIndexEntry e;
    e.property_index = p.property_index;
    e.page_index = p.page_count;
    e.payload_offset = payload_->length();
    e.stored_length = stored_length;
    e.decoded_length = decoded_length;
    e.row_count = pg.row_count;
    e.compression = compression;
    npp::Xxh3Stream digest;
    digest.update(std::string_view(reinterpret_cast<const char*>(w_->uuid_.data()), 16));
    digest.update_u32(e.property_index);
    digest.update_u32(e.page_index);
    uint32_t page_crc = 0;
    auto to_payload = [&](std::string_view chunk) -> StorageResult<void> {
        page_crc = crc32(chunk, page_crc);
        digest.update(chunk);
        payload_crc_ = crc32(chunk, payload_crc_);
        payload_xxh3_.update(chunk);
        return payload_->append(chunk);
    };
    if (compression == 0) {
        KORVEL_TRY(produce_page(to_payload));
    } else if (frame_spool) {
        frame_spool->rewind();
        KORVEL_TRY(copy_chunks(*frame_spool, stored_length, copy_buf_, to_payload));
    } else {
        KORVEL_TRY(to_payload(frame_mem));
    }
    if (!pg.first_node_id) return err(invariant("node property page has no first NodeId"));
    if (!pg.last_node_id) return err(invariant("node property page has no last NodeId"));
    e.first_node_id = *pg.first_node_id;
    e.last_node_id = *pg.last_node_id;
    e.first_ordinal = pg.first_ordinal;
    e.last_ordinal = pg.last_ordinal;
    e.page_crc32 = page_crc;
    e.page_xxh3 = digest.digest();
    return add_index_entry(e);  // the page's spools close on return
}

StorageResult<void> NodePropertyPagesAssembler::add_index_entry(const NodePropertyPageIndexEntry& e) {
    PendingProperty& p = *prop_;
    std::string bytes;
    e.encode(bytes);
    p.index_crc = crc32(bytes, p.index_crc);
    p.index_xxh3->update(bytes);
    KORVEL_TRY(index_->append(bytes));
    if (p.page_count == kU32Max) return err(invariant("node property page count exceeds u32"));
    ++p.page_count;
    if (page_count_ == kU32Max) return err(invariant("total node property page count exceeds u32"));
    ++page_count_;
    return {};
}

StorageResult<void> NodePropertyPagesAssembler::finish_property() {
    KORVEL_TRY(flush_page());
    PendingProperty& p = *prop_;
    if (p.cell_count == 0 || p.page_count == 0)
        return err(invariant("node property catalog cannot contain an empty property"));
    const uint64_t span = npp::kIndexEntryLen * p.page_count;
    if (p.index_start > kU64Max - span) return err(invariant("node property index span exceeds u64"));
    if (p.index_start + span != index_->length())
        return err(invariant("node property catalog index span is not contiguous"));
    if (!p.min_node_id) return err(invariant("node property has no minimum NodeId"));
    if (!p.max_node_id) return err(invariant("node property has no maximum NodeId"));
    if (p.name.size() > 65535) return err(invariant("node property catalog name exceeds u16"));
    NodePropertyCatalogEntry c;
    c.name = p.name;
    c.property_index = p.property_index;
    c.index_start = p.index_start;
    c.page_count = p.page_count;
    c.index_crc32 = p.index_crc;
    c.index_xxh3 = p.index_xxh3->digest();
    c.cell_count = p.cell_count;
    c.min_node_id = *p.min_node_id;
    c.max_node_id = *p.max_node_id;
    c.min_ordinal = p.min_ordinal;
    c.max_ordinal = p.max_ordinal;
    std::string bytes;
    c.encode(bytes);
    if (catalog_->length() > kU64Max - bytes.size())
        return err(invariant("node property catalog length exceeds u64"));
    const uint64_t with = catalog_->length() + bytes.size();
    if (with > w_->limits_.max_catalog_bytes)
        return err(StorageError::precondition(property_pages::catalog_bytes_text(with, w_->limits_)));
    KORVEL_TRY(catalog_->append(bytes));
    prop_.reset();
    return {};
}

uint64_t NodePropertyPagesAssembler::sort_estimate(uint64_t final_runs) const {
    const uint64_t a = w_->peak_buffered_bytes_ > kU64Max - 16384 ? kU64Max : w_->peak_buffered_bytes_ + 16384;
    const uint64_t b = (final_runs != 0 && w_->largest_cell_bytes_ > kU64Max / final_runs)
                           ? kU64Max
                           : w_->largest_cell_bytes_ * final_runs;
    return std::max(a, b);
}

StorageResult<void> NodePropertyPagesAssembler::drain_runs(NodePropertyPagesBuilt& built) {
    NodePropertyPagesWriter& w = *w_;
    if (w.streaming_) {
        // One run per name: read one after another in name order, no merge.
        std::vector<NodePropertyRun> runs;
        for (auto& [name, at] : w.stream_of_) runs.push_back(std::move(w.levels_[0][at]));
        w.levels_.clear();
        w.stream_of_.clear();
        built.estimated_sort_bytes = sort_estimate(runs.empty() ? 0 : 1);
        for (auto& run : runs) {
            run.file.rewind();
            while (auto cell = KORVEL_TRY(property_pages::read_scratch_record(run))) KORVEL_TRY(process_checked(*cell));
        }
        return {};
    }
    const size_t f = w.fan_in();
    std::vector<NodePropertyRun> runs;
    for (auto& level : w.levels_)
        for (auto& r : level) runs.push_back(std::move(r));
    w.levels_.clear();
    while (runs.size() > f) {
        std::vector<NodePropertyRun> next;
        for (size_t i = 0; i < runs.size(); i += f) {
            std::vector<NodePropertyRun> group;
            for (size_t k = i; k < std::min(runs.size(), i + f); ++k) group.push_back(std::move(runs[k]));
            // A group of one is already a run in order.
            if (group.size() == 1) next.push_back(std::move(group[0]));
            else next.push_back(KORVEL_TRY(property_pages::merge_runs(std::move(group))));
        }
        runs = std::move(next);
    }
    built.estimated_sort_bytes = sort_estimate(runs.size());
    property_pages::RunMerger merger = KORVEL_TRY(property_pages::RunMerger::open(std::move(runs)));
    while (true) {
        auto cell = KORVEL_TRY(merger.next());
        if (!cell) break;
        KORVEL_TRY(process_checked(*cell));
    }
    return {};
}

StorageResult<NodePropertyPagesBuilt> NodePropertyPagesAssembler::run() {
    NodePropertyPagesWriter& w = *w_;
    KORVEL_TRY(w.ensure_value_spool());
    NodePropertyPagesBuilt built;
    catalog_.emplace(KORVEL_TRY(SpoolBuffer::create()));
    index_.emplace(KORVEL_TRY(SpoolBuffer::create()));
    payload_.emplace(KORVEL_TRY(SpoolBuffer::create()));
    copy_buf_.reserve(kCopyChunk);
    if (w.levels_.empty()) {
        // Nothing spilled: the cells are assembled straight from memory.
        built.estimated_sort_bytes = sort_estimate(0);
        for (const auto& [name, cells] : w.sorted_by_name())
            for (uint32_t i : cells) KORVEL_TRY(process_checked(w.buffer_[i]));
        w.buffer_.clear();
    } else {
        KORVEL_TRY(w.spill());
        KORVEL_TRY(drain_runs(built));
    }
    if (prop_) KORVEL_TRY(finish_property());
    KORVEL_TRY(place_direct_before(std::nullopt));
    if (catalog_->length() > w.limits_.max_catalog_bytes)
        return err(StorageError::precondition(
            "node property catalog requires " + std::to_string(catalog_->length()) +
            " bytes, above KORVEL_NODE_PROPERTY_MAX_CATALOG_BYTES=" +
            std::to_string(w.limits_.max_catalog_bytes)));

    // Section checksums of the catalog and the page index: one read back of each spool.
    auto checksum = [&](SpoolBuffer& s, uint32_t& crc, uint64_t& xxh) -> StorageResult<void> {
        npp::Xxh3Stream x;
        crc = 0;
        s.rewind();
        KORVEL_TRY(copy_chunks(s, s.length(), copy_buf_, [&](std::string_view chunk) -> StorageResult<void> {
            crc = crc32(chunk, crc);
            x.update(chunk);
            return {};
        }));
        s.rewind();
        xxh = x.digest();
        return {};
    };
    NodePropertyHeader h;
    KORVEL_TRY(checksum(*catalog_, h.catalog_crc32, h.catalog_xxh3));
    KORVEL_TRY(checksum(*index_, h.index_crc32, h.index_xxh3));
    h.payload_crc32 = payload_crc_;
    h.payload_xxh3 = payload_xxh3_.digest();

    h.catalog_offset = npp::kHeaderLen;
    h.catalog_length = catalog_->length();
    h.index_length = index_->length();
    h.payload_length = payload_->length();
    if (h.catalog_length > kU64Max - npp::kHeaderLen) return err(invariant("node property index offset exceeds u64"));
    h.index_offset = npp::kHeaderLen + h.catalog_length;
    if (h.index_offset > kU64Max - h.index_length) return err(invariant("node property payload offset exceeds u64"));
    h.payload_offset = h.index_offset + h.index_length;
    if (h.payload_offset > kU64Max - h.payload_length) return err(invariant("node property footer offset exceeds u64"));
    h.footer_offset = h.payload_offset + h.payload_length;
    if (h.footer_offset > kU64Max - npp::kFooterLen) return err(invariant("node property object length exceeds u64"));
    const uint64_t object_length = h.footer_offset + npp::kFooterLen;
    h.footer_length = npp::kFooterLen;
    h.flags = 1;
    h.object_uuid = w.uuid_;
    h.node_count = w.node_count_;
    h.cell_count = w.cell_count_;
    h.property_count = property_count_;
    h.page_count = page_count_;
    const std::string header = h.encode();

    const NodePropertyFooter ft = NodePropertyFooter::binding(h, header, object_length);
    const std::string footer = ft.encode();

    SpoolBuffer header_spool = KORVEL_TRY(SpoolBuffer::create());
    KORVEL_TRY(header_spool.append(header));
    SpoolBuffer footer_spool = KORVEL_TRY(SpoolBuffer::create());
    KORVEL_TRY(footer_spool.append(footer));

    SpoolBuffer* order[5] = {&header_spool, &*catalog_, &*index_, &*payload_, &footer_spool};
    for (SpoolBuffer* s : order) {
        KORVEL_TRY(s->sync());
        const uint64_t actual = KORVEL_TRY(s->file_length());
        if (actual != s->length())
            return err(invariant("node property spool length " + std::to_string(s->length()) +
                                 " != file length " + std::to_string(actual)));
        const uint64_t len = s->length();
        built.parts.push_back(NodePropertyPagesPart{KORVEL_TRY(s->release()), len});
    }
    built.object_length = object_length;
    built.object_uuid = w.uuid_;
    built.node_count = w.node_count_;
    built.cell_count = w.cell_count_;
    built.property_count = property_count_;
    built.page_count = page_count_;
    built.header_digest = ft.header_digest;
    built.value_bytes = w.values_ ? w.values_->length() : 0;
    built.copy_buffer_bytes = kCopyChunk;
    return built;
}

// The cells of a run of rows that repeat the names of the row before them, every name a direct
// build: one list per name, in row order. Complete before the writer's special members, which
// use std::vector<RepeatedRows>.
struct NodePropertyPagesWriter::RepeatedRows {
    size_t from = 0, end = 0;  // the rows, [from, end)
    size_t taken = 0;          // rows from `from` on that repeat the names, in order, measured
    std::vector<std::vector<NodePropertyPagesAssembler::QueuedCell>> cells;
};

// Defined here, where the direct builds' type is complete.
NodePropertyPagesWriter::NodePropertyPagesWriter(const NodePropertyLimits& limits,
                                                 const npp::Uuid& uuid)
    : limits_(limits),
      uuid_(uuid),
      sort_budget_bytes_(property_pages::sort_budget_bytes(limits)) {
    compressors_.resize(1);
}

NodePropertyPagesWriter::NodePropertyPagesWriter(NodePropertyPagesWriter&& o) noexcept { *this = std::move(o); }

NodePropertyPagesWriter& NodePropertyPagesWriter::operator=(NodePropertyPagesWriter&& o) noexcept {
    limits_ = o.limits_;
    uuid_ = o.uuid_;
    values_ = std::move(o.values_);
    buffer_ = std::move(o.buffer_);
    buffered_bytes_ = o.buffered_bytes_;
    peak_buffered_bytes_ = o.peak_buffered_bytes_;
    largest_cell_bytes_ = o.largest_cell_bytes_;
    sort_budget_bytes_ = o.sort_budget_bytes_;
    levels_ = std::move(o.levels_);
    streaming_ = o.streaming_;
    stream_of_ = std::move(o.stream_of_);
    node_count_ = o.node_count_;
    cell_count_ = o.cell_count_;
    last_node_id_ = o.last_node_id_;
    last_ordinal_ = o.last_ordinal_;
    names_ = std::move(o.names_);
    direct_reserved_bytes_ = o.direct_reserved_bytes_;
    queued_ = std::move(o.queued_);
    recent_names_ = std::move(o.recent_names_);
    compressors_ = std::move(o.compressors_);
    repeated_runs_ = std::move(o.repeated_runs_);
    for (auto& [name, build] : names_)
        if (build) build->w_ = this;
    return *this;
}

NodePropertyPagesWriter::~NodePropertyPagesWriter() = default;

size_t NodePropertyPagesWriter::direct_name_count() const {
    size_t n = 0;
    for (const auto& [name, build] : names_) n += build != nullptr;
    return n;
}

StorageResult<NodePropertyPagesAssembler*> NodePropertyPagesWriter::direct_build(std::string_view name) {
    if (auto it = names_.find(name); it != names_.end()) return it->second.get();
    // A direct build holds one page of at most the page target, plus its spools' buffers; such
    // builds may take three quarters of the sort memory, the sort buffer spills within the rest.
    const uint64_t cost = limits_.page_target_bytes + kDirectBuildOverhead;
    const uint64_t room = sort_budget_bytes_ / 4 * 3;
    std::unique_ptr<NodePropertyPagesAssembler> build;
    if (direct_reserved_bytes_ <= room && cost <= room - direct_reserved_bytes_) {
        build = std::make_unique<NodePropertyPagesAssembler>(*this);
        KORVEL_TRY(build->start_direct(name));
        direct_reserved_bytes_ += cost;
    }
    NodePropertyPagesAssembler* out = build.get();
    names_.emplace(std::string(name), std::move(build));
    return out;
}

StorageResult<void> NodePropertyPagesWriter::take_row(const NodeId& node_id, uint64_t ordinal,
                                                       const PropertyMap& props) {
    if (last_node_id_ && !(*last_node_id_ < node_id))
        return err(StorageError::precondition("node property rows must be strictly NodeId-sorted"));
    if (last_ordinal_ && !(*last_ordinal_ < ordinal))
        return err(StorageError::precondition("node property ordinals must be strictly ascending"));
    size_t k = 0;
    for (const auto& [name, value] : props) {
        NodePropertyPagesAssembler* direct = nullptr;
        if (k < recent_names_.size() && recent_names_[k].first == name) {
            direct = recent_names_[k].second;  // a name already checked and placed
        } else {
            if (auto b = property_pages::check_property_name(name, limits_))
                return err(StorageError::precondition(std::move(b->text)));
            direct = KORVEL_TRY(direct_build(name));
            const std::pair<std::string_view, NodePropertyPagesAssembler*> seen{names_.find(name)->first, direct};
            if (k < recent_names_.size()) recent_names_[k] = seen;
            else recent_names_.push_back(seen);
        }
        ++k;
        // Measured before anything of the cell is kept, so a refused value changes nothing.
        uint64_t measured = 0;
        if (!value.is_null()) {
            auto m = KORVEL_TRY(property_pages::measure_property_value(value, limits_));
            if (!m) return err(StorageError::precondition(std::move(m).error().text));
            measured = *m;
        }
        if (!direct) {
            KORVEL_TRY(push_sorted(name, node_id, ordinal, value, measured));
            continue;
        }
        if (direct->queued_cells() == 0) queued_.push_back(direct);
        direct->queue_direct(node_id, ordinal, value, measured);
        KORVEL_TRY(count_cell());
    }
    if (node_count_ == kU64Max)
        return err(StorageError::invariant("node property node count exceeds u64"));
    ++node_count_;
    last_node_id_ = node_id;
    last_ordinal_ = ordinal;
    return {};
}

StorageResult<void> NodePropertyPagesWriter::push_row(const NodeId& node_id, uint64_t ordinal,
                                                      const PropertyMap& props) {
    return push_rows({NodePropertyRowRef{node_id, ordinal, &props}});
}

void NodePropertyPagesWriter::take_repeated(const std::vector<NodePropertyRowRef>& rows, RepeatedRows& run) const {
    for (size_t i = run.from; i < run.end; ++i) {
        const NodePropertyRowRef& row = rows[i];
        if (i > run.from && !(rows[i - 1].node_id < row.node_id && rows[i - 1].ordinal < row.ordinal)) return;
        if (row.properties->size() != recent_names_.size()) return;
        size_t k = 0;
        for (const auto& [name, value] : *row.properties) {
            if (recent_names_[k].first != name) break;
            uint64_t measured = 0;
            if (!value.is_null()) {
                auto m = property_pages::measure_value(value, limits_);
                if (!m) break;
                measured = *m;
            }
            run.cells[k++].push_back({row.node_id, row.ordinal, &value, measured});
        }
        if (k != recent_names_.size()) return;  // cells past `taken` rows are not taken
        ++run.taken;
    }
}

StorageResult<void> NodePropertyPagesWriter::push_rows(const std::vector<NodePropertyRowRef>& rows) {
    auto failed = [&](StorageResult<void> r) {
        // The writer is dropped after an error; the queue must not outlive the rows it points into.
        for (auto* build : queued_) build->drop_queued();
        queued_.clear();
        return r;
    };
    // Rows mostly repeat the names of the row before them. While every such name is built
    // directly, checking and measuring the rows is independent work, done in runs side by side;
    // the runs are then taken in row order, and a row a run could not take goes through
    // take_row, which reports any fault of it as a row-by-row push would.
    std::vector<RepeatedRows>& runs = repeated_runs_;  // kept with their room from batch to batch
    size_t run_count = 0;
    bool all_direct = rows.size() >= 2 * kRepeatedRunRows && !recent_names_.empty();
    for (size_t k = 0; all_direct && k < recent_names_.size(); ++k) all_direct = recent_names_[k].second != nullptr;
    if (all_direct) {
        run_count = (rows.size() + kRepeatedRunRows - 1) / kRepeatedRunRows;
        if (runs.size() < run_count) runs.resize(run_count);
        for (size_t i = 0; i < run_count; ++i) {
            // Room made here, not on the workers: memory a worker takes stays with its thread.
            RepeatedRows& run = runs[i];
            run.from = i * kRepeatedRunRows;
            run.end = std::min(rows.size(), run.from + kRepeatedRunRows);
            run.taken = 0;
            run.cells.resize(recent_names_.size());
            for (auto& c : run.cells) {
                c.clear();
                c.reserve(run.end - run.from);
            }
        }
        FetchPool::shared().run(run_count, kParallelBuilds, [&](size_t i) {
            take_repeated(rows, runs[i]);
            return true;
        });
    }
    // The names the runs repeat: take_row may change recent_names_ between runs.
    std::remove_cvref_t<decltype(recent_names_)> repeated;
    if (run_count > 0) repeated = recent_names_;
    size_t next = 0;
    auto one_by_one = [&](size_t end) -> StorageResult<void> {
        for (; next < end; ++next) KORVEL_TRY(take_row(rows[next].node_id, rows[next].ordinal, *rows[next].properties));
        return {};
    };
    for (size_t i = 0; i < run_count; ++i) {
        RepeatedRows& run = runs[i];
        if (auto r = one_by_one(run.from); !r) return failed(std::move(r));
        // The run's first row must follow the last row taken.
        size_t taken = run.taken;
        if (taken > 0 && last_node_id_ && !(*last_node_id_ < rows[run.from].node_id && *last_ordinal_ < rows[run.from].ordinal))
            taken = 0;
        uint64_t cells = 0;
        for (const auto& c : run.cells) cells += std::min<uint64_t>(c.size(), taken);
        if (node_count_ > kU64Max - taken || cell_count_ > kU64Max - cells) taken = 0;  // take_row names it
        if (taken == 0) continue;
        for (size_t k = 0; k < run.cells.size(); ++k) {
            NodePropertyPagesAssembler* build = repeated[k].second;
            if (build->queued_cells() == 0) queued_.push_back(build);
            auto& into = build->queued_cells_;
            into.insert(into.end(), run.cells[k].begin(), run.cells[k].begin() + static_cast<ptrdiff_t>(taken));
        }
        node_count_ += taken;
        cell_count_ += cells;
        next = run.from + taken;
        last_node_id_ = rows[next - 1].node_id;
        last_ordinal_ = rows[next - 1].ordinal;
        recent_names_ = repeated;
    }
    if (auto r = one_by_one(rows.size()); !r) return failed(std::move(r));
    build_queued();
    return {};
}

void NodePropertyPagesWriter::build_queued() {
    size_t cells = 0;
    for (const auto* build : queued_) cells += build->queued_cells();
    const size_t width = cells < kParallelCells ? 1 : std::min(queued_.size(), kParallelBuilds);
    if (width <= 1) {
        for (auto* build : queued_) build->build_queued(0);
        queued_.clear();
        return;
    }
    // Each running build takes a free compressor slot and gives it back when done; at most
    // `width` run at once, so `width` slots are enough.
    if (compressors_.size() < width) compressors_.resize(width);
    std::mutex mu;
    std::vector<size_t> free_slots;
    for (size_t s = width; s-- > 0;) free_slots.push_back(s);
    FetchPool::shared().run(queued_.size(), width, [&](size_t i) {
        size_t slot = 0;
        {
            std::lock_guard lock(mu);
            slot = free_slots.back();
            free_slots.pop_back();
        }
        queued_[i]->build_queued(slot);  // a failure stays with the build, for its turn
        std::lock_guard lock(mu);
        free_slots.push_back(slot);
        return true;
    });
    queued_.clear();
}

StorageResult<NodePropertyPagesBuilt> NodePropertyPagesWriter::finish() && {
    auto built = NodePropertyPagesAssembler(*this).run();
    // Consumed: the value spool and any run left by a failure close now, not when the caller
    // drops the shell of the writer.
    values_.reset();
    levels_.clear();
    buffer_.clear();
    names_.clear();
    return built;
}

}  // namespace korvel
