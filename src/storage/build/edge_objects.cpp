#include "storage/build/edge_objects.h"

#include <algorithm>
#include <cstring>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"
#include "core/query_deadline.h"
#include "core/record_json.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/write_records.h"
#include "storage/build/flush_tasks.h"
#include "storage/build/node_objects.h"
#include "storage/sst/edges/edge_encoding.h"
#include "storage/sst/edges/edge_writer.h"
#include "storage/sst/paged_index/label_index.h"

namespace korvel::flush {

namespace {

// Edges a table's passes (and a slice of the parse) work through between two cancellation
// checks: a type of millions of edges takes a while, alone once the nodes are built.
constexpr size_t kEdgeRowsPerCheck = 4096;

// One live edge's property texts as its tables take them: tagged JSON per declared property,
// the undeclared ones as one object, and (when asked for) every property as one object. The
// buffers are reused from edge to edge.
struct EdgeTexts {
    std::vector<std::string> values;
    std::vector<uint8_t> has_value;
    std::string overflow, all;
    bool has_overflow = false;

    void reset(size_t declared) {
        values.resize(declared);
        for (auto& v : values) v.clear();
        has_value.assign(declared, 0);
        overflow.clear();
        all.clear();
        has_overflow = false;
    }
};

// The properties object of a record, read once without building a map. False (the texts are
// then made from the parsed record) when keys do not ascend, as a map would reorder or merge
// them, or on any fault, which the parse reports.
bool stream_properties(json::Reader& r, const std::vector<std::string>& declared, bool with_all, EdgeTexts& out) {
    if (!r.begin_object("a map").ok()) return false;
    std::string key, prev;
    bool first = true;
    if (with_all) out.all = "{";
    while (true) {
        auto more = r.next_key(key);
        if (!more.ok()) return false;
        if (!*more) break;
        if (!first && !(prev < key)) return false;
        auto value = Value::deserialize(r);
        if (!value.ok()) return false;
        auto member = [&](std::string& to, bool any) {
            to += any ? ',' : '{';
            json::append_string(to, key);
            to += ':';
            value->serialize(to);
        };
        auto it = std::find(declared.begin(), declared.end(), key);
        if (it != declared.end()) {
            const size_t slot = static_cast<size_t>(it - declared.begin());
            value->serialize(out.values[slot]);
            out.has_value[slot] = 1;
        } else {
            member(out.overflow, out.has_overflow);
            out.has_overflow = true;
        }
        if (with_all) {
            if (!first) out.all += ',';
            json::append_string(out.all, key);
            out.all += ':';
            value->serialize(out.all);
        }
        first = false;
        prev.swap(key);
    }
    if (out.has_overflow) out.overflow += '}';
    if (with_all) out.all += '}';
    return true;
}

// stream_properties over a whole object record; false when the record must be parsed.
bool stream_edge_texts(std::string_view record, const std::vector<std::string>& declared, bool with_all,
                       EdgeTexts& out) {
    json::Reader r(record);
    auto kind = r.peek();
    if (!kind.ok() || *kind != json::Kind::Object || !r.begin_object("struct EdgeWriteRecord").ok()) return false;
    bool seen_properties = false, seen_version = false;
    std::string key;
    while (true) {
        auto more = r.next_key(key);
        if (!more.ok()) return false;
        if (!*more) break;
        if (key == "properties") {
            if (seen_properties || !stream_properties(r, declared, with_all, out)) return false;
            seen_properties = true;
        } else if (key == "schema_version") {
            if (seen_version || !r.read_u64("u64").ok()) return false;
            seen_version = true;
        } else if (!r.skip_value().ok()) {
            return false;
        }
    }
    if (!seen_properties && with_all) out.all = "{}";
    return r.finish().ok();
}

// The texts of one live record. `with_all` asks for every property as one object; with no
// declared property that object is the overflow one, so it is asked for only with some.
StorageResult<void> edge_texts(std::string_view record, const std::vector<std::string>& declared, bool with_all,
                               EdgeTexts& out) {
    out.reset(declared.size());
    if (stream_edge_texts(record, declared, with_all, out)) return {};
    out.reset(declared.size());
    EdgeWriteRecord rec = KORVEL_TRY(EdgeWriteRecord::from_json(record));
    if (with_all) record_json::serialize_property_map(rec.properties, out.all);
    PropertyMap overflow;
    for (auto& [name, value] : rec.properties) {
        auto it = std::find(declared.begin(), declared.end(), name);
        if (it == declared.end()) {
            overflow.emplace(name, std::move(value));
            continue;
        }
        const size_t slot = static_cast<size_t>(it - declared.begin());
        value.serialize(out.values[slot]);
        out.has_value[slot] = 1;
    }
    if (!overflow.empty()) {
        record_json::serialize_property_map(overflow, out.overflow);
        out.has_overflow = true;
    }
    return {};
}

// What a table reads of one edge's texts.
struct EdgeTextViews {
    std::vector<std::optional<std::string_view>> values;
    std::optional<std::string_view> overflow, all;
};

// The texts of every edge of a type, each record parsed once for both tables. An edge's texts
// are kept as a LEB128 of 0 (none) or 1 + the length, then the bytes, for each of: the overflow
// object, the declared values in order and, with declared properties, the object of all of
// them. The edges are cut into slices parsed side by side, each below 4 GiB.
class ParsedEdges {
public:
    // None when the texts would take more than `max_bytes`.
    static StorageResult<std::optional<ParsedEdges>> parse(const std::vector<FlushedEdgeMutation>& edges,
                                                           const std::vector<std::string>& declared,
                                                           uint64_t max_bytes) {
        constexpr size_t kSlices = 4;
        ParsedEdges p;
        p.declared_ = declared.size();
        p.slice_len_ = std::max<size_t>(1, (edges.size() + kSlices - 1) / kSlices);
        const size_t slices = (edges.size() + p.slice_len_ - 1) / p.slice_len_;
        p.slices_.resize(slices);
        const uint64_t cap = std::min<uint64_t>(max_bytes / std::max<size_t>(slices, 1), UINT32_MAX);
        std::vector<std::optional<StorageError>> failures(slices);
        std::vector<uint8_t> over(slices, 0);
        std::vector<FlushTask> tasks;
        for (size_t k = 0; k < slices; ++k) {
            tasks.push_back([&, k]() -> StorageResult<void> {
                Slice& s = p.slices_[k];
                const size_t from = k * p.slice_len_, to = std::min(edges.size(), from + p.slice_len_);
                s.at.reserve(to - from);
                EdgeTexts texts;
                auto put = [&](bool present, std::string_view bytes) {
                    edges::append_varint(s.bytes, present ? bytes.size() + 1 : 0);
                    if (present) s.bytes.append(bytes);
                };
                for (size_t i = from; i < to; ++i) {
                    if ((i - from) % kEdgeRowsPerCheck == kEdgeRowsPerCheck - 1) {
                        if (auto in_time = query_deadline::check(); !in_time) {
                            failures[k] = std::move(in_time).error();
                            return {};
                        }
                    }
                    s.at.push_back(static_cast<uint32_t>(s.bytes.size()));
                    if (!edges[i].record) continue;
                    auto parsed = edge_texts(*edges[i].record, declared, !declared.empty(), texts);
                    if (!parsed) {
                        failures[k] = std::move(parsed).error();
                        return {};
                    }
                    // Lengths and places fit 32 bits: a slice past its share leaves the texts to
                    // the tables' own parse.
                    uint64_t len = 10 * (declared.size() + 2) + texts.overflow.size() + texts.all.size();
                    for (const auto& v : texts.values) len += v.size();
                    if (len > cap || s.bytes.size() > cap - len) {
                        over[k] = 1;
                        return {};
                    }
                    put(texts.has_overflow, texts.overflow);
                    for (size_t j = 0; j < declared.size(); ++j) put(texts.has_value[j], texts.values[j]);
                    if (!declared.empty()) put(true, texts.all);
                }
                return {};
            });
        }
        KORVEL_TRY(run_tasks(tasks, tasks.size()));
        // The error of the first bad record in table order, as one parse in order would give;
        // past a slice that stopped over its share, the tables parse for themselves.
        for (size_t k = 0; k < slices; ++k) {
            if (failures[k]) return err(std::move(*failures[k]));
            if (over[k]) return std::optional<ParsedEdges>();
        }
        return std::optional<ParsedEdges>(std::move(p));
    }

    // The texts of live edge i (`with_all`: with every property as one object).
    void texts(size_t i, bool with_all, EdgeTextViews& out) const {
        const Slice& s = slices_[i / slice_len_];
        const char* at = s.bytes.data() + s.at[i % slice_len_];
        auto next = [&]() -> std::optional<std::string_view> {
            // Written above, so well formed.
            uint64_t len = 0;
            for (unsigned shift = 0;; shift += 7) {
                const uint8_t b = static_cast<uint8_t>(*at++);
                len |= uint64_t{b & 0x7Fu} << shift;
                if (b < 0x80) break;
            }
            if (len == 0) return std::nullopt;
            std::string_view v(at, len - 1);
            at += len - 1;
            return v;
        };
        out.overflow = next();
        out.values.resize(declared_);
        for (size_t j = 0; j < declared_; ++j) out.values[j] = next();
        out.all = std::nullopt;
        if (with_all) out.all = declared_ != 0 ? next() : out.overflow ? out.overflow : std::string_view("{}");
    }

    // Brings edge i's place in its slice near (a row or two before its texts are asked for),
    // then its texts (when the place is near): the inverse table reads the edges out of order.
    void prefetch_place(size_t i) const {
        const Slice& s = slices_[i / slice_len_];
        __builtin_prefetch(s.at.data() + i % slice_len_);
    }
    void prefetch_texts(size_t i) const {
        const Slice& s = slices_[i / slice_len_];
        __builtin_prefetch(s.bytes.data() + s.at[i % slice_len_]);
    }

private:
    struct Slice {
        std::string bytes;
        std::vector<uint32_t> at;  // where each edge's texts start
    };
    size_t declared_ = 0;
    size_t slice_len_ = 1;
    std::vector<Slice> slices_;
};

// One table's view of the edges' texts: from the parse both tables share, else parsed here.
class EdgeTextSource {
public:
    EdgeTextSource(const std::vector<FlushedEdgeMutation>& edges, const std::vector<std::string>& declared,
                   const ParsedEdges* parsed)
        : edges_(edges), declared_(declared), parsed_(parsed) {}

    // Edge i's texts, valid until the next call; `i` must be a live edge.
    StorageResult<const EdgeTextViews*> texts(size_t i, bool with_all) {
        if (parsed_) {
            parsed_->texts(i, with_all, views_);
            return &views_;
        }
        KORVEL_TRY(edge_texts(*edges_[i].record, declared_, with_all && !declared_.empty(), own_));
        views_.values.resize(declared_.size());
        for (size_t j = 0; j < declared_.size(); ++j)
            views_.values[j] = own_.has_value[j] ? std::optional<std::string_view>(own_.values[j]) : std::nullopt;
        views_.overflow = own_.has_overflow ? std::optional<std::string_view>(own_.overflow) : std::nullopt;
        views_.all = std::nullopt;
        if (with_all) views_.all = declared_.empty() ? views_.overflow.value_or("{}") : std::string_view(own_.all);
        return &views_;
    }

private:
    const std::vector<FlushedEdgeMutation>& edges_;
    const std::vector<std::string>& declared_;
    const ParsedEdges* parsed_;
    EdgeTexts own_;
    EdgeTextViews views_;
};

}  // namespace

// The inverse table's order: positions in memtable order sorted by (target, source,
// position), on the targets' bytes read as two big-endian words kept beside the position,
// which spares a walk through the edges for nearly every comparison. Millions of edges take a
// while to sort: blocks are sorted, then merged pairwise, with a check between pieces. The
// order is total (positions differ), so the result is the one a single sort gives.
StorageResult<std::vector<uint32_t>> inverse_order(const std::vector<FlushedEdgeMutation>& edges, size_t sort_block,
                                                   size_t merge_piece) {
    struct TargetKey {
        uint64_t hi, lo;
        uint32_t at;
    };
    auto word = [](const NodeId& id, size_t from) {
        uint64_t v;
        std::memcpy(&v, id.bytes.data() + from, 8);
        return __builtin_bswap64(v);
    };
    const auto before = [&](const TargetKey& x, const TargetKey& y) {
        if (x.hi != y.hi) return x.hi < y.hi;
        if (x.lo != y.lo) return x.lo < y.lo;
        const NodeId& a = edges[x.at].src;
        const NodeId& b = edges[y.at].src;
        return a != b ? a < b : x.at < y.at;
    };
    const size_t kSortBlock = std::max<size_t>(sort_block, 1), kMergePiece = std::max<size_t>(merge_piece, 1);
    const size_t n = edges.size();
    std::vector<TargetKey> keys(n);
    for (size_t i = 0; i < n; ++i) {
        if (i % kEdgeRowsPerCheck == kEdgeRowsPerCheck - 1) KORVEL_TRY(query_deadline::check());
        keys[i] = TargetKey{word(edges[i].dst, 0), word(edges[i].dst, 8), static_cast<uint32_t>(i)};
    }
    for (size_t from = 0; from < n; from += kSortBlock) {
        if (from != 0) KORVEL_TRY(query_deadline::check());
        std::sort(keys.begin() + from, keys.begin() + std::min(n, from + kSortBlock), before);
    }
    // Each pass merges neighbouring runs into `other`, a piece of output at a time: the
    // piece's end in each run is found by a split of the merged rank (merge path).
    std::vector<TargetKey> other(n > kSortBlock ? n : 0);
    for (size_t run = kSortBlock; run < n; run *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * run) {
            const size_t mid = std::min(n, lo + run), hi = std::min(n, lo + 2 * run);
            const TargetKey* a = keys.data() + lo;
            const TargetKey* b = keys.data() + mid;
            const size_t na = mid - lo, nb = hi - mid;
            size_t ia = 0, ib = 0;
            for (size_t out = 0; out < na + nb;) {
                KORVEL_TRY(query_deadline::check());
                const size_t end = std::min(na + nb, out + kMergePiece);
                // The split of the first `end` merged keys: ka from the first run, end - ka from
                // the second, every taken key before every key left (ties go to the first run).
                size_t low = end > nb ? end - nb : 0, high = std::min(end, na);
                while (low < high) {
                    const size_t ka = low + (high - low) / 2;
                    if (before(b[end - ka - 1], a[ka])) {
                        high = ka;
                    } else {
                        low = ka + 1;
                    }
                }
                const size_t ka = low, kb = end - ka;
                std::merge(a + ia, a + ka, b + ib, b + kb, other.data() + lo + out, before);
                ia = ka;
                ib = kb;
                out = end;
            }
        }
        keys.swap(other);
    }
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) {
        if (i % kEdgeRowsPerCheck == kEdgeRowsPerCheck - 1) KORVEL_TRY(query_deadline::check());
        order[i] = keys[i].at;
    }
    return order;
}

namespace {

// One table of the type, its rows made one at a time in table order: the forward table in
// memtable order, the inverse one in `inverse`'s order.
StorageResult<EdgeSstOutput> write_edge_sst(const std::string& edge_type, const EdgeTypeDef* declared,
                                            const std::vector<std::string>& names,
                                            const std::vector<FlushedEdgeMutation>& edges,
                                            const std::vector<uint32_t>* inverse, const ParsedEdges* parsed) {
    // The inverse table reads the edges out of memtable order: the edges (and their texts) a
    // few rows ahead are fetched while a row is pushed.
    constexpr size_t kEdgeAhead = 16, kPlaceAhead = 12, kTextsAhead = 6;
    auto fetch_ahead = [&](size_t i, bool texts) {
        if (!inverse) return;
        const std::vector<uint32_t>& order = *inverse;
        if (i + kEdgeAhead < order.size()) {
            // An edge may straddle two cache lines.
            const char* e = reinterpret_cast<const char*>(&edges[order[i + kEdgeAhead]]);
            __builtin_prefetch(e);
            __builtin_prefetch(e + sizeof(FlushedEdgeMutation) - 1);
        }
        if (!texts || !parsed) return;
        if (i + kPlaceAhead < order.size()) parsed->prefetch_place(order[i + kPlaceAhead]);
        if (i + kTextsAhead < order.size()) parsed->prefetch_texts(order[i + kTextsAhead]);
    };
    auto edge_at = [&](size_t i) -> size_t { return inverse ? (*inverse)[i] : i; };
    EdgeSstWriterConfig cfg;
    // Counted first, the layout lets the writer put each section straight where it belongs.
    EdgeLayoutCounter counter(cfg.split_max_degree);
    for (size_t i = 0; i < edges.size(); ++i) {
        if (i % kEdgeRowsPerCheck == kEdgeRowsPerCheck - 1) KORVEL_TRY(query_deadline::check());
        fetch_ahead(i, false);
        const FlushedEdgeMutation& e = edges[edge_at(i)];
        KORVEL_TRY(counter.add(inverse ? e.dst : e.src, inverse ? e.src : e.dst, e.record == nullptr));
    }
    cfg.edge_type = edge_type;
    if (declared) {
        cfg.src_label = declared->src_label;
        cfg.dst_label = declared->dst_label;
        cfg.property_names = names;
    }
    cfg.layout = counter.finish();
    cfg.expected_keys = std::max<uint64_t>(cfg.layout->key_count, 1);
    cfg.inverse = inverse != nullptr;
    EdgeSstWriter writer(std::move(cfg));
    EdgeTextSource source(edges, names, parsed);
    const std::vector<std::optional<std::string_view>> no_values(names.size());
    for (size_t i = 0; i < edges.size(); ++i) {
        if (i % kEdgeRowsPerCheck == kEdgeRowsPerCheck - 1) KORVEL_TRY(query_deadline::check());
        fetch_ahead(i, true);
        const size_t at = edge_at(i);
        const FlushedEdgeMutation& e = edges[at];
        EdgeRowRef row;
        row.key = inverse ? e.dst : e.src;
        row.partner = inverse ? e.src : e.dst;
        row.lsn = e.lsn;
        row.tombstone = e.record == nullptr;
        row.values = no_values;
        if (!row.tombstone) {
            const EdgeTextViews* t = KORVEL_TRY(source.texts(at, inverse == nullptr));
            row.values = t->values;
            row.overflow = t->overflow;
            row.all_properties = t->all;
        }
        KORVEL_TRY(writer.push_row(row));
    }
    return std::move(writer).finish();
}

StorageResult<BuiltFlushObject> edge_object_keys(const NamespacePaths& paths, const std::string& edge_type,
                                                 bool inverse, EdgeSstOutput out) {
    const uuid::Bytes id = out.object_uuid;
    const std::string direction = inverse ? "edges-inv" : "edges-fwd";
    const std::string stem = uuid::to_string(id) + "-" + direction + "-" + edge_type;
    BuiltFlushObject b;
    if (out.edge_point) {
        std::string name = stem + ".epidx";
        b.side_objects.push_back(FlushUpload{paths.sst_path(0, name), std::move(*out.edge_point).into_object()});
    }
    const std::string name = stem + (out.edge_point ? ".ep.csr" : ".csr");
    SstDescriptor& d = b.descriptor;
    d.id = id;
    d.kind = inverse ? SstKind::EdgesInv : SstKind::EdgesFwd;
    d.scope = edge_type;
    d.level = 0;
    d.path = sst_level_path(0, name);
    d.size_bytes = out.size_bytes;
    d.created_at = Timestamp::now();
    fill_edge_statistics(d, out.statistics);
    auto bloom = KORVEL_TRY(write_bloom_sidecar(paths, id, direction, edge_type, out.bloom));
    if (bloom) {
        d.bloom = std::move(bloom->descriptor);
        b.inline_object = std::move(bloom->object);
    }
    b.object = FlushUpload{paths.sst_path(0, name), std::move(out).into_object()};
    return b;
}

}  // namespace

void fill_edge_statistics(SstDescriptor& d, const EdgeSstStatistics& st) {
    d.row_count = st.edge_count;
    d.min_key = NodeId{st.min_key};
    d.max_key = NodeId{st.max_key};
    d.min_lsn = st.min_lsn;
    d.max_lsn = st.max_lsn;
    d.schema_version_min = st.schema_version_min;
    d.schema_version_max = st.schema_version_max;
    EdgesStats es;
    es.key_count = st.key_count;
    es.tombstone_count = st.tombstone_count;
    std::copy(std::begin(st.degree_histogram), std::end(st.degree_histogram), es.degree_histogram.counts.begin());
    es.degree_histogram.max_degree = st.max_degree;
    es.degree_histogram.sum_degree = st.total_degree;
    d.kind_specific.value = es;
}

StorageResult<std::vector<BuiltFlushObject>> build_edge_ssts(const NamespacePaths& paths, const std::string& edge_type,
                                                             const EdgeTypeDef* declared,
                                                             const std::vector<FlushedEdgeMutation>& edges,
                                                             uint64_t parse_once_max_bytes) {
    if (edges.size() > UINT32_MAX) return err(StorageError::invariant("more than 2^32 edges of one type in a flush"));
    std::vector<std::string> names;
    if (declared)
        for (const auto& p : declared->properties) names.push_back(p.name);
    // The memtable lists the edges by (source, target): the forward table's order. The inverse
    // table's order is sorted meanwhile, while the records are parsed once for both tables.
    std::vector<uint32_t> by_target;
    std::optional<ParsedEdges> parsed;
    {
        std::vector<FlushTask> prepare;
        prepare.push_back([&]() -> StorageResult<void> {
            by_target = KORVEL_TRY(inverse_order(edges));
            return {};
        });
        prepare.push_back([&]() -> StorageResult<void> {
            parsed = KORVEL_TRY(ParsedEdges::parse(edges, names, parse_once_max_bytes));
            return {};
        });
        KORVEL_TRY(run_tasks(prepare, prepare.size()));
    }
    const ParsedEdges* shared = parsed ? &*parsed : nullptr;
    std::optional<EdgeSstOutput> fwd, inv;
    std::vector<FlushTask> both;
    both.push_back([&]() -> StorageResult<void> {
        fwd = KORVEL_TRY(write_edge_sst(edge_type, declared, names, edges, nullptr, shared));
        return {};
    });
    both.push_back([&]() -> StorageResult<void> {
        inv = KORVEL_TRY(write_edge_sst(edge_type, declared, names, edges, &by_target, shared));
        return {};
    });
    KORVEL_TRY(run_tasks(both, both.size()));
    std::vector<BuiltFlushObject> out;
    out.push_back(KORVEL_TRY(edge_object_keys(paths, edge_type, false, std::move(*fwd))));
    out.push_back(KORVEL_TRY(edge_object_keys(paths, edge_type, true, std::move(*inv))));
    return out;
}

}  // namespace korvel::flush
