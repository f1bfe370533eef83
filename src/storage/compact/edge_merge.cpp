/*
 * Merges several edge tables into one, keeping the newest version of each edge, and uploads the
 * result. rewrite_edges fetches the plan's inputs and hands them to merge_edge_ssts, which opens
 * one EdgeMergeCursor per table and keeps their current edges in an EdgeHeap. The smallest entry
 * is taken, its cursor moves on, and the cursor's next edge goes back into the heap until all
 * cursors are used up. A cursor and its heap entry must move together, because the entry is a copy
 * of the cursor's position. The uploaded objects are described in an EdgeRewrite for the caller.
 */
#include "storage/compact/edge_merge.h"

#include <cstring>

#include "core/query_deadline.h"
#include "core/timestamp.h"
#include "storage/build/edge_objects.h"
#include "storage/compact/bloom_rewrite.h"
#include "storage/compact/edge_property_stream.h"
#include "storage/compact/object_names.h"
#include "storage/compact/source_fetch.h"
#include "storage/flush/flush_upload.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_format.h"
#include "storage/sst/edges/edge_reader.h"

namespace korvel::compact {

namespace {

std::string u(uint64_t v) { return std::to_string(v); }
StorageError corrupt(std::string detail) { return StorageError::corrupted(std::string(edges::kLabel), std::move(detail)); }

// The stream of the property section `name`, none when the table has none.
StorageResult<std::optional<EdgePropertyStream>> open_stream(const EdgeSstReader& reader, const std::string& name) {
    const EdgeSectionEntry* e = reader.footer().find(edges::kProperty, name);
    if (!e) return std::optional<EdgePropertyStream>();
    std::string_view section = KORVEL_TRY(reader.section_slice(edges::kProperty, name));
    return std::optional<EdgePropertyStream>(
        KORVEL_TRY(EdgePropertyStream::open(name, section, e->compression, reader.footer().edge_count)));
}

// Walks one input's edges in key order, partners in block order, with their property texts.
class EdgeMergeCursor {
public:
    // Compares section sizes with the footer's counts up front, because the later reads of ids,
    // LSNs and tombstone bits do no bounds checks of their own.
    static StorageResult<EdgeMergeCursor> open(SharedBytes bytes, const std::vector<std::string>& declared) {
        EdgeMergeCursor c;
        c.reader_ = KORVEL_TRY(EdgeSstReader::open(std::move(bytes)));
        const EdgeSstFooter& f = c.reader_->footer();
        if (f.offsets_bits != 24 && f.offsets_bits != 32 && f.offsets_bits != 40 && f.offsets_bits != 48)
            return err(StorageError::invariant("unsupported offsets_bits=" + u(f.offsets_bits) +
                                               "; expected one of 24/32/40/48"));
        const char* names[] = {"key_ids", "offsets", "partners", "per_edge_lsn"};
        const uint16_t kinds[] = {edges::kKeyIds, edges::kOffsets, edges::kPartners, edges::kPerEdgeLsn};
        std::string_view* views[] = {&c.key_ids_, &c.offsets_, &c.partners_, &c.lsns_};
        for (int i = 0; i < 4; ++i) {
            if (!f.find(kinds[i])) return err(corrupt(std::string("edge SST missing mandatory section ") + names[i]));
            *views[i] = KORVEL_TRY(c.reader_->section_slice(kinds[i]));
        }
        if (f.find(edges::kTombstones)) c.tombstones_ = KORVEL_TRY(c.reader_->section_slice(edges::kTombstones));
        if (c.key_ids_.size() != 16 * f.key_count)
            return err(corrupt("key_ids section is " + u(c.key_ids_.size()) + " bytes for " + u(f.key_count) + " keys"));
        if (c.lsns_.size() != 8 * f.edge_count)
            return err(corrupt("per_edge_lsn section is " + u(c.lsns_.size()) + " bytes for " + u(f.edge_count) + " edges"));
        // One bit per edge, rounded up to whole bytes: 9 edges need 9 / 8 + 1 = 2 bytes. A longer
        // section is accepted.
        if (c.tombstones_ && c.tombstones_->size() < f.edge_count / 8 + (f.edge_count % 8 ? 1 : 0))
            return err(corrupt("per_edge_tombstones section is " + u(c.tombstones_->size()) + " bytes for " +
                               u(f.edge_count) + " edges"));
        c.overflow_ = KORVEL_TRY(open_stream(*c.reader_, std::string(edge_props::kOverflowColumn)));
        // One slot per declared name, empty when the table lacks that column, so positions match
        // the writer's property names.
        for (const auto& name : declared) c.values_.push_back(KORVEL_TRY(open_stream(*c.reader_, name)));
        c.taken_.resize(declared.size());
        KORVEL_TRY(c.load_key());
        return c;
    }

    // key, partner and lsn describe an edge only while this is true; it turns false after the last
    // key's last partner.
    bool has_edge() const { return partner_ < partners_list_.size(); }
    const NodeId& key() const { return key_; }
    const NodeId& partner() const { return partners_list_[partner_]; }
    uint64_t lsn() const { return le::load_n(lsns_.data() + ordinal_ * 8, 8); }
    uint64_t key_count() const { return reader_->footer().key_count; }

    // The current edge as a writer row (when `take`), then the next edge. The row's texts stay
    // valid until the next call.
    StorageResult<std::optional<EdgeRowRef>> next(bool take) {
        if (!has_edge()) return err(StorageError::invariant("edge merge cursor popped past its end"));
        std::optional<EdgeRowRef> row;
        std::optional<std::string_view> overflow;
        // Each stream moves on even when the edge is not taken; a skipped step would pair later
        // edges with the wrong texts.
        if (overflow_) overflow = KORVEL_TRY(overflow_->next(take));
        for (size_t i = 0; i < values_.size(); ++i) {
            taken_[i].reset();
            if (values_[i]) taken_[i] = KORVEL_TRY(values_[i]->next(take));
        }
        if (take) {
            // Bits are counted from the lowest of each byte: ordinal 10 is bit 2 of byte 1. A
            // table without the section has no tombstones.
            const bool tombstone =
                tombstones_ && ((static_cast<uint8_t>((*tombstones_)[ordinal_ / 8]) >> (ordinal_ % 8)) & 1);
            row = EdgeRowRef{key_, partner(), lsn(), tombstone, taken_, overflow, std::nullopt};
        }
        ++partner_;
        ++ordinal_;
        // When the block is used up the next key is loaded at once. If there is none, the property
        // streams are asked to confirm that they end here too.
        if (partner_ == partners_list_.size()) {
            ++key_index_;
            KORVEL_TRY(load_key());
            if (!has_edge()) {
                if (overflow_) KORVEL_TRY(overflow_->check_end());
                for (auto& v : values_)
                    if (v) KORVEL_TRY(v->check_end());
            }
        }
        return row;
    }

private:
    StorageResult<void> load_key() {
        partners_list_.clear();
        partner_ = 0;
        const EdgeSstFooter& f = reader_->footer();
        // Past the last key the partner list stays empty, which makes has_edge false and ends this
        // cursor.
        if (key_index_ >= f.key_count) return {};
        std::memcpy(key_.bytes.data(), key_ids_.data() + key_index_ * 16, 16);
        const unsigned width = reader_->offsets_width();
        const uint64_t at = key_index_ * width;
        if (at + width > offsets_.size())
            return err(StorageError::invariant("offset read out of bounds: cursor=" + u(at) + " need=" + u(width) +
                                               " len=" + u(offsets_.size())));
        const uint64_t offset = KORVEL_TRY(reader_->offset_at(offsets_, at));
        const uint64_t cap = KORVEL_TRY(edges::decode_max_bytes());
        auto block = KORVEL_TRY(edges::decode_partner_block(partners_, offset, std::nullopt, cap));
        // Every key carries an edge, and every edge an ordinal inside the per-edge sections.
        if (block.partners.empty())
            return err(corrupt("key " + u(key_index_) + " has an empty partner block"));
        // Earlier blocks passed this same test, so ordinal_ never exceeds edge_count and the
        // subtraction cannot wrap. With 5 edges and ordinal_ 3, a block of 3 partners is refused.
        if (block.partners.size() > f.edge_count - ordinal_)
            return err(corrupt("partner blocks list more edges than edge_count " + u(f.edge_count)));
        partners_list_ = std::move(block.partners);
        return {};
    }

    // Held by pointer, so the reader's address stays the same when a cursor moves, for instance as
    // the cursor vector grows; the views below are slices taken from it.
    std::shared_ptr<const EdgeSstReader> reader_;
    std::string_view key_ids_, offsets_, partners_, lsns_;
    std::optional<std::string_view> tombstones_;
    std::optional<EdgePropertyStream> overflow_;
    std::vector<std::optional<EdgePropertyStream>> values_;
    std::vector<std::optional<std::string_view>> taken_;  // the taken row's declared values
    uint64_t key_index_ = 0;
    NodeId key_;
    std::vector<NodeId> partners_list_;
    size_t partner_ = 0;
    // Counts edges over the whole table, while partner_ restarts at 0 with each key. LSNs and
    // tombstone bits are found by it.
    uint64_t ordinal_ = 0;
};

// Loading the bytes and swapping them gives the first byte the most weight on a little-endian
// machine, so comparing the integers matches comparing the bytes: 00 00 00 00 00 00 01 02 gives
// 258.
uint64_t big_endian_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

// One source's current edge in the merge heap. Identifiers are held as big-endian halves, so
// the byte order of the merge is two integer comparisons per identifier.
struct EdgeEntry {
    uint64_t key_hi = 0, key_lo = 0, partner_hi = 0, partner_lo = 0;
    uint64_t lsn = 0;
    size_t source = 0;

    static EdgeEntry of(const NodeId& key, const NodeId& partner, uint64_t lsn, size_t source) {
        return {big_endian_u64(key.bytes.data()), big_endian_u64(key.bytes.data() + 8),
                big_endian_u64(partner.bytes.data()), big_endian_u64(partner.bytes.data() + 8), lsn, source};
    }
    bool same_edge(const EdgeEntry& o) const {
        return key_hi == o.key_hi && key_lo == o.key_lo && partner_hi == o.partner_hi && partner_lo == o.partner_lo;
    }
    // Key, then partner ascending; the newest LSN first; then the earliest input.
    bool before(const EdgeEntry& o) const {
        if (key_hi != o.key_hi) return key_hi < o.key_hi;
        if (key_lo != o.key_lo) return key_lo < o.key_lo;
        if (partner_hi != o.partner_hi) return partner_hi < o.partner_hi;
        if (partner_lo != o.partner_lo) return partner_lo < o.partner_lo;
        // With LSNs 9 and 7 for one edge, the 9 comes out first and the 7 is then seen as an older
        // version. The source index settles equal LSNs, so the outcome does not depend on the
        // heap's layout.
        if (lsn != o.lsn) return lsn > o.lsn;
        return source < o.source;
    }
};

// A binary min-heap of one entry per source. The popped source usually has a next edge, which
// replaces the top and sinks once instead of a pop and a push.
class EdgeHeap {
public:
    bool empty() const { return v_.empty(); }
    const EdgeEntry& top() const { return v_.front(); }
    void push(const EdgeEntry& e) {
        v_.push_back(e);
        for (size_t i = v_.size() - 1; i > 0;) {
            const size_t parent = (i - 1) / 2;
            if (!v_[i].before(v_[parent])) break;
            std::swap(v_[i], v_[parent]);
            i = parent;
        }
    }
    void replace_top(const EdgeEntry& e) {
        v_.front() = e;
        sink();
    }
    void pop() {
        // Like top and replace_top, this needs a non-empty heap. With one entry the front is
        // assigned to itself and the heap ends empty, with nothing to sink.
        v_.front() = v_.back();
        v_.pop_back();
        if (!v_.empty()) sink();
    }

private:
    void sink() {
        const size_t n = v_.size();
        for (size_t i = 0;;) {
            size_t least = i;
            const size_t l = 2 * i + 1, r = l + 1;
            if (l < n && v_[l].before(v_[least])) least = l;
            if (r < n && v_[r].before(v_[least])) least = r;
            if (least == i) return;
            std::swap(v_[i], v_[least]);
            i = least;
        }
    }
    std::vector<EdgeEntry> v_;
};

}  // namespace

StorageResult<std::optional<EdgeSstOutput>> merge_edge_ssts(EdgeMergeJob job) {
    std::vector<std::string> declared;
    if (job.declared)
        for (const auto& p : job.declared->properties) declared.push_back(p.name);
    std::vector<EdgeMergeCursor> cursors;
    uint64_t expected = 0;
    for (auto& bytes : job.inputs) {
        cursors.push_back(KORVEL_TRY(EdgeMergeCursor::open(std::move(bytes), declared)));
        // Adds with saturation: a sum that wraps becomes UINT64_MAX. Keys present in several
        // inputs are counted once per input, so this is an upper bound on the output's keys.
        expected = expected + cursors.back().key_count() < expected ? UINT64_MAX : expected + cursors.back().key_count();
    }
    job.inputs.clear();
    EdgeSstWriterConfig cfg;
    cfg.edge_type = job.edge_type;
    if (job.declared) {
        cfg.src_label = job.declared->src_label;
        cfg.dst_label = job.declared->dst_label;
    }
    cfg.property_names = declared;
    cfg.expected_keys = std::max<uint64_t>(expected, 1);
    cfg.bloom_bits_per_key = 10;
    cfg.inverse = job.inverse;
    EdgeSstWriter writer(std::move(cfg));
    EdgeHeap heap;
    for (size_t i = 0; i < cursors.size(); ++i)
        if (cursors[i].has_edge()) heap.push(EdgeEntry::of(cursors[i].key(), cursors[i].partner(), cursors[i].lsn(), i));
    // The last edge decided on, written or dropped. The heap order puts versions of one edge next
    // to each other, so comparing with this one entry finds the older versions.
    std::optional<EdgeEntry> last;
    uint64_t written = 0;
    uint64_t steps = 0;
    while (!heap.empty()) {
        // A cancelled pass stops here; nothing it wrote is in the manifest.
        if ((++steps & 4095u) == 0) KORVEL_TRY(query_deadline::check());
        const EdgeEntry top = heap.top();
        EdgeMergeCursor& c = cursors[top.source];
        const bool older = last && last->same_edge(top);
        auto row = KORVEL_TRY(c.next(!older));
        if (!older) {
            // Set even when the tombstone below is dropped, so the older versions it covers are
            // skipped and the edge does not come back.
            last = top;
            if (!row) return err(StorageError::invariant("edge merge winner yielded no record"));
            // At the bottom level no deeper table can hold an older version for the tombstone to
            // hide, so it is left out; elsewhere it must be written.
            if (!(row->tombstone && job.bottom)) {
                KORVEL_TRY(writer.push_row(*row));
                ++written;
            }
        }
        if (c.has_edge()) heap.replace_top(EdgeEntry::of(c.key(), c.partner(), c.lsn(), top.source));
        else heap.pop();
    }
    // Either the inputs had no edges or the surviving versions were all dropped tombstones: the
    // caller gets no table and the writer is left unfinished.
    if (written == 0) return std::optional<EdgeSstOutput>();
    return std::optional<EdgeSstOutput>(KORVEL_TRY(std::move(writer).finish()));
}

StorageResult<EdgeRewrite> rewrite_edges(const NamespaceStore& store, const Schema& schema,
                                         const std::string& edge_type, bool inverse, const LeveledPlan& plan) {
    EdgeMergeJob job;
    job.edge_type = edge_type;
    if (auto it = schema.edge_types.find(edge_type); it != schema.edge_types.end()) job.declared = it->second;
    job.inverse = inverse;
    job.bottom = plan.reaches_bottom;
    EdgeRewrite out;
    // Input order matters: it becomes the source index that settles equal LSNs in the merge.
    for (const auto* d : plan.inputs) {
        job.inputs.push_back(KORVEL_TRY(fetch_source_sst(store, *d)));
        out.replaced.push_back(d->id);
    }
    auto merged = KORVEL_TRY(merge_edge_ssts(std::move(job)));
    // The input ids are still reported as replaced, so they can be removed without a successor.
    if (!merged) return out;
    EdgeSstOutput& o = *merged;
    const uuid::Bytes id = o.object_uuid;
    const std::string word = inverse ? "edges-inv" : "edges-fwd";
    const std::string stem = simple_hex(id) + "-" + word + "-" + edge_type;
    const std::string name = stem + (o.edge_point ? ".ep.csr" : ".csr");
    const uint32_t level = plan.output_level;
    SstDescriptor d;
    d.id = id;
    d.kind = inverse ? SstKind::EdgesInv : SstKind::EdgesFwd;
    d.scope = edge_type;
    d.level = level;
    d.path = relative_sst_path(level, name);
    d.size_bytes = o.size_bytes;
    d.created_at = Timestamp::now();
    flush::fill_edge_statistics(d, o.statistics);
    // The id, statistics, filter and point index are taken out first, because into_object below
    // consumes o.
    std::optional<BloomFilter> bloom = std::move(o.bloom);
    std::optional<PagedIndexParts> point = std::move(o.edge_point);
    KORVEL_TRY(flush::upload_built_object(FlushUpload{store.paths.sst_path(level, name), std::move(o).into_object()},
                                          *store.store));
    // A point index goes up as a second object with the same stem, .epidx beside the .ep.csr
    // table.
    if (point) {
        KORVEL_TRY(flush::upload_built_object(
            FlushUpload{store.paths.sst_path(level, stem + ".epidx"), std::move(*point).into_object()}, *store.store));
    }
    d.bloom = KORVEL_TRY(rewrite_bloom(bloom, store, id, word, edge_type, level));
    out.bloom_written = d.bloom.has_value();
    out.output = std::move(d);
    return out;
}

}  // namespace korvel::compact
