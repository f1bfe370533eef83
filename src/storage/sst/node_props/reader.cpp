/*
 * Serves batch reads of named properties for a list of nodes from one opened object, and can also
 * verify whole properties page by page. open() must succeed first: it fills the header, footer and
 * catalog that the later steps rely on. A read then goes, for each property, from catalog entry to
 * page index, to the pages whose id range may hold a requested node, to fetched bytes, to decoded
 * rows, and finally into output slots. Both read_properties() and scrub_projection() share the
 * index, grouping and fetch steps. Byte fetches go through read(), which keeps the object's shared
 * counters.
 */
#include "storage/sst/node_props/reader.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/hash.h"
#include "core/query_deadline.h"

namespace korvel {

using node_property_pages::corrupt;

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Borrows NodeId's text form by copying the raw bytes into one; the result is used in error
// messages.
std::string uuid_text(const npp::Uuid& u) {
    NodeId id;
    id.bytes = u;
    return id.to_string();
}

StorageError precondition(std::string m) { return StorageError::precondition(std::move(m)); }

// Rows decoded, or placed in the output, between two checks of a read: a scan batch of 64k rows
// over a few properties takes tens of milliseconds.
constexpr uint64_t kRowsPerCheck = 4096;
}  // namespace

// The binary search relies on names being sorted and distinct, as read_properties() builds them. A
// row past the end also gives nullptr, and the index of the name is the index of the slot in every
// row.
const NodePropertySlot* NodePropertyReadOutput::cell(size_t row, std::string_view name) const {
    auto it = std::lower_bound(names.begin(), names.end(), name,
                               [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    if (it == names.end() || *it != name || row >= rows.size()) return nullptr;
    return &rows[row].cells[static_cast<size_t>(it - names.begin())];
}

// Counters move after a successful fetch, one read per range, so a failed call adds nothing.
// Relaxed order is enough because they are statistics and no other data is published through them.
StorageResult<std::vector<SharedBytes>> NodePropertyPages::read(const std::vector<ByteRange>& ranges) const {
    auto got = source_->read_all(ranges);
    if (!got) return err(std::move(got).error());
    uint64_t bytes = 0;
    for (const auto& b : *got) bytes += b.size();
    counters_->reads.fetch_add(ranges.size(), std::memory_order_relaxed);
    counters_->bytes.fetch_add(bytes, std::memory_order_relaxed);
    return got;
}

StorageResult<std::shared_ptr<const NodePropertyPages>> NodePropertyPages::open(
    std::shared_ptr<const ByteSource> source, const npp::Uuid& expected_uuid, const NodePropertyLimits& limits) {
    KORVEL_TRY(limits.validate());
    const uint64_t size = source->size();
    // Must come before the footer range is formed: size is unsigned, so size minus the footer
    // length would wrap on a tiny object.
    if (size < npp::kMinObjectLen)
        return err(corrupt("node property object has " + std::to_string(size) + " bytes, below " +
                           std::to_string(npp::kMinObjectLen)));
    // The constructor is private, so std::make_shared cannot reach it. The object stays mutable
    // here while it is filled and is handed out as const at the end.
    std::shared_ptr<NodePropertyPages> p(new NodePropertyPages());
    p->source_ = std::move(source);
    p->limits_ = limits;
    // Header and footer are asked for in one call, so ends[0] is the header and ends[1] the
    // footer. The header is decoded and matched to the expected UUID before its section offsets
    // are used.
    auto ends = KORVEL_TRY(p->read({ByteRange{0, npp::kHeaderLen}, ByteRange{size - npp::kFooterLen, size}}));
    p->header_ = KORVEL_TRY(NodePropertyHeader::decode(ends[0]));
    const NodePropertyHeader& h = p->header_;
    if (h.object_uuid != expected_uuid)
        return err(corrupt("node property UUID " + uuid_text(h.object_uuid) + " does not match expected " +
                           uuid_text(expected_uuid)));
    KORVEL_TRY(h.validate_sections(size, limits));
    p->footer_ = KORVEL_TRY(NodePropertyFooter::decode(ends[1]));
    KORVEL_TRY(p->footer_.check_binding(h, h.header_crc32, size));
    if (h.catalog_length != 0) {
        if (h.catalog_offset > kU64Max - h.catalog_length)
            return err(corrupt("node property catalog range overflows"));
        auto cat = KORVEL_TRY(p->read({ByteRange{h.catalog_offset, h.catalog_offset + h.catalog_length}}));
        // Both checksums come from the header and are compared before decoding, so the catalog
        // decoder sees bytes that match what the header recorded.
        if (crc32(cat[0]) != h.catalog_crc32 || xxh3_64(cat[0]) != h.catalog_xxh3)
            return err(corrupt("node property catalog checksum mismatch"));
        p->catalog_ = KORVEL_TRY(NodePropertyCatalog::decode(cat[0], h, limits.max_name_bytes));
    } else {
        // An object without catalog bytes reads nothing, but still goes through the decoder with
        // its header, so the catalog is set by the same route.
        p->catalog_ = KORVEL_TRY(NodePropertyCatalog::decode({}, h, limits.max_name_bytes));
    }
    return std::shared_ptr<const NodePropertyPages>(std::move(p));
}

// The size limit is applied before the fetch, so an index that is too large costs no read. The
// entry's range is relative to the index section: with a section at 1000, index_start 200 and 80
// index bytes, the absolute range is 1200 to 1280.
StorageResult<std::vector<NodePropertyPageIndexEntry>> NodePropertyPages::read_page_index(
    const NodePropertyCatalogEntry& entry) const {
    const uint64_t bytes = npp::kIndexEntryLen * entry.page_count;
    if (bytes > limits_.max_index_query_bytes)
        return err(precondition("property '" + entry.name + "' needs " + std::to_string(bytes) +
                                " page-index bytes, above KORVEL_NODE_PROPERTY_MAX_INDEX_QUERY_BYTES=" +
                                std::to_string(limits_.max_index_query_bytes)));
    // The overflow test has to precede the sum in the next check; a wrapped sum could look small
    // enough to fit the section.
    if (entry.index_start > kU64Max - bytes) return err(corrupt("node property page-index range overflows"));
    if (entry.index_start + bytes > header_.index_length)
        return err(corrupt("node property page-index range exceeds index section"));
    if (header_.index_offset > kU64Max - entry.index_start)
        return err(corrupt("node property absolute index offset overflows"));
    const uint64_t start = header_.index_offset + entry.index_start;
    auto got = KORVEL_TRY(read({ByteRange{start, start + bytes}}));
    const std::string_view b = got[0];
    if (crc32(b) != entry.index_crc32 || xxh3_64(b) != entry.index_xxh3)
        return err(corrupt("node property page index for '" + entry.name + "' failed checksum"));
    std::vector<NodePropertyPageIndexEntry> out;
    out.reserve(entry.page_count);
    uint64_t rows = 0;
    for (uint64_t i = 0; i < entry.page_count; ++i) {
        auto e = KORVEL_TRY(property_pages::page_index_flags(b.substr(i * npp::kIndexEntryLen, npp::kIndexEntryLen)));
        // Each entry is checked with its predecessor at hand (null for the first), along with the
        // payload length and page size limit, so order between pages can be judged as well as each
        // page alone.
        KORVEL_TRY(property_pages::check_page_ranges(e, entry.property_index, i, out.empty() ? nullptr : &out.back(),
                                                     header_.payload_length, limits_.max_page_bytes));
        if (rows > kU64Max - e.row_count) return err(corrupt("node property indexed row count exceeds u64"));
        rows += e.row_count;
        out.push_back(e);
    }
    if (rows != entry.cell_count)
        return err(corrupt("node property '" + entry.name + "' index has " + std::to_string(rows) +
                           " rows, catalog says " + std::to_string(entry.cell_count)));
    // Guards the front() and back() calls below, which are undefined on an empty vector. A catalog
    // entry with zero pages and zero cells passes the row total above and is stopped here.
    if (out.empty()) return err(corrupt("node property catalog has no indexed page"));
    if (out.front().first_node_id != entry.min_node_id || out.back().last_node_id != entry.max_node_id ||
        out.front().first_ordinal != entry.min_ordinal || out.back().last_ordinal != entry.max_ordinal)
        return err(corrupt("node property '" + entry.name + "' catalog range disagrees with its pages"));
    return out;
}

// For each page, finds the smallest wanted id not below its first id and keeps the page if that id
// is not past its last. With wanted ids 5 and 20, a page covering 6 to 10 finds 20 and is dropped,
// while one covering 15 to 25 is kept. A kept page need not contain the id: the range alone cannot
// tell. An unsorted `wanted` would break the search.
std::vector<NodePropertyPageIndexEntry> NodePropertyPages::select_pages(
    const std::vector<NodePropertyPageIndexEntry>& entries, const std::vector<NodeId>& wanted) {
    std::vector<NodePropertyPageIndexEntry> out;
    for (const auto& e : entries) {
        auto it = std::lower_bound(wanted.begin(), wanted.end(), e.first_node_id);
        if (it != wanted.end() && !(e.last_node_id < *it)) out.push_back(e);
    }
    return out;
}

StorageResult<std::vector<SharedBytes>> NodePropertyPages::fetch_page_group(
    const NodePropertyPageIndexEntry* first, size_t count) const {
    // Every range is formed and checked before any read starts.
    std::vector<ByteRange> ranges;
    ranges.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const auto& e = first[i];
        if (header_.payload_offset > kU64Max - e.payload_offset)
            return err(corrupt("node property absolute payload offset overflows"));
        // Page offsets are relative to the payload section. With the section at 4096, a page at
        // offset 100 with 50 stored bytes is fetched as 4196 to 4246.
        const uint64_t start = header_.payload_offset + e.payload_offset;
        if (start > kU64Max - e.stored_length) return err(corrupt("node property payload range overflows"));
        ranges.push_back(ByteRange{start, start + e.stored_length});
    }
    return read(ranges);
}

StorageResult<std::vector<NodePropertyPageRow>> NodePropertyPages::decode_page(
    const NodePropertyPageIndexEntry& entry, std::string_view bytes, const std::vector<NodeId>& wanted) const {
    // Passing `wanted` restricts the rows returned; scrub_projection() calls the same decoder
    // without it to get them all.
    return property_pages::decode_payload_page(bytes, entry, header_.object_uuid, limits_, &wanted);
}

// Counts names as given, before duplicates are removed: with a limit of 2, asking for the same
// name three times is refused. An empty list passes.
StorageResult<void> NodePropertyPages::check_request_names(const std::vector<std::string>& names) const {
    if (names.size() > limits_.max_properties)
        return err(precondition("node property projection has " + std::to_string(names.size()) + " names, above " +
                                std::to_string(limits_.max_properties)));
    for (const auto& n : names)
        if (n.empty() || n.size() > limits_.max_name_bytes)
            return err(precondition("node property projection name has invalid " + std::to_string(n.size()) +
                                    "-byte length"));
    return {};
}

StorageResult<NodePropertyReadOutput> NodePropertyPages::read_properties(
    const std::vector<NodeId>& node_ids, const std::vector<std::string>& names, const Check& check) const {
    // Repeated node ids count towards this limit too, since each one gets its own output row.
    if (node_ids.size() > limits_.max_query_rows)
        return err(precondition("node property batch has " + std::to_string(node_ids.size()) +
                                " rows, above KORVEL_NODE_PROPERTY_MAX_QUERY_ROWS=" +
                                std::to_string(limits_.max_query_rows)));
    KORVEL_TRY(check_request_names(names));
    const uint64_t reads0 = range_reads(), bytes0 = range_bytes();

    NodePropertyReadOutput out;
    {
        // The set both removes duplicates and sorts, which gives cell() the order its binary
        // search needs and fixes slot n to the nth distinct name.
        std::set<std::string, std::less<>> distinct(names.begin(), names.end());
        out.names.assign(distinct.begin(), distinct.end());
    }
    out.rows.resize(node_ids.size());
    for (size_t i = 0; i < node_ids.size(); ++i) {
        out.rows[i].node_id = node_ids[i];
        out.rows[i].cells.resize(out.names.size());
    }
    // Nothing to look up: the rows already carry their ids and unset slots, and the counters stay
    // zero.
    if (node_ids.empty() || out.names.empty()) return out;

    // Wanted map as (NodeId, position) pairs sorted by NodeId, and the distinct wanted ids.
    std::vector<std::pair<NodeId, size_t>> positions;
    positions.reserve(node_ids.size());
    for (size_t i = 0; i < node_ids.size(); ++i) positions.emplace_back(node_ids[i], i);
    // Equal ids are ordered by request position, so a search for the pair of an id and position 0
    // lands on the first occurrence. A request of B, A, B becomes (A,1), (B,0), (B,2).
    std::sort(positions.begin(), positions.end());
    std::vector<NodeId> wanted;
    wanted.reserve(positions.size());
    for (const auto& [id, pos] : positions)
        if (wanted.empty() || wanted.back() != id) wanted.push_back(id);

    // Pages are decoded whole and never twice: the checks fall between pages and between the
    // rows placed from them, so a page wider than a check's stretch still costs one decode.
    uint64_t work = 0;
    // Adds up rows until a check is owed, then starts again from zero. After a page of 3000 rows,
    // the check falls on the 1096th row placed, when the sum reaches 4096.
    auto due = [&](uint64_t rows) {
        work += rows;
        if (work < kRowsPerCheck) return false;
        work = 0;
        return true;
    };
    auto run_check = [&] { return check ? check() : query_deadline::check(); };
    for (size_t n = 0; n < out.names.size(); ++n) {
        const NodePropertyCatalogEntry* entry = catalog_.find(out.names[n]);
        // A property the object does not hold is not an error; its column keeps unset slots.
        if (!entry) continue;
        const auto index = KORVEL_TRY(read_page_index(*entry));
        const auto kept = select_pages(index, wanted);
        // Just past the last row placed: pages and their rows ascend by id, so the next row's
        // slot is usually here, which spares a search over every wanted position per row.
        size_t next = 0;
        for (const auto& [begin, end] : property_pages::page_groups(kept, limits_.max_page_bytes)) {
            const auto bytes = KORVEL_TRY(fetch_page_group(&kept[begin], end - begin));
            // A group can hold a batch's pages: fetching them is a stretch of its own.
            work = 0;
            KORVEL_TRY(run_check());
            for (size_t k = begin; k < end; ++k) {
                const auto& e = kept[k];
                ++out.pages_read;
                // Tested before adding, so the running total cannot wrap.
                if (out.probe_bytes > kU64Max - e.stored_length)
                    return err(StorageError::invariant("node property probe bytes exceed u64"));
                out.probe_bytes += e.stored_length;
                auto rows = KORVEL_TRY(decode_page(e, bytes[k - begin], wanted));
                // Charged with the page's full row count, not the number of rows returned, because
                // the cost of decoding does not shrink when few of them are wanted.
                if (due(e.row_count)) KORVEL_TRY(run_check());
                for (auto& r : rows) {
                    if (due(1)) KORVEL_TRY(run_check());
                    // Everything before `next` holds an id no greater than the last row's, so a
                    // match there is the first position of this id.
                    auto lo = next < positions.size() && positions[next].first == r.node_id
                                  ? positions.begin() + static_cast<std::ptrdiff_t>(next)
                                  : std::lower_bound(positions.begin(), positions.end(), std::make_pair(r.node_id, size_t{0}));
                    if (lo == positions.end() || lo->first != r.node_id)
                        return err(StorageError::invariant("node property page returned an unrequested NodeId"));
                    // One page row fills every position that asked for its node. In the B, A, B
                    // example, the row for B goes to output rows 0 and 2.
                    auto it = lo;
                    for (; it != positions.end() && it->first == r.node_id; ++it) {
                        NodePropertyRow& row = out.rows[it->second];
                        // The first property found for a node sets the row's ordinal, and each
                        // later property must agree: 7 from one and 8 from another is reported as
                        // corruption.
                        if (!row.ordinal) row.ordinal = r.ordinal;
                        else if (*row.ordinal != r.ordinal)
                            return err(corrupt("node property ordinal differs across projected properties"));
                        if (n >= row.cells.size())
                            return err(StorageError::invariant("node property projection slot disappeared"));
                        NodePropertySlot& slot = row.cells[n];
                        // Column n is filled only during this property's pass, and repeated
                        // requests have rows of their own, so a slot already set means the pages
                        // delivered the same node twice.
                        if (!slot.is_unset())
                            return err(corrupt("node property page contains duplicate NodeId/property rows"));
                        // Copied rather than moved, because the same row may still have to fill
                        // further positions.
                        slot = r.slot;
                    }
                    // Steps past all duplicates of this id. In the example, `next` goes from 0 to
                    // 1 after A and to 3 after B, where the bounds test above stops it being
                    // dereferenced.
                    next = static_cast<size_t>(it - positions.begin());
                }
            }
        }
    }
    // The counters belong to the object, so reads made by other threads during this call are
    // included in the difference.
    out.range_reads_delta = range_reads() - reads0;
    out.range_bytes_delta = range_bytes() - bytes0;
    return out;
}

// Walks every page of each named property without an id filter, stopping at the first error. Names
// are made distinct first, so a repeated name does not count its pages twice.
StorageResult<NodePropertyScrubSummary> NodePropertyPages::scrub_projection(
    const std::vector<std::string>& names) const {
    KORVEL_TRY(check_request_names(names));
    const uint64_t reads0 = range_reads(), bytes0 = range_bytes();
    NodePropertyScrubSummary s;
    const std::set<std::string, std::less<>> distinct(names.begin(), names.end());
    for (const auto& name : distinct) {
        const NodePropertyCatalogEntry* entry = catalog_.find(name);
        if (!entry) continue;
        const auto index = KORVEL_TRY(read_page_index(*entry));
        for (const auto& [begin, end] : property_pages::page_groups(index, limits_.max_page_bytes)) {
            const auto bytes = KORVEL_TRY(fetch_page_group(&index[begin], end - begin));
            for (size_t k = begin; k < end; ++k) {
                const auto& e = index[k];
                const auto rows = KORVEL_TRY(
                    property_pages::decode_payload_page(bytes[k - begin], e, header_.object_uuid, limits_));
                // No filter was given, so the decoder must return as many rows as the index
                // promises for the page.
                if (rows.size() != e.row_count)
                    return err(corrupt("node property projection scrub did not decode every row"));
                if (s.pages == kU64Max) return err(corrupt("node property scrub page count overflows"));
                ++s.pages;
                if (s.bytes > kU64Max - e.stored_length) return err(corrupt("node property scrub bytes overflow"));
                s.bytes += e.stored_length;
            }
        }
    }
    s.range_reads_delta = range_reads() - reads0;
    s.range_bytes_delta = range_bytes() - bytes0;
    return s;
}

}  // namespace korvel
