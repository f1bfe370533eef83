// The column label scan: tables are read whole into Arrow batches (row groups decoded side by
// side), the newest version of every id is chosen by merging the memtable and the tables' id
// columns (each table sorted by id, or put in order here), and the winners of the label are
// listed by position. Sources whose id ranges do not meet need no merge: each is filtered on
// its own thread and the lists are joined.
#include "storage/read/node_column_scan.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <atomic>
#include <cstring>
#include <numeric>
#include <optional>

#include "core/runtime/threads.h"
#include "core/stable_sort.h"
#include "storage/read/decoded_columns.h"
#include "storage/read/node_table_access.h"
#include "storage/read/overflow_columns.h"
#include "storage/read/scan_memory_pool.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/arrow_bytes.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"
#include "storage/sst/nodes/parquet_access.h"

namespace korvel {
namespace {

template <class ArrayT>
const ArrayT* named(const arrow::RecordBatch& batch, std::string_view name, arrow::Type::type type) {
    auto all = batch.schema()->GetAllFieldIndices(std::string(name));
    if (all.empty()) return nullptr;
    const auto& c = batch.column(all.front());
    return c->type_id() == type ? static_cast<const ArrayT*>(c.get()) : nullptr;
}

// Whether id `a` sorts before id `b` (16 bytes each, compared as big-endian numbers).
bool id_less(const uint8_t* a, const uint8_t* b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    const uint64_t x0 = __builtin_bswap64(x[0]), y0 = __builtin_bswap64(y[0]);
    return x0 != y0 ? x0 < y0 : __builtin_bswap64(x[1]) < __builtin_bswap64(y[1]);
}

// A table's rows in ascending id order: in place when the table holds them so (as flushes and
// compactions write them), else through an order sorted here; equal ids keep their read order.
class TableCursor {
public:
    // `in_order`: the rows are known to be in strictly ascending id order as read.
    TableCursor(const NodeColumnTable& t, bool in_order) : t_(&t), in_order_(in_order) {}

    StorageResult<void> prepare() {
        size_t total = 0;
        for (const auto& b : t_->batches) {
            const int64_t n = b.batch->num_rows();
            if (n > INT32_MAX) return err(StorageError::invariant("node table batch too large"));
            total += static_cast<size_t>(n);
        }
        if (!in_order_) {
            order_.reserve(total);
            for (uint32_t bi = 0; bi < t_->batches.size(); ++bi)
                for (int64_t row = 0; row < t_->batches[bi].batch->num_rows(); ++row)
                    order_.emplace_back(bi, static_cast<uint32_t>(row));
            korvel::stable_sort(order_.begin(), order_.end(), [&](const auto& x, const auto& y) {
                return std::memcmp(id_of(x.first, x.second), id_of(y.first, y.second), 16) < 0;
            });
        }
        settle();
        return {};
    }
    const uint8_t* id() const { return ended_ ? nullptr : id_of(batch_, row_); }
    uint64_t lsn() const { return t_->batches[batch_].lsn->Value(row_); }
    uint32_t batch() const { return batch_; }
    uint32_t row() const { return row_; }
    void advance() {
        if (in_order_) {
            ++row_;
        } else {
            ++next_;
        }
        settle();
    }

private:
    const uint8_t* id_of(uint32_t batch, uint32_t row) const { return t_->batches[batch].ids->GetValue(row); }
    void settle() {
        if (!in_order_) {
            ended_ = next_ >= order_.size();
            if (!ended_) std::tie(batch_, row_) = order_[next_];
            return;
        }
        while (batch_ < t_->batches.size() && row_ >= t_->batches[batch_].batch->num_rows()) {
            ++batch_;
            row_ = 0;
        }
        ended_ = batch_ >= t_->batches.size();
    }

    const NodeColumnTable* t_;
    bool in_order_;
    std::vector<std::pair<uint32_t, uint32_t>> order_;
    size_t next_ = 0;
    uint32_t batch_ = 0, row_ = 0;
    bool ended_ = false;
};

// Whether the located row carries `label` (by the dictionary names it matches, else the scope).
bool row_has_label(const NodeColumnBatch& b, int64_t row, const std::vector<char>& matches, size_t dictionary_size,
                   bool scope_matches) {
    bool any = false;
    if (b.labels && !b.labels->IsNull(row)) {
        const auto& ids = static_cast<const arrow::UInt32Array&>(*b.labels->values());
        for (int64_t i = b.labels->value_offset(row); i < b.labels->value_offset(row + 1); ++i) {
            if (ids.IsNull(i)) continue;
            const uint32_t id = ids.Value(i);
            if (id >= dictionary_size) continue;
            if (matches[id]) return true;
            any = true;
        }
    }
    return !any && scope_matches;
}

// The label's test on one table row, as the scan applies it to a winning version.
struct LabelFilter {
    std::vector<char> matches;  // by label id
    const std::string* wanted;

    bool live(const NodeColumnTable& t, const NodeColumnBatch& b, int64_t row) const {
        if (b.tombstone->Value(row)) return false;
        return row_has_label(b, row, matches, matches.size(), !t.scope.empty() && t.scope == *wanted);
    }
};

size_t scan_threads() { return std::min<size_t>(8, hardware_threads()); }

// The batches of one row group of a table held in memory, decoded on the calling thread: the
// columns of `leaves` only, or every column.
StorageResult<RecordBatches> read_row_group(const SharedBytes& bytes, const ParquetMetadata& metadata, int rg,
                                            const std::optional<std::vector<int>>& leaves,
                                            int64_t batch_rows = nodes::kScanBatchRows) {
    auto failed = [](std::string_view step, const arrow::Status& st) {
        return err(StorageError::invariant(std::string(step) + st.ToString()));
    };
    auto fr = nodes::make_file_reader(nodes::open_bytes(bytes), metadata, batch_rows, false, scan_memory::pool());
    if (!fr.ok()) return failed("parquet open: ", fr.status());
    auto br = nodes::batch_reader(*fr, {rg}, leaves ? &*leaves : nullptr);
    if (!br.ok()) return failed("parquet build: ", br.status());
    auto batches = nodes::drain(**br);
    if (!batches.ok()) return failed("parquet read: ", batches.status());
    return std::move(*batches);
}

// The table's footer and Arrow schema from the client cache, when it holds the footer and the
// schema fits the label's declaration (else the caller opens the bytes, which names the fault).
bool cached_footer(SstCache& cache, const std::string& location, const LabelDef& declared, ParquetMetadata& footer,
                   std::shared_ptr<arrow::Schema>& schema) {
    auto hit = cache.get_parquet_metadata(location);
    if (!hit) return false;
    ParquetMetadata metadata = std::const_pointer_cast<parquet::FileMetaData>(*hit);
    auto converted = node_tables::read_table(location, [&]() { return node_tables::arrow_schema(metadata); });
    if (!converted) return false;
    if (!nodes::match_node_sst_schema(**converted, declared.properties).ok) return false;
    footer = std::move(metadata);
    schema = std::move(*converted);
    return true;
}

// A row group as a column scan reads it: its batches, and per batch the names' values parsed
// out of the overflow documents (none when the batches carry no overflow column).
struct RowGroupRead {
    RecordBatches batches;
    std::vector<std::vector<std::shared_ptr<const OverflowColumn>>> parsed;
    std::shared_ptr<const DecodedRowGroup> entry;  // the cached entry `batches` come from, if any
};

// Whether `entry` holds parsed values of every one of `names` for each of its batches.
bool parses_all(const DecodedRowGroup& entry, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        auto it = entry.derived.find(name);
        if (it == entry.derived.end() || it->second.size() != entry.batches.size()) return false;
    }
    return true;
}

// The columns a scan takes from `entry`: `columns`, less the overflow document (at `overflow`,
// or -1) when the entry holds the parsed values of every name read.
std::vector<int> columns_from(const DecodedRowGroup* entry, const std::vector<int>& columns, int overflow,
                              const std::vector<std::string>* names) {
    if (!entry || overflow < 0 || !names || !parses_all(*entry, *names)) return columns;
    std::vector<int> out = columns;
    std::erase(out, overflow);
    return out;
}

// The names' values in each batch's overflow documents; none for a batch without the column.
std::vector<std::vector<std::shared_ptr<const OverflowColumn>>> parse_batches(const RecordBatches& batches,
                                                                             const std::vector<std::string>& names) {
    std::vector<std::vector<std::shared_ptr<const OverflowColumn>>> out(batches.size());
    for (size_t b = 0; b < batches.size(); ++b) {
        auto docs = batches[b]->GetColumnByName(std::string(nodes::kOverflowColumn));
        if (docs && docs->type_id() == arrow::Type::STRING)
            out[b] = OverflowColumn::parse(static_cast<const arrow::StringArray&>(*docs), names);
    }
    return out;
}

// One row group's batches of the columns a scan needs: from the cached entry when it holds
// them, else the missing columns decoded (lined up with the entry's batches) and the entry
// stored again with them added; the names' overflow values likewise parsed once and kept with
// the entry. Without a cache (or a schema), a plain projected read, parsed for this scan.
StorageResult<RowGroupRead> cached_row_group(SstCache* cache, const std::string& location, const SharedBytes& bytes,
                                             const ParquetMetadata& footer, const std::shared_ptr<arrow::Schema>& schema,
                                             const std::vector<int>& columns,
                                             const std::optional<std::vector<int>>& leaves,
                                             const std::vector<std::string>* names, int rg,
                                             const std::vector<std::shared_ptr<const DecodedRowGroup>>& held) {
    RowGroupRead out;
    auto uncached = [&]() -> StorageResult<RowGroupRead> {
        out.batches = KORVEL_TRY(read_row_group(bytes, footer, rg, leaves));
        if (names) out.parsed = parse_batches(out.batches, *names);
        return std::move(out);
    };
    if (!cache || !schema) return uncached();
    const int overflow = schema->GetFieldIndex(std::string(nodes::kOverflowColumn));
    const int read_overflow = std::binary_search(columns.begin(), columns.end(), overflow) ? overflow : -1;
    std::shared_ptr<const DecodedRowGroup> current = held[static_cast<size_t>(rg)];
    std::vector<int> taken = columns_from(current.get(), columns, read_overflow, names);
    if (!current || !node_tables::holds_columns(*schema, *current, taken)) {
        // An entry that does not fit the table's schema is replaced whole.
        if (current && !node_tables::holds_columns(*schema, *current, {})) current = nullptr;
        std::vector<int> missing;
        for (int c : columns) {
            if (!current || current->batches.empty() || !current->batches.front()[static_cast<size_t>(c)])
                missing.push_back(c);
        }
        const std::vector<int> wanted = node_tables::leaves_of_columns(*footer->schema(), missing);
        RecordBatches decoded = KORVEL_TRY(
            read_row_group(bytes, footer, rg, wanted, node_tables::batch_rows_of(current.get(), nodes::kScanBatchRows)));
        auto stored = node_tables::merged(*schema, current.get(), decoded);
        // Batches that do not line up with the entry's: the entry stays as it is, and this scan
        // reads as an uncached one would.
        if (!stored || !node_tables::holds_columns(*schema, *stored, columns)) return uncached();
        current = std::move(stored);
        taken = columns;
        cache->insert_decoded_row_group(location, static_cast<uint64_t>(rg), current);
    }
    if (names && read_overflow >= 0 && !parses_all(*current, *names)) {
        std::vector<std::string> unparsed;
        for (const std::string& name : *names) {
            auto it = current->derived.find(name);
            if (it == current->derived.end() || it->second.size() != current->batches.size()) unparsed.push_back(name);
        }
        const RecordBatches docs = node_tables::batches_of(*schema, *current, {read_overflow});
        auto parsed = parse_batches(docs, unparsed);
        auto grown = std::make_shared<DecodedRowGroup>(*current);
        for (size_t k = 0; k < unparsed.size(); ++k) {
            std::vector<std::shared_ptr<const void>>& per_batch = grown->derived[unparsed[k]];
            per_batch.assign(docs.size(), nullptr);
            for (size_t b = 0; b < docs.size(); ++b) {
                if (parsed[b].empty()) continue;
                grown->derived_bytes += parsed[b][k]->bytes();
                per_batch[b] = parsed[b][k];
            }
        }
        current = std::move(grown);
        cache->insert_decoded_row_group(location, static_cast<uint64_t>(rg), current);
    }
    out.batches = node_tables::batches_of(*schema, *current, taken);
    out.entry = current;
    if (names && read_overflow >= 0) {
        out.parsed.resize(out.batches.size());
        for (size_t b = 0; b < out.batches.size(); ++b) {
            for (const std::string& name : *names) {
                const auto& per_batch = current->derived.find(name)->second;
                if (!per_batch[b]) {
                    out.parsed[b].clear();
                    break;
                }
                out.parsed[b].push_back(std::static_pointer_cast<const OverflowColumn>(per_batch[b]));
            }
        }
    }
    return out;
}

// What the decoding threads learn of a table on the way: whether its rows are in strictly
// ascending id order, and (for that case) the rows the label's filter keeps, in order, or with
// a sink, the row groups it was given that keep any.
using IdBytes = std::array<uint8_t, 16>;

struct TableFacts {
    bool in_order = true;
    std::optional<IdBytes> first, last;  // none when the table has no rows
    std::vector<NodeColumnRow> live;
    std::vector<size_t> sunk;
};

struct ReadTables {
    std::vector<std::unique_ptr<NodeColumnTable>> tables;
    std::vector<TableFacts> facts;
};

// The same facts for one row group, as the label's filter found them. Facts of a cached row
// group are kept with its entry (under the label's name, with the filter they were found by),
// so a warm scan checks no row: the table behind an entry never changes.
struct GroupFacts {
    std::vector<char> matches;  // the filter's, by label id
    bool scope_matches = false;
    bool in_order = true;
    std::optional<IdBytes> first, last;
    std::vector<std::pair<uint32_t, uint32_t>> live;  // (batch within the part, row)

    bool found_by(const LabelFilter& filter, bool scope) const {
        return scope_matches == scope && matches == filter.matches;
    }
    uint64_t bytes() const { return sizeof(*this) + matches.capacity() + live.capacity() * sizeof(live[0]); }
};

// A row group as its thread read it. One given to the sink is let go once the sink returns
// (`sunk` says whether it kept any row).
struct PartFacts {
    std::vector<NodeColumnBatch> batches;
    std::shared_ptr<const GroupFacts> facts;
    bool sunk = false;
};

bool scope_matches(const NodeColumnTable& t, const LabelFilter& filter) {
    return !t.scope.empty() && t.scope == *filter.wanted;
}

StorageResult<std::shared_ptr<GroupFacts>> learn(const ReadContext& ctx, const NodeColumnTable& t,
                                                 const LabelFilter& filter,
                                                 const std::vector<NodeColumnBatch>& batches) {
    auto facts = std::make_shared<GroupFacts>();
    facts->matches = filter.matches;
    facts->scope_matches = scope_matches(t, filter);
    GroupFacts& part = *facts;
    const uint8_t* first = nullptr;
    const uint8_t* last = nullptr;
    for (uint32_t bi = 0; bi < batches.size(); ++bi) {
        KORVEL_TRY(ctx.check());
        const NodeColumnBatch& b = batches[bi];
        const int64_t n = b.batch->num_rows();
        if (n > INT32_MAX) return err(StorageError::invariant("node table batch too large"));
        for (int64_t row = 0; row < n; ++row) {
            const uint8_t* id = b.ids->GetValue(row);
            if (last && !id_less(last, id)) part.in_order = false;
            if (!first) first = id;
            last = id;
            if (part.in_order && filter.live(t, b, row)) part.live.emplace_back(bi, static_cast<uint32_t>(row));
        }
    }
    auto copy = [](const uint8_t* id) {
        IdBytes out;
        std::memcpy(out.data(), id, 16);
        return out;
    };
    if (first) part.first = copy(first);
    if (last) part.last = copy(last);
    return facts;
}

// The facts of a row group read through the cache: those its entry keeps for the label, else
// learnt and kept with the entry (replacing the label's facts found by another filter).
StorageResult<std::shared_ptr<const GroupFacts>> cached_facts(SstCache* cache, const std::string& location, int rg,
                                                              const std::shared_ptr<const DecodedRowGroup>& entry,
                                                              const ReadContext& ctx, const NodeColumnTable& t,
                                                              const LabelFilter& filter,
                                                              const std::vector<NodeColumnBatch>& batches) {
    if (!cache || !entry) return std::shared_ptr<const GroupFacts>(KORVEL_TRY(learn(ctx, t, filter, batches)));
    auto at = entry->facts.find(*filter.wanted);
    if (at != entry->facts.end()) {
        auto known = std::static_pointer_cast<const GroupFacts>(at->second);
        if (known->found_by(filter, scope_matches(t, filter))) return known;
    }
    auto facts = KORVEL_TRY(learn(ctx, t, filter, batches));
    facts->live.shrink_to_fit();  // held as long as the entry, and charged to it
    auto grown = std::make_shared<DecodedRowGroup>(*entry);
    if (at != entry->facts.end()) {
        const uint64_t old = std::static_pointer_cast<const GroupFacts>(at->second)->bytes();
        grown->derived_bytes -= std::min(grown->derived_bytes, old);
    }
    grown->derived_bytes += facts->bytes();
    grown->facts[*filter.wanted] = facts;
    cache->insert_decoded_row_group(location, static_cast<uint64_t>(rg), std::move(grown));
    return std::shared_ptr<const GroupFacts>(std::move(facts));
}

// Every node table of the snapshot, read and located: the objects and footers on one thread
// each, then every row group on the pool, so decoding one table overlaps reading the next;
// each row group's order and filtered rows are learnt by the thread that decoded it.
StorageResult<ReadTables> read_tables(const Snapshot& snap, const std::vector<size_t>& positions,
                                      const LabelFilter& filter, const std::vector<std::string>& dictionary,
                                      const NodeColumnPartSink* sink,
                                      const std::vector<std::string>* properties) {
    const size_t n = positions.size();
    std::vector<std::optional<std::vector<int>>> leaves(n);
    std::vector<std::unique_ptr<NodeColumnTable>> tables(n);
    std::vector<SharedBytes> bytes(n);
    std::vector<ParquetMetadata> footers(n);
    std::vector<std::string> locations(n);
    std::vector<std::vector<int64_t>> group_rows(n);
    // With a client cache: each table's schema, the top-level columns the read needs, and the
    // cached decoded columns of each row group (held for the scan, so no eviction drops them
    // midway). A table whose row groups are all held needs no bytes.
    SstCache* const cache = snap.sst_cache().get();
    std::vector<std::shared_ptr<arrow::Schema>> schemas(n);
    std::vector<std::vector<int>> columns(n);
    std::vector<std::vector<std::shared_ptr<const DecodedRowGroup>>> held(n);
    KORVEL_TRY(snap.read_context().run_parallel(n, scan_threads(), [&](size_t i) -> StorageResult<void> {
        const SstDescriptor& d = snap.manifest().ssts[positions[i]];
        auto table = std::make_unique<NodeColumnTable>();
        table->scope = d.scope;
        table->declared = snap.declared_label_def(d.scope);
        locations[i] = snap.location_of(d.path);
        // The fixed columns, the properties' own and the overflow document when one of them
        // has no column: what the projected row reads decode.
        auto plan = [&](const ParquetMetadata& footer) {
            if (properties) leaves[i] = nodes::plan_projected_read(*footer, table->declared.properties, {}, *properties).leaves;
            group_rows[i].clear();
            for (int rg = 0; rg < footer->num_row_groups(); ++rg) group_rows[i].push_back(footer->RowGroup(rg)->num_rows());
        };
        if (cache && cached_footer(*cache, locations[i], table->declared, footers[i], schemas[i])) {
            // A footer that fails here was read whole before: the bytes' own read reports it.
            const bool whole = [&] {
              try {
                plan(footers[i]);
                columns[i] = node_tables::columns_of_leaves(*footers[i]->schema(), leaves[i]);
                bool all = true;
                for (size_t rg = 0; rg < group_rows[i].size(); ++rg) {
                    auto hit = cache->get_decoded_row_group(locations[i], rg);
                    const int overflow = schemas[i]->GetFieldIndex(std::string(nodes::kOverflowColumn));
                    const int read_overflow =
                        std::binary_search(columns[i].begin(), columns[i].end(), overflow) ? overflow : -1;
                    if (hit && node_tables::holds_columns(*schemas[i], **hit,
                                                          columns_from(hit->get(), columns[i], read_overflow, properties))) {
                        held[i].push_back(std::move(*hit));
                        continue;
                    }
                    held[i].push_back(hit ? std::move(*hit) : nullptr);
                    all = false;
                }
                return all;
              } catch (const std::exception&) {
                return false;
              }
            }();
            if (whole) {
                tables[i] = std::move(table);
                return {};
            }
        }
        bytes[i] = KORVEL_TRY(node_tables::whole_bytes(snap, d));
        return node_tables::read_table(locations[i], [&]() -> StorageResult<void> {
            // Opening checks the table's columns against its label's declaration.
            KORVEL_TRY(NodeSstReader::open_in_memory(table->declared, bytes[i]));
            footers[i] = KORVEL_TRY(nodes::load_reader_metadata(bytes[i]));
            plan(footers[i]);
            if (cache) {
                cache->insert_parquet_metadata(locations[i], footers[i]);
                // A schema the cache cannot describe leaves the table to plain reads.
                auto schema = node_tables::arrow_schema(footers[i]);
                schemas[i] = schema.ok() ? std::move(*schema) : nullptr;
                columns[i] = node_tables::columns_of_leaves(*footers[i]->schema(), leaves[i]);
                held[i].resize(group_rows[i].size());
            }
            tables[i] = std::move(table);
            return {};
        });
    }));
    std::vector<std::pair<size_t, int>> parts;  // (table, row group)
    std::vector<int64_t> part_rows;
    for (size_t i = 0; i < n; ++i) {
        for (size_t rg = 0; rg < group_rows[i].size(); ++rg) {
            parts.emplace_back(i, static_cast<int>(rg));
            part_rows.push_back(group_rows[i][rg]);
        }
    }
    // The largest row groups first, so that no thread starts a large one last.
    std::vector<size_t> by_size(parts.size());
    std::iota(by_size.begin(), by_size.end(), size_t{0});
    korvel::stable_sort(by_size.begin(), by_size.end(), [&](size_t x, size_t y) { return part_rows[x] > part_rows[y]; });
    std::vector<PartFacts> located(parts.size());
    KORVEL_TRY(snap.read_context().run_parallel(parts.size(), scan_threads(), [&](size_t next) -> StorageResult<void> {
        const size_t k = by_size[next];
        const auto [i, rg] = parts[k];
        KORVEL_TRY(node_tables::read_table(locations[i], [&]() -> StorageResult<void> {
            RowGroupRead read = KORVEL_TRY(cached_row_group(cache, locations[i], bytes[i], footers[i], schemas[i],
                                                            columns[i], leaves[i], properties, rg, held[i]));
            for (size_t b = 0; b < read.batches.size(); ++b) {
                KORVEL_TRY(snap.read_context().check());
                NodeColumnBatch located_batch =
                    KORVEL_TRY(nodes::locate_columns(std::move(read.batches[b]), tables[i]->declared));
                if (b < read.parsed.size()) located_batch.parsed = std::move(read.parsed[b]);
                located[k].batches.push_back(std::move(located_batch));
            }
            located[k].facts = KORVEL_TRY(cached_facts(cache, locations[i], rg, read.entry, snap.read_context(),
                                                       *tables[i], filter, located[k].batches));
            return {};
        }));
        PartFacts& part = located[k];
        if (!sink || !part.facts->in_order) return {};
        // Built by the sink, the rows are needed no more: the memory goes to the next row group.
        part.sunk = !part.facts->live.empty();
        if (part.sunk)
            KORVEL_TRY((*sink)(NodeColumnPart{k, tables[i].get(), &part.batches, &part.facts->live, &dictionary}));
        part.batches.clear();
        return {};
    }));
    ReadTables out;
    out.facts.resize(n);
    if (!sink) {
        // Each table's kept rows in one allocation, not grown row by row.
        std::vector<size_t> kept(n, 0);
        for (size_t k = 0; k < parts.size(); ++k) kept[parts[k].first] += located[k].facts->live.size();
        for (size_t i = 0; i < n; ++i) out.facts[i].live.reserve(kept[i]);
    }
    for (size_t k = 0; k < parts.size(); ++k) {
        const size_t i = parts[k].first;
        PartFacts& located_part = located[k];
        const GroupFacts& part = *located_part.facts;
        TableFacts& facts = out.facts[i];
        auto& into = tables[i]->batches;
        if (into.size() + located_part.batches.size() >= UINT32_MAX)
            return err(StorageError::invariant("too many node table batches"));
        const auto offset = static_cast<uint32_t>(into.size());
        facts.in_order = facts.in_order && part.in_order &&
                         (!facts.last || !part.first || id_less(facts.last->data(), part.first->data()));
        if (!facts.first) facts.first = part.first;
        if (part.last) facts.last = part.last;
        if (facts.in_order && located_part.sunk) facts.sunk.push_back(k);
        if (facts.in_order && !sink)
            for (const auto& [bi, row] : part.live) facts.live.push_back({static_cast<uint32_t>(i), offset + bi, row});
        std::move(located_part.batches.begin(), located_part.batches.end(), std::back_inserter(into));
    }
    out.tables = std::move(tables);
    return out;
}

// With the memtable and every table over id ranges that do not meet (each table in strict id
// order as read), no id has two versions: lists the label's live rows source by source in id
// order (the tables' rows as their facts list them, or by piece when they were sunk), and says
// so. False, listing nothing, when ranges meet.
template <class EmitRecord>
bool list_disjoint_sources(NodeColumnScan& out, std::vector<TableFacts>& facts, bool by_piece,
                           std::vector<std::pair<NodeId, NodeVersion>>& memtable, EmitRecord&& emit_record) {
    struct Span {
        const uint8_t* first;
        const uint8_t* last;
        size_t source;  // 0: the memtable, else the table at source - 1
    };
    std::vector<Span> spans;
    if (!memtable.empty()) spans.push_back({memtable.front().first.bytes.data(), memtable.back().first.bytes.data(), 0});
    size_t rows = memtable.size();
    for (size_t i = 0; i < facts.size(); ++i) {
        if (!facts[i].first) continue;
        if (!facts[i].in_order) return false;
        spans.push_back({facts[i].first->data(), facts[i].last->data(), i + 1});
        rows += facts[i].live.size();
    }
    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return id_less(x.first, y.first); });
    for (size_t k = 1; k < spans.size(); ++k)
        if (!id_less(spans[k - 1].last, spans[k].first)) return false;
    // One table alone: its list is the answer.
    if (spans.size() == 1 && spans.front().source != 0 && out.rows.empty()) {
        TableFacts& f = facts[spans.front().source - 1];
        for (size_t part : f.sunk) out.pieces.push_back({part, 0, 0});
        out.rows = std::move(f.live);
        return true;
    }
    out.rows.reserve(rows);
    for (const Span& s : spans) {
        if (s.source == 0) {
            const size_t begin = out.rows.size();
            for (auto& entry : memtable) emit_record(entry.second);
            if (by_piece && out.rows.size() > begin) out.pieces.push_back({NodeColumnPiece::kRows, begin, out.rows.size()});
            continue;
        }
        const TableFacts& f = facts[s.source - 1];
        for (size_t part : f.sunk) out.pieces.push_back({part, 0, 0});
        out.rows.insert(out.rows.end(), f.live.begin(), f.live.end());
    }
    return true;
}

// Whether the manifest's key ranges of the tables and the memtable's ids do not meet: then the
// scan will most likely need no merge, and building output as row groups decode pays. A guess
// only: the rows read decide.
bool ranges_look_disjoint(const Snapshot& snap, const std::vector<size_t>& positions,
                          const std::vector<std::pair<NodeId, NodeVersion>>& memtable) {
    std::vector<std::pair<NodeId, NodeId>> spans;
    if (!memtable.empty()) spans.emplace_back(memtable.front().first, memtable.back().first);
    for (size_t i : positions) {
        const SstDescriptor& d = snap.manifest().ssts[i];
        if (d.row_count == 0) continue;
        if (d.max_key < d.min_key) return false;
        spans.emplace_back(d.min_key, d.max_key);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t k = 1; k < spans.size(); ++k)
        if (!(spans[k - 1].second < spans[k].first)) return false;
    return true;
}

}  // namespace

namespace nodes {

StorageResult<NodeColumnBatch> locate_columns(std::shared_ptr<arrow::RecordBatch> batch, const LabelDef& declared) {
    NodeColumnBatch b;
    const arrow::RecordBatch& rb = *batch;
    b.ids = named<arrow::FixedSizeBinaryArray>(rb, kNodeIdColumn, arrow::Type::FIXED_SIZE_BINARY);
    if (!b.ids) return err(StorageError::invariant("node_id column missing"));
    if (b.ids->byte_width() != 16) return err(StorageError::invariant("node_id row length != 16"));
    b.tombstone = named<arrow::BooleanArray>(rb, kTombstoneColumn, arrow::Type::BOOL);
    if (!b.tombstone) return err(StorageError::invariant("tombstone column missing"));
    b.lsn = named<arrow::UInt64Array>(rb, kLsnColumn, arrow::Type::UINT64);
    if (!b.lsn) return err(StorageError::invariant("lsn column missing"));
    b.schema_version = named<arrow::UInt64Array>(rb, kSchemaVersionColumn, arrow::Type::UINT64);
    if (!b.schema_version) return err(StorageError::invariant("__schema_version column missing"));
    b.labels = named<arrow::ListArray>(rb, kLabelsColumn, arrow::Type::LIST);
    if (b.labels && b.labels->value_type()->id() != arrow::Type::UINT32) b.labels = nullptr;
    b.overflow = named<arrow::StringArray>(rb, kOverflowColumn, arrow::Type::STRING);
    for (const PropertyDef& p : declared.properties) {
        auto idx = rb.schema()->GetAllFieldIndices(property_column(p.name));
        if (!idx.empty()) b.typed.emplace_back(&p, rb.column(idx.front()).get());
    }
    b.batch = std::move(batch);
    return b;
}

void row_label_names(const NodeColumnBatch& b, int64_t row, const std::vector<std::string>& dictionary,
                     const std::string& scope, std::vector<const std::string*>& out) {
    out.clear();
    if (b.labels && !b.labels->IsNull(row)) {
        const auto& ids = static_cast<const arrow::UInt32Array&>(*b.labels->values());
        for (int64_t i = b.labels->value_offset(row); i < b.labels->value_offset(row + 1); ++i) {
            if (ids.IsNull(i)) continue;
            const uint32_t id = ids.Value(i);
            if (id < dictionary.size()) out.push_back(&dictionary[id]);
        }
    }
    if (out.empty()) {
        if (!scope.empty()) out.push_back(&scope);
        return;
    }
    if (out.size() > 1) {
        std::sort(out.begin(), out.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        out.erase(std::unique(out.begin(), out.end(), [](const std::string* a, const std::string* b) { return *a == *b; }),
                  out.end());
    }
}

}  // namespace nodes

StorageResult<NodeColumnScan> NodeReads::scan_label_columns(std::string_view label, const NodeColumnPartSink* sink,
                                                           const std::vector<std::string>* properties) const {
    NodeColumnScan out;
    out.dictionary = self().manifest().label_dict.names();
    const std::string wanted(label);
    const std::optional<std::vector<size_t>> disjoint = disjoint_node_ssts();
    // A small label over disjoint tables is listed from the label indexes: few rows to build.
    if (disjoint && nodes::label_index_pays(self(), *disjoint, wanted)) {
        out.records = KORVEL_TRY(scan_label(label));
        out.rows.resize(out.records.size());
        for (size_t i = 0; i < out.records.size(); ++i) out.rows[i].row = static_cast<uint32_t>(i);
        return out;
    }

    LabelFilter filter{std::vector<char>(out.dictionary.size()), &wanted};
    for (size_t i = 0; i < filter.matches.size(); ++i) filter.matches[i] = out.dictionary[i] == wanted;

    std::vector<std::pair<NodeId, NodeVersion>> memtable = KORVEL_TRY(memtable_versions(true));
    const std::vector<size_t> positions = self().node_sst_positions();
    if (positions.size() >= NodeColumnRow::kRecordSource) return err(StorageError::invariant("too many node tables"));
    if (sink && !ranges_look_disjoint(self(), positions, memtable)) sink = nullptr;
    ReadTables read = KORVEL_TRY(read_tables(self(), positions, filter, out.dictionary, sink, properties));
    out.tables = std::move(read.tables);

    auto emit_record = [&](NodeVersion& version) {
        auto& record = version.record;
        if (!record || !record->labels.count(wanted)) return;
        out.rows.push_back({NodeColumnRow::kRecordSource, 0, static_cast<uint32_t>(out.records.size())});
        out.records.push_back(std::move(*record));
    };
    // Listing a large memtable's records is a long stretch: the read's limits are looked at on
    // the way, and a cut read answers nothing.
    std::optional<StorageError> stopped;
    uint64_t listed = 0;
    auto list_record = [&](NodeVersion& version) {
        if (stopped) return;
        if (++listed % 4096 == 0) {
            if (auto c = self().read_context().check(); !c) {
                stopped.emplace(std::move(c).error());
                return;
            }
        }
        emit_record(version);
    };
    if (list_disjoint_sources(out, read.facts, sink != nullptr, memtable, list_record)) {
        if (stopped) return err(std::move(*stopped));
        return out;
    }
    // The guess was wrong, and the row groups given to the sink are gone: read again to merge.
    if (sink) return scan_label_columns(label, nullptr, properties);

    // Tables out of id order are sorted, each on a thread of its own.
    std::vector<TableCursor> cursors;
    cursors.reserve(out.tables.size());
    size_t versions = memtable.size();
    for (size_t i = 0; i < out.tables.size(); ++i) {
        cursors.emplace_back(*out.tables[i], read.facts[i].in_order);
        for (const auto& b : out.tables[i]->batches) versions += static_cast<size_t>(b.batch->num_rows());
    }
    KORVEL_TRY(self().read_context().run_parallel(cursors.size(), cursors.size(), [&](size_t i) { return cursors[i].prepare(); }));
    out.rows.reserve(versions);

    // Merge: source 0 is the memtable, then the tables in manifest order; among the versions of
    // one id the highest LSN wins, the earlier source (and row) between equal LSNs.
    size_t memtable_at = 0;
    auto id_at = [&](size_t s) -> const uint8_t* {
        if (s == 0) return memtable_at < memtable.size() ? memtable[memtable_at].first.bytes.data() : nullptr;
        return cursors[s - 1].id();
    };
    auto less = [](const uint8_t* x, const uint8_t* y) { return std::memcmp(x, y, 16) < 0; };
    auto same = [](const uint8_t* x, const uint8_t* y) { return std::memcmp(x, y, 16) == 0; };
    // Sources by their head id, then by source.
    auto later = [&](size_t a, size_t b) {
        const uint8_t* x = id_at(a);
        const uint8_t* y = id_at(b);
        const int c = std::memcmp(x, y, 16);
        return c > 0 || (c == 0 && b < a);
    };
    std::vector<size_t> heap;
    for (size_t s = 0; s <= cursors.size(); ++s)
        if (id_at(s)) heap.push_back(s);
    std::make_heap(heap.begin(), heap.end(), later);
    // The winner of one id, gathered over its versions.
    bool have = false;
    uint64_t best_lsn = 0;
    size_t best_source = 0;
    uint32_t best_batch = 0, best_row = 0;
    auto offer_all = [&](size_t s, const uint8_t* id) {
        std::array<uint8_t, 16> held;
        std::memcpy(held.data(), id, 16);
        while (const uint8_t* at = id_at(s)) {
            if (!same(at, held.data())) return;
            const uint64_t lsn = s == 0 ? memtable[memtable_at].second.lsn : cursors[s - 1].lsn();
            if (!have || lsn > best_lsn) {
                have = true;
                best_lsn = lsn;
                best_source = s;
                best_batch = s == 0 ? 0 : cursors[s - 1].batch();
                best_row = s == 0 ? static_cast<uint32_t>(memtable_at) : cursors[s - 1].row();
            }
            if (s == 0) {
                ++memtable_at;
            } else {
                cursors[s - 1].advance();
            }
        }
    };
    auto emit = [&] {
        if (best_source == 0) return emit_record(memtable[best_row].second);
        const NodeColumnTable& t = *out.tables[best_source - 1];
        if (!filter.live(t, t.batches[best_batch], best_row)) return;
        out.rows.push_back({static_cast<uint32_t>(best_source - 1), best_batch, best_row});
    };
    auto push = [&](size_t s) {
        heap.push_back(s);
        std::push_heap(heap.begin(), heap.end(), later);
    };
    size_t steps = 0;
    std::array<uint8_t, 16> bound;
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const size_t top = heap.back();
        heap.pop_back();
        // The ids below every other source's head are held by `top` alone.
        const bool bounded = !heap.empty();
        if (bounded) std::memcpy(bound.data(), id_at(heap.front()), 16);
        while (const uint8_t* at = id_at(top)) {
            if (bounded && !less(at, bound.data())) break;
            if (++steps % 65536 == 0) KORVEL_TRY(self().read_context().check());
            have = false;
            offer_all(top, at);
            emit();
        }
        if (!id_at(top)) continue;
        push(top);
        if (!same(id_at(top), bound.data())) continue;
        // An id several sources hold: every version, source by source in order.
        have = false;
        while (!heap.empty() && same(id_at(heap.front()), bound.data())) {
            std::pop_heap(heap.begin(), heap.end(), later);
            const size_t s = heap.back();
            heap.pop_back();
            offer_all(s, bound.data());
            if (id_at(s)) push(s);
        }
        emit();
    }
    return out;
}

}  // namespace korvel
