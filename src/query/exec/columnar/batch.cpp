/*
 * Loads the named properties of scanned nodes into batches, one column of cells per name. fill()
 * nulls the cells and walks the answer rows: records go through Column::put(), and rows of table
 * batches are grouped into runs for fill_run(), which falls back to fill_table_row() while
 * overflow documents are unparsed. Typed arrays are read before overflow values, so an overflow
 * entry replaces a typed one. Text cells may only view memory of the scan, so a batch must not
 * outlive it unless own_texts() has run. Cell storage is recycled through a per-thread pool.
 */
#include "query/exec/columnar/batch.h"

#include <arrow/array.h>

#include <algorithm>
#include <atomic>

#include "core/property_document.h"
#include "storage/sst/nodes/node_batch_decode.h"

namespace korvel::columnar {

namespace {
// Shared by all threads. Relaxed order is enough because the number guards no other data: a reader
// needs a whole value, not one in step with other writes.
std::atomic<size_t> batch_rows{BatchReader::kRows};
}  // namespace

size_t BatchReader::rows_per_batch() { return batch_rows.load(std::memory_order_relaxed); }

// Zero is raised to 1, since fill() would otherwise produce empty batches and never cover a row.
// The setting reaches every thread that fills batches, not just this one.
ScopedBatchRows::ScopedBatchRows(size_t rows) { batch_rows.store(std::max<size_t>(rows, 1), std::memory_order_relaxed); }
ScopedBatchRows::~ScopedBatchRows() { batch_rows.store(BatchReader::kRows, std::memory_order_relaxed); }

// With `borrow` a text cell views the string inside `v`, which must then stay alive and unchanged
// while the cell is in use; otherwise the column keeps a copy. Kinds without an inline form go to
// the RuntimeValue overload, where `borrow` plays no part.
void Column::put(size_t row, const Value& v, bool borrow) {
    Cell& c = cells_[row];
    switch (v.kind()) {
        case Value::Kind::Null: c = Cell{}; return;
        case Value::Kind::Bool: c = Cell::boolean(*v.get_if<bool>()); return;
        case Value::Kind::I64: c = Cell::integer(*v.get_if<int64_t>()); return;
        case Value::Kind::F64: c = Cell::real(*v.get_if<double>()); return;
        case Value::Kind::Str:
            if (borrow) {
                c = Cell::text(*v.get_if<std::string>());
            } else {
                put_owned_text(row, *v.get_if<std::string>());
            }
            return;
        default: put(row, RuntimeValue::from_value(v));
    }
}

// The cell views the copy in owned_, not the caller's bytes. Earlier cells view earlier copies, so
// owned_ must leave its elements in place as it grows. Overwriting the cell does not free the
// copy; it stays until reset() or destruction.
void Column::put_owned_text(size_t row, std::string_view v) {
    cells_[row] = Cell::text(owned_.emplace_back(v));
}

namespace {

// Cell storage a thread let go of, reused by the next column it fills: bounded in count and in
// the size of what it keeps.
struct SpareCells {
    static constexpr size_t kKept = 32;
    // Larger storage is freed instead of kept, so one oversized batch does not tie its memory to
    // the thread.
    static constexpr size_t kLargest = 4 * BatchReader::kRows;
    std::vector<std::vector<Cell>> cells;
};
thread_local SpareCells t_spare;

}  // namespace

// The storage goes to the pool of the thread that destroys the column, which may differ from the
// one that filled it. A column without storage has nothing to give, and a full pool lets the
// vector be freed as usual.
Column::~Column() {
    if (cells_.capacity() == 0 || cells_.capacity() > SpareCells::kLargest || t_spare.cells.size() >= SpareCells::kKept)
        return;
    cells_.clear();
    t_spare.cells.push_back(std::move(cells_));
}

void Column::reset(size_t rows) {
    // Looks only at the vector returned last, which keeps this constant time. When that one is too
    // small, assign() below allocates and the pool is left as it was.
    if (cells_.capacity() < rows && !t_spare.cells.empty() && t_spare.cells.back().capacity() >= rows) {
        cells_ = std::move(t_spare.cells.back());
        t_spare.cells.pop_back();
    }
    // Every cell must start as Null, above all in recycled storage: the filling code skips null
    // and absent values without writing to their cells.
    cells_.assign(rows, Cell{});
    // Boxed cells index boxed_ and text cells may view owned_, so both are emptied only after the
    // old cells are gone.
    boxed_.clear();
    owned_.clear();
}

// Makes the column independent of the scan's memory. Each text cell is copied, including those
// that already view owned_, so a second call would copy them all again.
void Column::own_texts() {
    for (Cell& c : cells_)
        if (c.tag == Tag::Text) c.s = owned_.emplace_back(c.s);
}

void Column::put(size_t row, RuntimeValue v) {
    Cell& c = cells_[row];
    switch (v.kind()) {
        case RuntimeValue::Kind::Null: c = Cell{}; return;
        case RuntimeValue::Kind::Bool: c = Cell::boolean(*v.get_if<bool>()); return;
        case RuntimeValue::Kind::Integer: c = Cell::integer(*v.get_if<int64_t>()); return;
        case RuntimeValue::Kind::Float: c = Cell::real(*v.get_if<double>()); return;
        case RuntimeValue::Kind::String: put_owned_text(row, *v.get_if<std::string>()); return;
        default:
            c = Cell{};
            c.tag = Tag::Boxed;
            // The cell stores an index, not a pointer, so boxed_ may reallocate freely. The index
            // is taken before the push: the first boxed value gets 0.
            c.i = static_cast<int64_t>(boxed_.size());
            boxed_.push_back(std::move(v));
    }
}

// Text is copied into a string of its own here, so the returned value does not depend on the
// column or the scan.
RuntimeValue Column::value_of(const Cell& c) const {
    switch (c.tag) {
        case Tag::Null: return RuntimeValue::null();
        case Tag::Int: return RuntimeValue::integer(c.i);
        case Tag::Float: return RuntimeValue::float64(c.d);
        case Tag::Bool: return RuntimeValue::boolean(c.i != 0);
        case Tag::Text: return RuntimeValue::string(std::string(c.s));
        case Tag::Boxed: return boxed(c);
    }
    return RuntimeValue::null();
}

// The positions are all or nothing: names a, b with parsed names b, a give 1, 0, but with only b
// parsed both become SIZE_MAX. fill_run() relies on this when it tests just the first entry.
BatchReader::BatchReader(const NodeColumnScan& scan, std::vector<std::string> names,
                         const std::vector<std::string>* parsed_names)
    : scan_(scan), names_(std::move(names)) {
    // Where each name's parsed values sit among a batch's: past the end when it has none.
    for (const std::string& name : names_) {
        size_t at = SIZE_MAX;
        if (parsed_names) {
            auto it = std::find(parsed_names->begin(), parsed_names->end(), name);
            if (it != parsed_names->end()) at = static_cast<size_t>(it - parsed_names->begin());
        }
        parsed_at_.push_back(at);
        // A name the scan did not parse may sit in a document the batch no longer carries.
        if (at == SIZE_MAX) parsed_at_.assign(names_.size(), SIZE_MAX);
        if (at == SIZE_MAX) break;
    }
    parsed_at_.resize(names_.size(), SIZE_MAX);
}

// Table rows hold their id as 16 raw bytes in a fixed-width array, which are copied out; record
// rows already carry a NodeId.
NodeId BatchReader::id_at(size_t at) const {
    const NodeColumnRow& r = scan_.rows[at];
    if (r.table == NodeColumnRow::kRecordSource) return scan_.records[r.row].id;
    const NodeColumnBatch& b = scan_.tables[r.table]->batches[r.batch];
    NodeId id;
    std::copy_n(b.ids->GetValue(r.row), 16, id.bytes.begin());
    return id;
}

// Entry k belongs to names_[k] and stays a pair of nulls when the batch has no typed array for
// that name. The result is remembered by the batch's address, since neighbouring rows mostly share
// one; a call for another batch overwrites the vector behind the returned reference.
const std::vector<std::pair<const PropertyDef*, const arrow::Array*>>& BatchReader::typed_of(const NodeColumnBatch& b) {
    if (last_ == &b) return typed_;
    last_ = &b;
    typed_.assign(names_.size(), {nullptr, nullptr});
    for (const auto& [def, array] : b.typed) {
        auto it = std::find(names_.begin(), names_.end(), def->name);
        if (it != names_.end()) typed_[static_cast<size_t>(it - names_.begin())] = {def, array};
    }
    return typed_;
}

namespace {

// The entries of a document that is not plain, kept for the names read.
class NamedSink final : public record_json::PropertySink {
public:
    NamedSink(const std::vector<std::string>& names, Batch& b, size_t row) : names_(names), b_(b), row_(row) {}
    void null(std::string_view key) override { at(key, [&](Column& c) { c[row_] = Cell{}; }); }
    void boolean(std::string_view key, bool v) override { at(key, [&](Column& c) { c[row_] = Cell::boolean(v); }); }
    void integer(std::string_view key, int64_t v) override { at(key, [&](Column& c) { c[row_] = Cell::integer(v); }); }
    void real(std::string_view key, double v) override { at(key, [&](Column& c) { c[row_] = Cell::real(v); }); }
    void text(std::string_view key, std::string_view v) override {
        // Copied, so that the cell does not depend on how long the document reader keeps the text
        // it hands over.
        at(key, [&](Column& c) { c.put_owned_text(row_, v); });
    }
    void value(std::string_view key, Value v) override { at(key, [&](Column& c) { c.put(row_, v, false); }); }

private:
    template <class Put>
    void at(std::string_view key, Put&& put) {
        // Keys that nobody asked for match no column and are dropped. A key that occurs again
        // overwrites the cell, so the last entry wins.
        for (size_t k = 0; k < names_.size(); ++k)
            if (names_[k] == key) put(b_.columns[k]);
    }
    const std::vector<std::string>& names_;
    Batch& b_;
    size_t row_;
};

}  // namespace

// Fills one row across all columns and expects its cells to be Null already. Returns false when a
// typed value or the overflow document cannot be decoded; cells written up to then keep their
// values.
bool BatchReader::fill_table_row(Batch& b, size_t out, const NodeColumnBatch& nb, int64_t row) {
    const auto& typed = typed_of(nb);
    for (size_t k = 0; k < names_.size(); ++k) {
        const auto& [def, array] = typed[k];
        if (!array || array->IsNull(row)) continue;
        Column& col = b.columns[k];
        // The common declared kinds straight from their arrays; any other through the decoder.
        const auto kind = def->data_type.kind;
        const auto id = array->type_id();
        // Both the declared kind and the array's actual type must match before the static_cast,
        // because the cast itself checks nothing.
        if (kind == DataType::Kind::Int64 && id == arrow::Type::INT64) {
            col[out] = Cell::integer(static_cast<const arrow::Int64Array&>(*array).Value(row));
        } else if (kind == DataType::Kind::Float64 && id == arrow::Type::DOUBLE) {
            col[out] = Cell::real(static_cast<const arrow::DoubleArray&>(*array).Value(row));
        } else if (kind == DataType::Kind::Bool && id == arrow::Type::BOOL) {
            col[out] = Cell::boolean(static_cast<const arrow::BooleanArray&>(*array).Value(row));
        } else if (kind == DataType::Kind::Utf8 && id == arrow::Type::STRING) {
            col[out] = Cell::text(static_cast<const arrow::StringArray&>(*array).GetView(row));
        } else {
            auto v = nodes::column_value_at(*array, row, def->data_type);
            if (!v) return false;
            // The decoder may succeed without giving a value, which leaves the cell null. The
            // value is a local, so its text must be copied, not borrowed.
            if (*v) col.put(out, **v, false);
        }
    }
    if (!nb.overflow || !nb.overflow->IsValid(row)) return true;
    const std::string_view doc = nb.overflow->GetView(row);
    // The document's texts live as long as the scan: plain entries are viewed in place.
    if (record_json::scan_plain_properties(doc, entries_)) {
        // Cells are written only after the scan has accepted the whole document, so one that turns
        // out not to be plain leaves nothing behind before the sink reads it again from the start.
        for (const record_json::PlainEntry& e : entries_) {
            for (size_t k = 0; k < names_.size(); ++k) {
                if (names_[k] != e.key) continue;
                Cell& c = b.columns[k][out];
                switch (e.kind) {
                    case record_json::PlainEntry::Kind::Null: c = Cell{}; break;
                    case record_json::PlainEntry::Kind::Bool: c = Cell::boolean(e.i != 0); break;
                    case record_json::PlainEntry::Kind::Int: c = Cell::integer(e.i); break;
                    case record_json::PlainEntry::Kind::Real: c = Cell::real(e.d); break;
                    case record_json::PlainEntry::Kind::Text: c = Cell::text(e.text); break;
                }
            }
        }
        return true;
    }
    NamedSink sink(names_, b, out);
    return static_cast<bool>(record_json::read_properties(doc, sink));
}

// Fills `n` consecutive rows of one table batch, from `row` on, into the cells from `out` on.
// Going column by column lets the type be tested once per column instead of once per cell. A false
// return means undecodable data and a partly filled batch.
bool BatchReader::fill_run(Batch& b, size_t out, const NodeColumnBatch& nb, int64_t row, size_t n) {
    // Testing the first position is enough, as the constructor sets either all of them or none.
    const bool parsed = !nb.parsed.empty() && !names_.empty() && parsed_at_.front() != SIZE_MAX;
    // Documents still to scan go row by row.
    if (!parsed && nb.overflow) {
        for (size_t j = 0; j < n; ++j)
            if (!fill_table_row(b, out + j, nb, row + static_cast<int64_t>(j))) return false;
        return true;
    }
    const auto& typed = typed_of(nb);
    for (size_t k = 0; k < names_.size(); ++k) {
        Column& col = b.columns[k];
        if (const auto& [def, array] = typed[k]; array) {
            const auto kind = def->data_type.kind;
            const auto id = array->type_id();
            // Takes the array under its concrete type, so the value access in the loop needs no
            // further dispatch. Null slots are skipped and keep the Null set by reset().
            auto each = [&](const auto& a, auto&& cell) {
                for (size_t j = 0; j < n; ++j) {
                    const int64_t r = row + static_cast<int64_t>(j);
                    if (!a.IsNull(r)) col[out + j] = cell(a, r);
                }
            };
            if (kind == DataType::Kind::Int64 && id == arrow::Type::INT64) {
                each(static_cast<const arrow::Int64Array&>(*array), [](const auto& a, int64_t r) { return Cell::integer(a.Value(r)); });
            } else if (kind == DataType::Kind::Float64 && id == arrow::Type::DOUBLE) {
                each(static_cast<const arrow::DoubleArray&>(*array), [](const auto& a, int64_t r) { return Cell::real(a.Value(r)); });
            } else if (kind == DataType::Kind::Bool && id == arrow::Type::BOOL) {
                each(static_cast<const arrow::BooleanArray&>(*array), [](const auto& a, int64_t r) { return Cell::boolean(a.Value(r)); });
            } else if (kind == DataType::Kind::Utf8 && id == arrow::Type::STRING) {
                each(static_cast<const arrow::StringArray&>(*array), [](const auto& a, int64_t r) { return Cell::text(a.GetView(r)); });
            } else {
                for (size_t j = 0; j < n; ++j) {
                    const int64_t r = row + static_cast<int64_t>(j);
                    if (array->IsNull(r)) continue;
                    auto v = nodes::column_value_at(*array, r, def->data_type);
                    if (!v) return false;
                    if (*v) col.put(out + j, **v, false);
                }
            }
        }
        // A position past the end of this batch's parsed columns means it has no overflow values
        // for that name, and the typed values stand.
        const OverflowColumn* values = parsed && parsed_at_[k] < nb.parsed.size() ? nb.parsed[parsed_at_[k]].get() : nullptr;
        if (!values) continue;
        for (size_t j = 0; j < n; ++j) {
            const auto at = static_cast<size_t>(row) + j;
            Cell& c = col[out + j];
            switch (values->kind(at)) {
                // Absent and Null differ: an absent entry keeps what the typed array gave, an
                // explicit null erases it.
                case OverflowColumn::Kind::Absent: break;
                case OverflowColumn::Kind::Null: c = Cell{}; break;
                case OverflowColumn::Kind::Bool: c = Cell::boolean(values->boolean(at)); break;
                case OverflowColumn::Kind::Int: c = Cell::integer(values->integer(at)); break;
                case OverflowColumn::Kind::Real: c = Cell::real(values->real(at)); break;
                // The parsed column lives as long as the scan's batches.
                case OverflowColumn::Kind::Text: c = Cell::text(values->text(at)); break;
                case OverflowColumn::Kind::Other: col.put(out + j, values->other(at), true); break;
                case OverflowColumn::Kind::Broken: return false;
            }
        }
    }
    return true;
}

// `begin` must not exceed total(), because the row count is an unsigned difference. The last batch
// may be shorter than the others. After a false return the batch is incomplete and must not be
// used.
bool BatchReader::fill(Batch& b, size_t begin) {
    const size_t end = std::min(total(), begin + rows_per_batch());
    b.begin = begin;
    b.rows = end - begin;
    b.columns.resize(names_.size());
    for (Column& c : b.columns) c.reset(b.rows);
    b.selection.resize(b.rows);
    // Every row starts out selected, in order.
    for (size_t i = 0; i < b.rows; ++i) b.selection[i] = static_cast<uint32_t>(i);
    for (size_t i = 0; i < b.rows; ++i) {
        const NodeColumnRow& r = scan_.rows[begin + i];
        if (r.table == NodeColumnRow::kRecordSource) {
            const PropertyMap& props = scan_.records[r.row].properties;
            for (size_t k = 0; k < names_.size(); ++k) {
                auto it = props.find(names_[k]);
                // Borrowing is possible because the records belong to the scan, whose text the
                // cells may view. A property the record lacks leaves its cell null.
                if (it != props.end()) b.columns[k].put(i, it->second, true);
            }
            continue;
        }
        // A run of answer rows at consecutive rows of one table batch is filled column by column.
        size_t n = 1;
        // Rows 5, 6, 7, 9 of one batch give a run of three and a run of one. A change of table or
        // batch also ends the run.
        while (i + n < b.rows) {
            const NodeColumnRow& next = scan_.rows[begin + i + n];
            if (next.table != r.table || next.batch != r.batch || next.row != r.row + n) break;
            ++n;
        }
        const NodeColumnBatch& nb = scan_.tables[r.table]->batches[r.batch];
        if (!fill_run(b, i, nb, r.row, n)) return false;
        // The loop's own increment adds the last step, so after a run of three at i = 0 the next
        // pass starts at 3.
        i += n - 1;
    }
    return true;
}

}  // namespace korvel::columnar
