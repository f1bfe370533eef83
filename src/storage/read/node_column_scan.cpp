// The column label scan: tables are read whole into Arrow batches, the newest version of every
// id is chosen by merging the memtable and the tables' id columns (each table sorted by id, or
// put in order here), and the winners of the label are listed by position.
#include "storage/read/node_column_scan.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <atomic>
#include <cstring>
#include <numeric>
#include <optional>
#include <thread>

#include "core/query_deadline.h"
#include "storage/read/node_table_access.h"
#include "storage/read/snapshot.h"
#include "storage/sst/nodes/node_sst_reader.h"
#include "storage/sst/nodes/node_sst_schema.h"

namespace korvel {
namespace {

template <class ArrayT>
const ArrayT* named(const arrow::RecordBatch& batch, std::string_view name, arrow::Type::type type) {
    auto all = batch.schema()->GetAllFieldIndices(std::string(name));
    if (all.empty()) return nullptr;
    const auto& c = batch.column(all.front());
    return c->type_id() == type ? static_cast<const ArrayT*>(c.get()) : nullptr;
}

// A table's rows in ascending id order: in place when the table holds them so (as flushes and
// compactions write them), else through an order sorted here; equal ids keep their read order.
class TableCursor {
public:
    explicit TableCursor(const NodeColumnTable& t) : t_(&t) {}

    StorageResult<void> prepare() {
        const uint8_t* last = nullptr;
        bool sorted = true;
        size_t total = 0;
        for (const auto& b : t_->batches) {
            const int64_t n = b.batch->num_rows();
            if (n > INT32_MAX) return err(StorageError::invariant("node table batch too large"));
            total += static_cast<size_t>(n);
            for (int64_t row = 0; row < n && sorted; ++row) {
                const uint8_t* id = b.ids->GetValue(row);
                if (last && std::memcmp(last, id, 16) >= 0) sorted = false;
                last = id;
            }
        }
        if (!sorted) {
            order_.reserve(total);
            for (uint32_t bi = 0; bi < t_->batches.size(); ++bi)
                for (int64_t row = 0; row < t_->batches[bi].batch->num_rows(); ++row)
                    order_.emplace_back(bi, static_cast<uint32_t>(row));
            std::stable_sort(order_.begin(), order_.end(), [&](const auto& x, const auto& y) {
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
        if (order_.empty()) {
            ++row_;
        } else {
            ++next_;
        }
        settle();
    }

private:
    const uint8_t* id_of(uint32_t batch, uint32_t row) const { return t_->batches[batch].ids->GetValue(row); }
    void settle() {
        if (!order_.empty()) {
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

StorageResult<void> run_parallel(size_t count, size_t threads,
                                 const std::function<StorageResult<void>(size_t)>& fn) {
    std::vector<std::optional<StorageError>> failed(count);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < count; i = next++) {
            try {
                auto r = fn(i);
                if (!r) failed[i].emplace(std::move(r).error());
            } catch (const std::exception& e) {
                failed[i].emplace(StorageError::invariant(std::string("parallel work: ") + e.what()));
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        for (size_t i = 1; i < std::min(count, threads); ++i) pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than asked: the ones started and this one do the work.
    }
    work();
    for (auto& t : pool) t.join();
    for (auto& f : failed)
        if (f) return err(std::move(*f));
    return {};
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

StorageResult<NodeColumnScan> Snapshot::scan_label_columns(std::string_view label) const {
    NodeColumnScan out;
    out.dictionary = manifest().label_dict.names();
    const std::string wanted(label);
    const std::optional<std::vector<size_t>> disjoint = disjoint_node_ssts();
    // A small label over disjoint tables is listed from the label indexes: few rows to build.
    if (disjoint && nodes::label_index_pays(*this, *disjoint, wanted)) {
        out.records = KORVEL_TRY(scan_label(label));
        out.rows.resize(out.records.size());
        for (size_t i = 0; i < out.records.size(); ++i) out.rows[i].row = static_cast<uint32_t>(i);
        return out;
    }

    std::vector<std::pair<NodeId, NodeVersion>> memtable = KORVEL_TRY(memtable_versions(true));
    for (size_t position : node_sst_positions()) {
        const SstDescriptor& d = manifest().ssts[position];
        auto table = std::make_unique<NodeColumnTable>();
        table->scope = d.scope;
        table->declared = declared_label_def(d.scope);
        const SharedBytes bytes = KORVEL_TRY(node_tables::whole_bytes(*this, d));
        const NodeSstReader reader = KORVEL_TRY(NodeSstReader::open_in_memory(table->declared, bytes));
        RecordBatches batches = KORVEL_TRY(nodes::read_projected_batches(reader, {}, std::nullopt));
        for (auto& batch : batches) {
            KORVEL_TRY(query_deadline::check());
            table->batches.push_back(KORVEL_TRY(nodes::locate_columns(std::move(batch), table->declared)));
        }
        out.tables.push_back(std::move(table));
    }
    if (out.tables.size() >= NodeColumnRow::kRecordSource) return err(StorageError::invariant("too many node tables"));

    // Each table's order checked on a thread of its own.
    std::vector<TableCursor> cursors;
    cursors.reserve(out.tables.size());
    size_t versions = memtable.size();
    for (const auto& t : out.tables) {
        cursors.emplace_back(*t);
        for (const auto& b : t->batches) versions += static_cast<size_t>(b.batch->num_rows());
    }
    KORVEL_TRY(nodes::run_parallel(cursors.size(), cursors.size(), [&](size_t i) { return cursors[i].prepare(); }));
    out.rows.reserve(versions);

    std::vector<char> matches(out.dictionary.size());
    for (size_t i = 0; i < matches.size(); ++i) matches[i] = out.dictionary[i] == wanted;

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
        if (best_source == 0) {
            auto& record = memtable[best_row].second.record;
            if (!record || !record->labels.count(wanted)) return;
            out.rows.push_back({NodeColumnRow::kRecordSource, 0, static_cast<uint32_t>(out.records.size())});
            out.records.push_back(std::move(*record));
            return;
        }
        const NodeColumnTable& t = *out.tables[best_source - 1];
        const NodeColumnBatch& b = t.batches[best_batch];
        if (b.tombstone->Value(best_row)) return;
        if (!row_has_label(b, best_row, matches, matches.size(), !t.scope.empty() && t.scope == wanted)) return;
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
            if (++steps % 65536 == 0) KORVEL_TRY(query_deadline::check());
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
