#include "storage/compact/edge_merge.h"

#include <cstring>
#include <queue>

#include "core/timestamp.h"
#include "storage/build/edge_objects.h"
#include "storage/compact/bloom_rewrite.h"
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

// Walks one input's edges in key order, partners in block order, with their property texts.
class EdgeMergeCursor {
public:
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
        if (c.tombstones_ && c.tombstones_->size() < f.edge_count / 8 + (f.edge_count % 8 ? 1 : 0))
            return err(corrupt("per_edge_tombstones section is " + u(c.tombstones_->size()) + " bytes for " +
                               u(f.edge_count) + " edges"));
        c.overflow_ = KORVEL_TRY(EdgePropertyPages::decode_stream(*c.reader_, "__overflow_json"));
        for (const auto& name : declared)
            c.values_.push_back(KORVEL_TRY(EdgePropertyPages::decode_stream(*c.reader_, name)));
        KORVEL_TRY(c.load_key());
        return c;
    }

    bool has_edge() const { return partner_ < partners_list_.size(); }
    const NodeId& key() const { return key_; }
    const NodeId& partner() const { return partners_list_[partner_]; }
    uint64_t lsn() const { return le::load_n(lsns_.data() + ordinal_ * 8, 8); }
    uint64_t key_count() const { return reader_->footer().key_count; }

    // The current edge as a writer row (when `take`), then the next edge.
    StorageResult<std::optional<EdgeWriteRow>> next(bool take) {
        if (!has_edge()) return err(StorageError::invariant("edge merge cursor popped past its end"));
        std::optional<EdgeWriteRow> row;
        if (take) {
            EdgeWriteRow r;
            r.key = key_;
            r.partner = partner();
            r.lsn = lsn();
            r.tombstone = tombstones_ && ((static_cast<uint8_t>((*tombstones_)[ordinal_ / 8]) >> (ordinal_ % 8)) & 1);
            if (overflow_) r.overflow = (*overflow_)[ordinal_];
            for (const auto& v : values_) r.values.push_back(v ? (*v)[ordinal_] : std::nullopt);
            row = std::move(r);
        }
        ++partner_;
        ++ordinal_;
        if (partner_ == partners_list_.size()) {
            ++key_index_;
            KORVEL_TRY(load_key());
        }
        return row;
    }

private:
    StorageResult<void> load_key() {
        partners_list_.clear();
        partner_ = 0;
        const EdgeSstFooter& f = reader_->footer();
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
        if (block.partners.size() > f.edge_count - ordinal_)
            return err(corrupt("partner blocks list more edges than edge_count " + u(f.edge_count)));
        partners_list_ = std::move(block.partners);
        return {};
    }

    std::shared_ptr<const EdgeSstReader> reader_;
    std::string_view key_ids_, offsets_, partners_, lsns_;
    std::optional<std::string_view> tombstones_;
    std::optional<PropertyRows> overflow_;
    std::vector<std::optional<PropertyRows>> values_;
    uint64_t key_index_ = 0;
    NodeId key_;
    std::vector<NodeId> partners_list_;
    size_t partner_ = 0;
    uint64_t ordinal_ = 0;
};

// Key, then partner ascending; the newest LSN first; then the earliest input.
struct EdgeEntry {
    NodeId key;
    NodeId partner;
    uint64_t lsn = 0;
    size_t source = 0;
    bool operator>(const EdgeEntry& o) const {
        if (key.bytes != o.key.bytes) return key.bytes > o.key.bytes;
        if (partner.bytes != o.partner.bytes) return partner.bytes > o.partner.bytes;
        if (lsn != o.lsn) return lsn < o.lsn;
        return source > o.source;
    }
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
    std::priority_queue<EdgeEntry, std::vector<EdgeEntry>, std::greater<EdgeEntry>> heap;
    for (size_t i = 0; i < cursors.size(); ++i)
        if (cursors[i].has_edge()) heap.push({cursors[i].key(), cursors[i].partner(), cursors[i].lsn(), i});
    std::optional<std::pair<NodeId, NodeId>> last;
    uint64_t written = 0;
    while (!heap.empty()) {
        const EdgeEntry top = heap.top();
        heap.pop();
        EdgeMergeCursor& c = cursors[top.source];
        const bool older = last && last->first == top.key && last->second == top.partner;
        auto row = KORVEL_TRY(c.next(!older));
        if (!older) {
            last.emplace(top.key, top.partner);
            if (!row) return err(StorageError::invariant("edge merge winner yielded no record"));
            if (!(row->tombstone && job.bottom)) {
                KORVEL_TRY(writer.push_key(std::move(*row)));
                ++written;
            }
        }
        if (c.has_edge()) heap.push({c.key(), c.partner(), c.lsn(), top.source});
    }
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
    for (const auto* d : plan.inputs) {
        job.inputs.push_back(KORVEL_TRY(fetch_source_sst(store, *d)));
        out.replaced.push_back(d->id);
    }
    auto merged = KORVEL_TRY(merge_edge_ssts(std::move(job)));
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
    std::optional<BloomFilter> bloom = std::move(o.bloom);
    std::optional<PagedIndexParts> point = std::move(o.edge_point);
    KORVEL_TRY(flush::upload_built_object(FlushUpload{store.paths.sst_path(level, name), std::move(o).into_object()},
                                          *store.store));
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
