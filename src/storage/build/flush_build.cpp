#include "storage/build/flush_build.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/query_deadline.h"
#include "core/runtime/beside_work.h"
#include "core/runtime/side_work.h"
#include "core/timestamp.h"
#include "core/uuid.h"
#include "core/write_records.h"
#include "storage/build/edge_objects.h"
#include "storage/build/flush_settings.h"
#include "storage/build/flush_tasks.h"
#include "storage/build/flush_trace.h"
#include "storage/build/node_objects.h"
#include "storage/build/property_sidecars.h"
#include "storage/sst/edges/edge_row_limits.h"
#include "storage/sst/node_props/row_limits.h"
#include "storage/sst/paged_index/external_sorter.h"
#include "storage/sst/nodes/node_sst_writer.h"
#include "storage/sst/paged_index/label_index.h"

namespace korvel::flush {

namespace {

constexpr uint64_t kBatchRows = 16384;

// Node records encoded or parsed at once, and the threads that share them. Parsed records are
// large (maps of values), so their rounds are smaller: two are held, one in use, one parsing.
constexpr size_t kEncodeRoundRows = 32768;
constexpr size_t kParseRoundRows = 8192;
constexpr size_t kEncoders = 4;
// The exact records of a round are cut into more slices than threads, taken in turn: on a busy
// machine a thread held back then delays the round by a small slice, not by a quarter of it.
constexpr size_t kEncodeSlices = 8 * kEncoders;

// One node row's parsed properties, on its way to the property pages.
struct ParsedRow {
    NodeId id;
    uint64_t ordinal = 0;
    PropertyMap properties;
};

// Batches of parsed rows from the thread that parses to the one that writes the pages; a few
// batches at most are held. The pages build each batch's properties side by side, so a batch
// is large enough that handing them out costs little beside the work. Either side can stop the
// other.
class ParsedRowFeed {
public:
    static constexpr size_t kBatchRows = 8192;
    static constexpr size_t kBatchesHeld = 2;

    // False when the consumer gave up (the batch is dropped).
    bool push(std::vector<ParsedRow> batch) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return queue_.size() < kBatchesHeld || aborted_; });
        if (aborted_) return false;
        queue_.push_back(std::move(batch));
        cv_.notify_all();
        return true;
    }
    // The next batch; none once the feed is closed and drained, or after a producer failure.
    std::optional<std::vector<ParsedRow>> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty() || failed_) return std::nullopt;
        auto batch = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
        return batch;
    }
    void close() { set([&] { closed_ = true; }); }
    void fail() { set([&] { failed_ = closed_ = true; }); }
    void abort() { set([&] { aborted_ = true; }); }
    bool producer_failed() {
        std::lock_guard lock(mu_);
        return failed_;
    }
    bool aborted() {
        std::lock_guard lock(mu_);
        return aborted_;
    }

private:
    template <class F>
    void set(F&& f) {
        std::lock_guard lock(mu_);
        f();
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<ParsedRow>> queue_;
    bool closed_ = false, failed_ = false, aborted_ = false;
};

// Rows of a batch of parsed rows the property pages take between two cancellation checks:
// enough that the pages still check and build a slice's names side by side.
constexpr size_t kPagesSliceRows = ParsedRowFeed::kBatchRows / 2;

// Tables built at once by one flush; each build keeps within its own memory settings.
constexpr size_t kTablesAtOnce = 3;

}  // namespace

namespace {

// Rows a slice (or the locator's push) works through between two cancellation checks; a slice
// checks as it starts too.
constexpr size_t kSliceRowsPerCheck = 1024;

// Runs each(i) for every i in [start, end), cut into at most `slices_wanted` contiguous slices that
// at most kEncoders threads of their own take in turn (the shared pool is busy with the pages and
// the node table's batches, and a round that waits for its workers stalls its whole part). A
// slice stops at its first failing row; the error of the lowest failing row is the one returned,
// as a serial run would.
template <class Each>
StorageResult<void> rows_in_slices(size_t start, size_t end, Each&& each, size_t slices_wanted = kEncoders) {
    if (start >= end) return {};
    const size_t slice = (end - start + slices_wanted - 1) / slices_wanted;
    const size_t slices = (end - start + slice - 1) / slice;
    std::vector<std::optional<StorageError>> failures(slices);
    std::vector<FlushTask> tasks;
    for (size_t k = 0; k < slices; ++k) {
        tasks.push_back([&, k]() -> StorageResult<void> {
            const size_t from = start + k * slice;
            const size_t to = std::min(end, from + slice);
            for (size_t i = from; i < to; ++i) {
                // A round of rows takes a while; the caller's cancellation reaches it here.
                auto r = (i - from) % kSliceRowsPerCheck == 0 ? query_deadline::check() : StorageResult<void>();
                if (r) r = each(i);
                if (!r) {
                    failures[k] = std::move(r).error();
                    break;
                }
            }
            return {};
        });
    }
    KORVEL_TRY(run_tasks(tasks, kEncoders));  // a throw becomes its error
    for (auto& f : failures)
        if (f) return err(std::move(*f));
    return {};
}

// Parses the records of nodes[start, end) into `out` (none for a tombstone); the error of the
// first bad row in table order is the one returned.
StorageResult<void> parse_round(const std::vector<FlushedNodeMutation>& nodes, size_t start, size_t end,
                                std::vector<std::optional<NodeWriteRecord>>& out) {
    return rows_in_slices(start, end, [&](size_t i) -> StorageResult<void> {
        out[i - start].reset();
        if (nodes[i].record) out[i - start] = KORVEL_TRY(NodeWriteRecord::from_json(*nodes[i].record));
        return {};
    });
}

// A limit the property pages refused was broken by a committed write, which no later flush can
// write either: the error names the first such node, its property and the way out. Found again
// here, on the failure path only, so the rows pay nothing for it. Other failures pass unchanged.
StorageError name_refused_node(StorageError e, const std::vector<FlushedNodeMutation>& nodes,
                               const NodePropertyLimits& limits, const std::vector<PropertyDef>& indexed) {
    const auto* broken = e.get_if<storage_error::Invariant>();
    const bool key_refused = broken && broken->message == kSecondaryKeyTooLong;
    if (!e.is<storage_error::Precondition>() && !key_refused) return e;
    using property_pages::BreachSeen;
    for (const auto& n : nodes) {
        if (!n.record) continue;
        auto record = NodeWriteRecord::from_json(*n.record);
        if (!record) continue;
        auto breach = property_pages::check_node_properties(record->properties, limits);
        if (breach && *breach)
            return property_pages::property_limit_error(n.node_id, (*breach)->property, (*breach)->breach,
                                                        BreachSeen::AtFlush);
        for (const auto& p : indexed) {
            auto v = record->properties.find(p.name);
            const auto* text = v == record->properties.end() ? nullptr : v->second.get_if<std::string>();
            if (auto refused = text ? secondary_key_refusal(*text) : std::nullopt)
                return property_pages::property_limit_error(n.node_id, p.name, {*refused}, BreachSeen::AtFlush);
        }
    }
    return e;
}

// The same for an edge the edge tables refused.
StorageError name_refused_edge(StorageError e, const std::string& edge_type,
                               const std::vector<FlushedEdgeMutation>& rows) {
    if (!e.is<storage_error::Invariant>()) return e;
    const auto limits = edges::EdgePointLimits::from_env();
    for (const auto& edge : rows) {
        if (!edge.record) continue;
        auto record = EdgeWriteRecord::from_json(*edge.record);
        if (!record) continue;
        if (auto refused = edges::edge_limit_refusal(limits, edge_type, edge.src, edge.dst, record->properties,
                                                     edge.record->size(), edges::EdgeBreachSeen::AtFlush))
            return StorageError::precondition(std::move(*refused));
    }
    return e;
}

}  // namespace

StorageResult<BuiltFlushObject> build_nodes_sst(const FlushBuildInputs& in) {
    const auto& nodes = in.nodes;
    const uuid::Bytes id = uuid::new_v7();
    const std::string file_name = uuid::to_string(id) + "-nodes.parquet";

    // The table and its side objects are independent builds over the same read-only rows, each
    // within its own memory settings, so they run side by side; the results are put together in
    // a fixed order afterwards.
    std::optional<FinishedNodeSst> sst;
    std::vector<WrittenUniqueSidecar> uniques;
    std::vector<WrittenEqualitySidecar> equalities;
    std::optional<LabelIndexBuild> label_index;
    std::vector<PerLabelPropertyStat> stats;
    std::optional<NamedNodeLocator> named_locator;
    std::optional<NodePropertyPagesBuilt> built_pages;
    std::vector<FlushTask> parts;
    const FlushTrace trace(trace_enabled(), "Nodes table of " + std::to_string(nodes.size()) + " rows");

    parts.push_back([&]() -> StorageResult<void> {
        auto part = trace.span("table: whole part");
        NodeSstWriterOptions opts;
        opts.compression = NodeSstWriterOptions::Codec::Zstd;
        opts.compression_level = 6;
        opts.max_row_group_rows = node_sst_row_group_rows();
        opts.data_page_size_limit = 1 << 20;
        opts.write_batch_size = 8192;
        opts.bloom_expected_keys = nodes.size();
        opts.bloom_bits_per_key = 10;
        auto writer = KORVEL_TRY(NodeSstWriter::create(LabelDef{}, opts, kBatchRows));
        {
            auto rows = trace.span("table: push rows");
            size_t pushed = 0;
            for (const auto& n : nodes) {
                if ((++pushed & 4095u) == 0) KORVEL_TRY(query_deadline::check());
                KORVEL_TRY(writer->push_row(NodeSstRow{n.node_id, n.lsn, n.record}));
            }
        }
        KORVEL_TRY(query_deadline::check());
        auto finishing = trace.span("table: finish");
        sst = KORVEL_TRY(writer->finish());
        return {};
    });

    // Property side-cars (unique, then equality), label index, statistics and property pages
    // all need the parsed records: one parse per record feeds all five. The pages are written
    // by a thread of their own, fed batches of parsed rows (inline when no thread can start).
    const NodePropertyLimits limits = KORVEL_TRY(NodePropertyLimits::from_env());
    auto props_part = [&]() -> StorageResult<void> {
        auto part = trace.span("props: whole part");
        const std::vector<PropertyDef> declared = sidecar_properties(in.schema);
        auto unique = KORVEL_TRY(SidecarCollector::create(SidecarCollector::Family::Unique, declared));
        auto equality = KORVEL_TRY(SidecarCollector::create(SidecarCollector::Family::Equality, declared));
        paged_index::LabelIndexWriter labels(KORVEL_TRY(sidecar_sort_memory_bytes()));
        PropertyStatsCollector collected;
        auto pages = KORVEL_TRY(NodePropertyPagesWriter::create(limits, id));

        ParsedRowFeed feed;
        std::optional<StorageError> pages_failure;
        // Beside this producer, which waits on the pages when the feed is full (BesideWork); with
        // no thread at all, the pages are written here. That thread sees the flush's cancellation.
        const query_deadline::Limits cancel_limits = query_deadline::installed();
        auto write_pages = [&] {
            const query_deadline::Scope scope(cancel_limits);
            std::vector<FlushTask> write{[&]() -> StorageResult<void> {
                std::vector<NodePropertyRowRef> refs;
                while (true) {
                    std::optional<std::vector<ParsedRow>> batch;
                    {
                        auto waiting = trace.span("pages: wait for rows");
                        batch = feed.pop();
                    }
                    if (!batch) break;
                    // A batch is a while of work, and the producer may be waiting on this thread:
                    // it is pushed in slices with a check before each. The pages take a row the
                    // same in any slice, so the object does not depend on where they are cut.
                    auto pushing = trace.span("pages: push rows");
                    for (size_t from = 0; from < batch->size(); from += kPagesSliceRows) {
                        KORVEL_TRY(query_deadline::check());
                        refs.clear();
                        const size_t to = std::min(batch->size(), from + kPagesSliceRows);
                        for (size_t i = from; i < to; ++i)
                            refs.push_back(NodePropertyRowRef{(*batch)[i].id, (*batch)[i].ordinal, &(*batch)[i].properties});
                        KORVEL_TRY(pages.push_rows(refs));  // the slice's names are built side by side
                    }
                }
                if (feed.producer_failed()) return {};  // its error is the one reported
                KORVEL_TRY(query_deadline::check());
                auto finishing = trace.span("pages: finish");
                built_pages = KORVEL_TRY(std::move(pages).finish());
                return {};
            }};
            auto r = run_tasks(write, 1);  // on this thread; turns a throw into an error
            if (!r) {
                pages_failure = std::move(r).error();
                feed.abort();
            }
        };
        std::optional<BesideWork> pager;
        try {
            pager.emplace(write_pages);
        } catch (const std::system_error&) {
            // No thread at all: the pages are pushed below, on this one.
        }
        const bool threaded = pager.has_value();

        auto produced = [&]() -> StorageResult<void> {
            auto feeding = trace.span("props: feed side-cars and pages");
            std::vector<ParsedRow> batch;
            const size_t round_rows = std::min<size_t>(nodes.size(), kParseRoundRows);
            std::vector<std::optional<NodeWriteRecord>> parsed(round_rows), ahead(round_rows);
            // The next round is parsed while this one is used; a round's error is taken only when
            // its turn comes, so the first bad row in table order is still the one reported.
            std::optional<StorageResult<void>> ahead_result;
            BackgroundWork parse_ahead;  // declared last: joined before the buffers it writes go
            auto start_round = [&](size_t from) {
                const size_t to = std::min<size_t>(nodes.size(), from + kParseRoundRows);
                parse_ahead.run("parsing node records", [&, from, to] {
                    auto round = trace.span("props: parse round");
                    const query_deadline::Scope scope(cancel_limits);  // the parse sees the cancel
                    try {
                        ahead_result = parse_round(nodes, from, to, ahead);
                    } catch (...) {
                        ahead_result = err(StorageError::invariant("parsing node records failed: out of memory"));
                    }
                });
            };
            if (!nodes.empty()) start_round(0);
            for (uint64_t ordinal = 0; ordinal < nodes.size(); ++ordinal) {
                if (ordinal % kParseRoundRows == 0) {
                    KORVEL_TRY(query_deadline::check());
                    auto waiting = trace.span("props: wait for parse");
                    parse_ahead.wait();
                    KORVEL_TRY(std::move(*ahead_result));
                    std::swap(parsed, ahead);
                    if (ordinal + kParseRoundRows < nodes.size()) start_round(ordinal + kParseRoundRows);
                }
                const auto& n = nodes[ordinal];
                PropertyMap props;
                if (auto& parsed_row = parsed[ordinal % kParseRoundRows]) {
                    NodeWriteRecord& r = *parsed_row;
                    KORVEL_TRY(unique.push_node(n.node_id, r.properties));
                    KORVEL_TRY(equality.push_node(n.node_id, r.properties));
                    for (uint32_t label : r.labels) KORVEL_TRY(labels.push(label, n.node_id));
                    collected.add(r);
                    props = std::move(r.properties);
                }
                if (!threaded) {
                    KORVEL_TRY(pages.push_row(n.node_id, ordinal, props));
                    continue;
                }
                batch.push_back(ParsedRow{n.node_id, ordinal, std::move(props)});
                if (batch.size() == ParsedRowFeed::kBatchRows) {
                    auto waiting = trace.span("props: wait for pages");
                    if (!feed.push(std::move(batch))) return {};  // the pages failed
                    batch.clear();
                }
            }
            if (threaded && !batch.empty()) feed.push(std::move(batch));
            return {};
        }();
        if (!produced) feed.fail();
        feed.close();
        auto sidecars = [&]() -> StorageResult<void> {
            auto writing = trace.span("props: write side-cars");
            KORVEL_TRY(produced);
            if (feed.aborted()) return {};  // the pages failed: nothing is published
            KORVEL_TRY(query_deadline::check());
            {
                auto span = trace.span("props: write property side-cars");
                uniques = KORVEL_TRY(write_unique_sidecars(std::move(unique), in.paths, 0, id, ""));
                equalities = KORVEL_TRY(write_equality_sidecars(std::move(equality), in.paths, 0, id, ""));
            }
            KORVEL_TRY(query_deadline::check());
            {
                auto span = trace.span("props: write label index");
                label_index = KORVEL_TRY(std::move(labels).finish(in.paths, 0, id));
            }
            auto span = trace.span("props: finish statistics");
            stats = std::move(collected).finish(in.label_dictionary, in.schema);
            return {};
        }();
        {
            auto waiting = trace.span("props: wait for pages to end");
            if (pager) pager->join();
        }
        if (pages_failure) return err(std::move(*pages_failure));
        KORVEL_TRY(sidecars);
        if (!threaded) built_pages = KORVEL_TRY(std::move(pages).finish());
        return {};
    };
    parts.push_back([&]() -> StorageResult<void> {
        auto built = props_part();
        if (!built) return err(name_refused_node(std::move(built).error(), nodes, limits, sidecar_properties(in.schema)));
        return {};
    });

    // Node locator with the exact records, every row in table order. Each record is compressed
    // on its own, which costs far more than the locator itself: a round of rows is encoded by a
    // few threads while the round before it is pushed in order behind them.
    parts.push_back([&]() -> StorageResult<void> {
        auto part = trace.span("locator: whole part");
        NodeLocatorBuilder locator;
        const size_t round_rows = std::min<size_t>(nodes.size(), kEncodeRoundRows);
        std::vector<std::string> encoded(round_rows), pushing(round_rows);
        std::optional<StorageResult<void>> pushed;  // the last round pushed, once it has ended
        // The pushing thread sees the flush's cancellation too.
        const query_deadline::Limits push_limits = query_deadline::installed();
        BackgroundWork push_behind;  // declared last: joined before what it pushes from goes
        // The rows of an earlier round come first, so its push error is reported before an
        // encoding error of the round after it.
        auto pushed_result = [&]() -> StorageResult<void> {
            auto waiting = trace.span("locator: wait for push");
            push_behind.wait();
            if (!pushed) return {};
            auto r = std::move(*pushed);
            pushed.reset();
            return r;
        };
        for (size_t start = 0; start < nodes.size(); start += kEncodeRoundRows) {
            const size_t end = std::min<size_t>(nodes.size(), start + kEncodeRoundRows);
            KORVEL_TRY(query_deadline::check());
            auto encoding = std::optional<FlushTrace::Span>(std::in_place, trace, "locator: encode round");
            auto encoded_round = rows_in_slices(start, end, [&](size_t i) -> StorageResult<void> {
                return exact_node_record_into(nodes[i], encoded[i - start]);
            }, kEncodeSlices);
            encoding.reset();
            KORVEL_TRY(pushed_result());
            KORVEL_TRY(std::move(encoded_round));
            std::swap(encoded, pushing);
            push_behind.run("pushing exact node records", [&, start, end] {
                auto round = trace.span("locator: push round");
                const query_deadline::Scope scope(push_limits);
                try {
                    pushed = [&]() -> StorageResult<void> {
                        for (size_t i = start; i < end; ++i) {
                            if ((i - start) % kSliceRowsPerCheck == kSliceRowsPerCheck - 1)
                                KORVEL_TRY(query_deadline::check());
                            KORVEL_TRY(locator.push_node(nodes[i].node_id, pushing[i - start]));
                        }
                        return {};
                    }();
                } catch (...) {
                    pushed = err(StorageError::invariant("pushing exact node records failed: out of memory"));
                }
            });
        }
        KORVEL_TRY(pushed_result());
        KORVEL_TRY(query_deadline::check());
        auto finishing = trace.span("locator: finish");
        named_locator = node_locator_key(in.paths, 0, id, KORVEL_TRY(std::move(locator).finish_sidecars()));
        return {};
    });

    KORVEL_TRY(run_tasks(parts, parts.size()));

    BuiltFlushObject out;
    SstDescriptor& d = out.descriptor;
    d.id = id;
    d.kind = SstKind::Nodes;
    d.level = 0;
    d.path = sst_level_path(0, file_name);
    d.size_bytes = sst->bytes.size();
    d.row_count = sst->row_count;
    d.min_key = NodeId{sst->min_key};
    d.max_key = NodeId{sst->max_key};
    d.min_lsn = sst->min_lsn;
    d.max_lsn = sst->max_lsn;
    d.schema_version_min = sst->schema_version_min;
    d.schema_version_max = sst->schema_version_max;
    d.property_stats = std::move(sst->property_stats);
    d.kind_specific.value = NodesStats{sst->tombstone_count};

    auto bloom = KORVEL_TRY(write_bloom_sidecar(in.paths, id, "nodes", "", sst->bloom));
    if (bloom) {
        d.bloom = std::move(bloom->descriptor);
        out.inline_object = std::move(bloom->object);
    }

    for (auto& u : uniques) {
        d.unique_property_indices.push_back(std::move(u.descriptor));
        for (auto& o : u.objects) out.side_objects.push_back(std::move(o));
    }
    for (auto& e : equalities) {
        d.equality_property_indices.push_back(std::move(e.descriptor));
        for (auto& o : e.objects) out.side_objects.push_back(std::move(o));
    }

    // The build names the object by its full key; the descriptor keeps the key below the namespace.
    d.label_index = LabelIndexDescriptor{sst_level_path(0, uuid::to_string(id) + "-nodes.labelidx.pidx"), label_index->size, label_index->label_count,
                                         label_index->posting_count, SidecarFormat::PagedV1,
                                         label_index->per_label_counts};
    {
        SpooledObject obj;
        obj.len = label_index->size;
        obj.files.push_back(std::move(label_index->file).release());
        out.side_objects.push_back(FlushUpload{std::move(label_index->key), std::move(obj)});
    }

    if (built_pages->object_uuid != id || built_pages->node_count != sst->row_count)
        return err(StorageError::invariant("node property pages are not bound to their Nodes SST"));
    NamedPropertyPages named_pages = KORVEL_TRY(property_pages_key(in.paths, 0, id, id, std::move(*built_pages)));
    named_locator->descriptor.property_pages = std::move(named_pages.descriptor);
    d.node_locator = std::move(named_locator->descriptor);
    out.side_objects.push_back(std::move(named_locator->object));
    out.side_objects.push_back(std::move(named_pages.object));

    d.per_label_property_stats = std::move(stats);
    d.created_at = Timestamp::now();

    out.object = FlushUpload{in.paths.join({"sst", "level0", file_name}), InMemoryBody{{std::move(sst->bytes)}}};
    return out;
}

StorageResult<std::vector<BuiltFlushObject>> build_flush_objects(const FlushBuildInputs& in) {
    // The Nodes table and each edge type's tables are built side by side, a few at a time.
    std::vector<std::vector<BuiltFlushObject>> built(in.edges.size() + 1);
    std::vector<FlushTask> tables;
    const FlushTrace trace(trace_enabled(), "tables of a flush");
    if (!in.nodes.empty()) {
        tables.push_back([&]() -> StorageResult<void> {
            auto span = trace.span("Nodes table");
            built[0].push_back(KORVEL_TRY(build_nodes_sst(in)));
            return {};
        });
    }
    size_t slot = 1;
    for (const auto& [edge_type, edges] : in.edges) {
        tables.push_back([&, at = slot++]() -> StorageResult<void> {
            auto span = trace.span("edge tables of one type");
            auto def = in.schema.edge_types.find(edge_type);
            const EdgeTypeDef* declared = def == in.schema.edge_types.end() ? nullptr : &def->second;
            auto tables = build_edge_ssts(in.paths, edge_type, declared, edges);
            if (!tables) return err(name_refused_edge(std::move(tables).error(), edge_type, edges));
            built[at] = std::move(*tables);
            return {};
        });
    }
    KORVEL_TRY(run_tasks(tables, kTablesAtOnce));
    std::vector<BuiltFlushObject> out;
    for (auto& group : built) {
        for (auto& b : group) out.push_back(std::move(b));
    }
    return out;
}

}  // namespace korvel::flush
