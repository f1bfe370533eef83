/*
 * Turns node records and column scans into one Arrow table: fixed columns first, then one column
 * per property name in ascending name order. There are two routes. nodes_to_table walks records
 * and builds each column whole, while the column route fills a Run per span of rows, in parallel,
 * and node_runs_to_table later joins the runs as chunks. A Run comes from build_run, which writes
 * ids, labels and versions straight into buffers and sends each property value to a CellColumn.
 * NodeRunBuilder collects runs part by part through its sink, and its finish must come after those
 * parts were delivered, since it puts them in the order of the scan's pieces.
 */
#include "query/exec/node_arrow.h"

#include <arrow/array/concatenate.h>
#include <arrow/builder.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/property_document.h"
#include "core/runtime/threads.h"
#include "query/exec/arrow_rows.h"
#include "storage/read/scan_memory_pool.h"
#include "storage/sst/nodes/node_batch_decode.h"

namespace korvel::arrow_rows {
namespace {

using K = Value::Kind;

// One property column: the value of each node (null where it has none).
using Cells = std::vector<const Value*>;

// The one scalar kind a column holds (Null when it holds nothing), or none for anything the
// direct builders do not take.
std::optional<K> column_kind(const Cells& cells) {
    // Null means no value seen yet, so an empty or all-null column comes back as Null and not as
    // none. Cells null, 3, 4 give I64; cells 3, 4.5 give none, because integers are not widened to
    // doubles.
    K kind = K::Null;
    for (const Value* v : cells) {
        if (v == nullptr || v->kind() == K::Null) continue;
        const K k = v->kind();
        switch (k) {
            case K::Bool: case K::I64: case K::F64: case K::Str: case K::Bytes: case K::Date: case K::DateTime:
                break;
            default:
                return std::nullopt;
        }
        // One differing value is enough to send the whole column to general_column.
        if (kind != K::Null && kind != k) return std::nullopt;
        kind = k;
    }
    return kind;
}

// The append callback sees only cells that hold a value, so it needs no null handling; null
// pointers and Null values both become Arrow nulls here, which keeps the array as long as `cells`.
template <class Builder, class Append>
arrow::Result<std::shared_ptr<arrow::Array>> build(const Cells& cells, Builder builder, Append append) {
    ARROW_RETURN_NOT_OK(builder.Reserve(static_cast<int64_t>(cells.size())));
    for (const Value* v : cells) {
        if (v == nullptr || v->kind() == K::Null) {
            ARROW_RETURN_NOT_OK(builder.AppendNull());
        } else {
            ARROW_RETURN_NOT_OK(append(builder, *v));
        }
    }
    return builder.Finish();
}

// `kind` must be what column_kind returned for these same cells: the callbacks dereference get_if
// without testing it, so a cell of another kind would be read through a bad pointer.
arrow::Result<std::shared_ptr<arrow::Array>> property_column(const Cells& cells, K kind) {
    switch (kind) {
        case K::Null: {
            arrow::NullBuilder b;
            ARROW_RETURN_NOT_OK(b.AppendNulls(static_cast<int64_t>(cells.size())));
            return b.Finish();
        }
        case K::Bool:
            return build(cells, arrow::BooleanBuilder(),
                         [](auto& b, const Value& v) { return b.Append(*v.get_if<bool>()); });
        case K::I64:
            return build(cells, arrow::Int64Builder(),
                         [](auto& b, const Value& v) { return b.Append(*v.get_if<int64_t>()); });
        case K::F64:
            return build(cells, arrow::DoubleBuilder(),
                         [](auto& b, const Value& v) { return b.Append(*v.get_if<double>()); });
        case K::Str:
            return build(cells, arrow::StringBuilder(),
                         [](auto& b, const Value& v) { return b.Append(*v.get_if<std::string>()); });
        case K::Bytes:
            return build(cells, arrow::BinaryBuilder(),
                         [](auto& b, const Value& v) { return b.Append(v.get_if<ByteString>()->bytes); });
        case K::Date:
            return build(cells, arrow::Date32Builder(),
                         [](auto& b, const Value& v) { return b.Append(v.get_if<DateDays>()->days); });
        case K::DateTime:
            // Microseconds in UTC, the same type direct_type gives, so a date-time property has
            // one Arrow type on both routes.
            return build(cells,
                         arrow::TimestampBuilder(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                                 arrow::default_memory_pool()),
                         [](auto& b, const Value& v) { return b.Append(v.get_if<DateTimeMicros>()->micros); });
        default:
            return arrow::Status::Invalid("no direct column for this kind");
    }
}

// A column of other values, built as the query results build theirs.
arrow::Result<std::shared_ptr<arrow::Array>> general_column(const Cells& cells, const std::string& name) {
    // One single-column row per cell. A null pointer leaves its row without an entry, while a cell
    // holding a Null value still gets one.
    std::vector<Row> rows(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i]) rows[i].emplace(name, RuntimeValue::from_value(*cells[i]));
    }
    ARROW_ASSIGN_OR_RAISE(auto table, arrow_rows::rows_to_table({name}, rows));
    const auto& column = table->column(0);
    if (column->num_chunks() == 1) return column->chunk(0);
    // The callers want one array per column, so a column that came back in pieces is joined.
    return arrow::Concatenate(column->chunks());
}


// ---- The column path: runs of output rows built straight from table columns.

// The column path's buffers come from the scans' pool, which keeps large blocks for the next scan.
arrow::MemoryPool* run_pool() { return scan_memory::pool(); }

// Caps the tasks that build runs or property chunks side by side at eight, however many hardware
// threads there are.
size_t worker_threads() { return std::min<size_t>(8, hardware_threads()); }

// One property value of one output row. Scalar kinds are held inline (text in the column's
// arena); any other kind sits in the column's `others`.
struct Cell {
    // The union holds `i` for Bool, I64, Date and DateTime and `d` for F64; `kind` says which
    // member may be read.
    int64_t row;
    K kind;
    union {
        int64_t i;
        double d;
    };
    // For a kind outside the direct ones this is the position in `others_`, and `length` stays 0.
    uint64_t text = 0;  // Str / Bytes: offset and length in the arena; other kinds: index
    uint32_t length = 0;
};

// The kinds listed here are the ones direct_type, CellColumn::append and CellColumn::to_cells also
// handle. The lists have to change together: a kind missing from direct_type would get a
// null-typed builder, which append cannot cast.
bool direct_kind(K k) {
    switch (k) {
        case K::Null: case K::Bool: case K::I64: case K::F64: case K::Str: case K::Bytes: case K::Date:
        case K::DateTime:
            return true;
        default:
            return false;
    }
}

// These are the types property_column's builders produce, so a property of one kind has the same
// column type whether it came from records or from runs. Null falls to the default and gives
// Arrow's null type.
std::shared_ptr<arrow::DataType> direct_type(K kind) {
    switch (kind) {
        case K::Bool: return arrow::boolean();
        case K::I64: return arrow::int64();
        case K::F64: return arrow::float64();
        case K::Str: return arrow::utf8();
        case K::Bytes: return arrow::binary();
        case K::Date: return arrow::date32();
        case K::DateTime: return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
        default: return arrow::null();
    }
}

// One property's values over a run of rows, given in ascending row order; a second value for a
// row replaces the first, as a map's insert_or_assign does. While every value has one direct
// kind they go straight into an Arrow builder; anything else turns the column into cells.
// Ends the calling put on a failed step, keeping the first failure for status().
#define KORVEL_TRY_STATUS(expr)           \
    do {                                  \
        arrow::Status st_ = (expr);       \
        if (!st_.ok()) {                  \
            if (status_.ok()) status_ = st_; \
            return;                       \
        }                                 \
    } while (false)

// Starts in builder mode and moves to cells mode at most once, never back. In builder mode with a
// builder present, the builder's length equals `filled_` after each successful put. The puts
// return nothing: a failure is kept in `status_`, which has to be read before the column is used.
class CellColumn {
public:
    // Only notes the run's length; nothing is allocated until the first value. It must come before
    // the first put, because the builder's capacity and the null padding at the end are both
    // worked out from it.
    void reserve(int64_t rows) { rows_ = rows; }

    void put_null(int64_t row) { put(row, K::Null, 0, 0, {}); }
    // Serves the four kinds stored as an integer: Bool as 0 or 1, I64, Date as days and DateTime
    // as microseconds.
    void put_i64(int64_t row, K kind, int64_t v) { put(row, kind, v, 0, {}); }
    void put_f64(int64_t row, double v) { put(row, K::F64, 0, v, {}); }
    // `kind` is Str or Bytes. The bytes are copied into the builder or the arena during the call,
    // so the view need not outlive it.
    void put_text(int64_t row, K kind, std::string_view v) { put(row, kind, 0, 0, v); }
    void put_value(int64_t row, Value v) {
        switch (v.kind()) {
            case K::Null: return put_null(row);
            case K::Bool: return put_i64(row, K::Bool, *v.get_if<bool>() ? 1 : 0);
            case K::I64: return put_i64(row, K::I64, *v.get_if<int64_t>());
            case K::F64: return put_f64(row, *v.get_if<double>());
            case K::Str: return put_text(row, K::Str, *v.get_if<std::string>());
            case K::Bytes: return put_text(row, K::Bytes, v.get_if<ByteString>()->bytes);
            case K::Date: return put_i64(row, K::Date, v.get_if<DateDays>()->days);
            case K::DateTime: return put_i64(row, K::DateTime, v.get_if<DateTimeMicros>()->micros);
            default: {
                // No Arrow builder takes this kind, so earlier values are moved to cells first;
                // put_cell then either adds this value or replaces the one the same row already
                // had.
                KORVEL_TRY_STATUS(to_cells());
                Cell c = make(row, v.kind());
                c.text = others_.size();
                others_.push_back(std::move(v));
                put_cell(c);
            }
        }
    }
    const arrow::Status& status() const { return status_; }

    // The one direct kind of every value (Null when none has a value), or none.
    std::optional<K> kind() const {
        if (!cells_mode_) return kind_;
        K kind = K::Null;
        for (const Cell& c : cells_) {
            if (c.kind == K::Null) continue;
            if (!direct_kind(c.kind) || (kind != K::Null && kind != c.kind)) return std::nullopt;
            kind = c.kind;
        }
        return kind;
    }
    // The run's array when kind() gave a kind; `kind` is the column's over every run.
    arrow::Result<std::shared_ptr<arrow::Array>> finish(K kind) {
        if (cells_mode_) return arrow::Status::Invalid("cells have no direct array");
        // Without a builder this run held nothing but nulls. It takes its type from `kind`, the
        // kind found over the other runs, so that the chunks of one column agree in type.
        if (!builder_) return arrow::MakeArrayOfNull(direct_type(kind), rows_, run_pool());
        // Rows after the last put have no entry yet. With 10 rows and a last put at row 6,
        // `filled_` is 7 and three nulls are added.
        ARROW_RETURN_NOT_OK(builder_->AppendNulls(rows_ - filled_));
        return builder_->Finish();
    }
    // Every value as Values, by row (null where a row has none).
    arrow::Status values(std::vector<std::optional<Value>>& out) {
        // Values are read from cells alone, so a column still in builder mode is converted here.
        // That empties the builder and leaves the column in cells mode.
        ARROW_RETURN_NOT_OK(to_cells());
        out.assign(static_cast<size_t>(rows_), std::nullopt);
        // Rows no cell names keep nullopt, while a cell of kind Null gives a present Value that is
        // null. Both end up as null in the column.
        for (const Cell& c : cells_) out[static_cast<size_t>(c.row)] = value(c);
        return arrow::Status::OK();
    }

private:

    void put(int64_t row, K kind, int64_t i, double d, std::string_view text) {
        // Stays on the builder while the row is new and the kind fits; a null fits any kind, and
        // any direct kind fits a column with only nulls so far. A second value for the last row
        // must leave this path, since a builder cannot take back what it appended. For example, 5
        // at row 0 and then "ab" at row 3 turns the column into two cells, row 0 with 5 and row 3
        // with a text of length 2.
        if (!cells_mode_ && row != last_row_ && (kind == K::Null || kind_ == K::Null || kind == kind_)) {
            if (kind != K::Null && !builder_) {
                // The first real value fixes the column's kind. Nulls put before it were not
                // appended, so `filled_` is still 0 at this point.
                kind_ = kind;
                KORVEL_TRY_STATUS(arrow::MakeBuilder(run_pool(), direct_type(kind), &builder_));
                KORVEL_TRY_STATUS(builder_->Reserve(rows_));
                // Texts of one property tend to one length: room for the run at the first one's.
                if (kind == K::Str || kind == K::Bytes) {
                    const auto room = static_cast<int64_t>(text.size() + 1) * (rows_ - row);
                    KORVEL_TRY_STATUS(static_cast<arrow::BinaryBuilder&>(*builder_).ReserveData(room));
                }
            }
            // Set for nulls too, even without a builder, so that a later value for the same row is
            // recognised as a replacement.
            last_row_ = row;
            if (!builder_) return;  // nulls only so far: the rows say where they are
            // Pads the rows that were skipped or were null before the builder existed. A first
            // value at row 2 finds `filled_` at 0, so two nulls go in and the value lands at index
            // 2.
            if (row > filled_) KORVEL_TRY_STATUS(builder_->AppendNulls(row - filled_));
            // Relies on rows never going back: a lower row would be appended at the end and would
            // set `filled_` below the builder's length.
            filled_ = row + 1;
            if (kind == K::Null) KORVEL_TRY_STATUS(builder_->AppendNull());
            else KORVEL_TRY_STATUS(append(kind, i, d, text));
            return;
        }
        // Does nothing when the column already holds cells, so this line serves both the switch
        // and each later put.
        KORVEL_TRY_STATUS(to_cells());
        Cell c = make(row, kind);
        if (kind == K::F64) {
            c.d = d;
        } else if (kind == K::Str || kind == K::Bytes) {
            // The offset is taken before the append, so it points at the first byte of this text.
            c.text = arena_.size();
            c.length = static_cast<uint32_t>(text.size());
            arena_.append(text);
        } else {
            c.i = i;
        }
        put_cell(c);
    }
#undef KORVEL_TRY_STATUS

    // The builder holds room for a value per row of the run and each row gets one at most, so
    // fixed-width values need no check; text needs room for its bytes.
    arrow::Status append(K kind, int64_t i, double d, std::string_view text) {
        // The casts hold because the builder was made from direct_type(kind_) and put lets through
        // only values of that kind.
        switch (kind) {
            case K::Bool: static_cast<arrow::BooleanBuilder&>(*builder_).UnsafeAppend(i != 0); break;
            case K::I64: static_cast<arrow::Int64Builder&>(*builder_).UnsafeAppend(i); break;
            case K::F64: static_cast<arrow::DoubleBuilder&>(*builder_).UnsafeAppend(d); break;
            case K::Str: case K::Bytes: {
                // StringBuilder derives from BinaryBuilder, so one case appends both texts and
                // bytes. UnsafeAppend does no bounds check, so when the data room left is smaller
                // than the text, the checked Append, which can grow the buffer, is used instead.
                auto& b = static_cast<arrow::BinaryBuilder&>(*builder_);
                if (b.value_data_capacity() - b.value_data_length() < static_cast<int64_t>(text.size())) return b.Append(text);
                b.UnsafeAppend(text);
                break;
            }
            case K::Date: static_cast<arrow::Date32Builder&>(*builder_).UnsafeAppend(static_cast<int32_t>(i)); break;
            case K::DateTime: static_cast<arrow::TimestampBuilder&>(*builder_).UnsafeAppend(i); break;
            default: return arrow::Status::Invalid("not a direct kind");
        }
        return arrow::Status::OK();
    }

    // The builder's values as cells (rows without a value have none), from now on.
    arrow::Status to_cells() {
        // Makes a repeated call free; put and values call this without looking at the mode.
        if (cells_mode_) return arrow::Status::OK();
        cells_mode_ = true;
        if (!builder_) {
            // Only nulls were given: the last row's null is the one that can be replaced.
            if (last_row_ >= 0) cells_.push_back(make(last_row_, K::Null));
            return arrow::Status::OK();
        }
        std::shared_ptr<arrow::Array> a;
        // Finish hands over the array and leaves the builder empty. The values now exist only in
        // `a` until the loop has copied them, and dropping the builder keeps later code from
        // taking it for the column's data.
        ARROW_RETURN_NOT_OK(builder_->Finish(&a));
        builder_.reset();
        for (int64_t row = 0; row < a->length(); ++row) {
            Cell c = make(row, a->IsNull(row) ? K::Null : kind_);
            // Nulls of earlier rows are dropped, since a row without a cell already reads as null.
            // An array of null, 7, null whose last row is 2 gives cells for rows 1 and 2.
            if (row != last_row_ && c.kind == K::Null) continue;
            switch (c.kind) {
                case K::Null: break;
                case K::Bool: c.i = static_cast<const arrow::BooleanArray&>(*a).Value(row); break;
                case K::I64: c.i = static_cast<const arrow::Int64Array&>(*a).Value(row); break;
                case K::F64: c.d = static_cast<const arrow::DoubleArray&>(*a).Value(row); break;
                case K::Date: c.i = static_cast<const arrow::Date32Array&>(*a).Value(row); break;
                case K::DateTime: c.i = static_cast<const arrow::TimestampArray&>(*a).Value(row); break;
                default: {
                    // Str and Bytes both arrive here. The view points into `a`, which goes away at
                    // the end of the function, so the bytes are copied into the arena.
                    const std::string_view v = static_cast<const arrow::BinaryArray&>(*a).GetView(row);
                    c.text = arena_.size();
                    c.length = static_cast<uint32_t>(v.size());
                    arena_.append(v);
                }
            }
            cells_.push_back(c);
        }
        return arrow::Status::OK();
    }

    // Looks only at the last cell, which is enough because rows arrive in ascending order. A
    // replaced cell's text or other value stays behind in `arena_` or `others_`, with nothing
    // pointing at it.
    void put_cell(const Cell& c) {
        if (!cells_.empty() && cells_.back().row == c.row) {
            cells_.back() = c;
        } else {
            cells_.push_back(c);
        }
    }
    // Zeroing `i` gives the union a defined value for kinds that do not use it.
    static Cell make(int64_t row, K kind) {
        Cell c;
        c.row = row;
        c.kind = kind;
        c.i = 0;
        return c;
    }
    // The view is into `arena_`, so it must not be kept across an append to it.
    std::string_view text(const Cell& c) const { return std::string_view(arena_).substr(c.text, c.length); }
    Value value(const Cell& c) const {
        switch (c.kind) {
            case K::Null: return Value();
            case K::Bool: return Value::boolean(c.i != 0);
            case K::I64: return Value::i64(c.i);
            case K::F64: return Value::f64(c.d);
            case K::Str: return Value::str(std::string(text(c)));
            case K::Bytes: return Value::bytes(std::string(text(c)));
            case K::Date: return Value::date(static_cast<int32_t>(c.i));
            case K::DateTime: return Value::date_time(c.i);
            default: return others_[c.text];
        }
    }

    // Length of the array to be built, not the number of values put so far.
    int64_t rows_ = 0;
    arrow::Status status_;
    // Builder mode.
    K kind_ = K::Null;
    // Null until the first value that is not null, and again once the column holds cells.
    std::unique_ptr<arrow::ArrayBuilder> builder_;
    // Rows already in the builder, nulls included; also the row the next append would land on.
    int64_t filled_ = 0;
    // Row of the latest put in builder mode, or -1 before any. It runs ahead of `filled_` while
    // the column has only nulls.
    int64_t last_row_ = -1;
    // Cells mode.
    bool cells_mode_ = false;
    // In ascending row order with one cell per row at most, which put_cell keeps up.
    std::vector<Cell> cells_;
    // Texts of the cells back to back. Cells refer to it by offset and not by pointer, so growing
    // it does not upset them.
    std::string arena_;
    std::vector<Value> others_;
};

// Short texts compared without a library call (keys are a few bytes).
inline bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k]) return false;
    return true;
}

// The output columns of one run of rows.
struct Run {
    // Set before the first call of column(), because each new property column takes its length
    // from it.
    int64_t rows = 0;
    std::vector<std::shared_ptr<arrow::Array>> fixed;  // id, label, labels, lsn, schema_version
    // In order of first appearance in the run. Positions in it are what `index` and the hints
    // hold, so entries are not reordered or removed.
    std::vector<std::pair<std::string, CellColumn>> properties;
    // Where each name is, and the property a row's n-th key most likely names.
    std::unordered_map<std::string, size_t> index;
    std::vector<record_json::PlainEntry> entries;  // scratch of the overflow reader

    // Finds or adds the column for `name`, first trying the position after the previous match, so
    // rows that repeat the same key order skip the hash lookup. With columns a, b, c, a row
    // holding a and c matches a at 0, fails on b at 1, finds c through `index` and leaves the hint
    // at 3. The reference is good only until the next new name, which may reallocate `properties`.
    CellColumn& column(std::string_view name, size_t& hint) {
        if (hint < properties.size() && same_text(properties[hint].first, name)) return properties[hint++].second;
        auto it = index.find(std::string(name));
        if (it == index.end()) {
            it = index.emplace(std::string(name), properties.size()).first;
            properties.emplace_back(std::string(name), CellColumn());
            // Done at creation, before the caller's first put, so that the builder is sized for
            // the whole run.
            properties.back().second.reserve(rows);
        }
        hint = it->second + 1;
        return properties[it->second].second;
    }
};

// The UUID text of 16 id bytes, lowercase with hyphens.
void append_uuid(char* out, const uint8_t* b) {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < 16; ++i) {
        // Hyphens go before bytes 4, 6, 8 and 10, so 32 digits and 4 hyphens fill exactly 36
        // characters. No terminator is written, as the next id starts right behind. A byte 0xA7
        // becomes "a7".
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = kHex[b[i] >> 4];
        out[o++] = kHex[b[i] & 15];
    }
}

// An overflow document's entries into the run's columns at one row.
class RunSink final : public record_json::PropertySink {
public:
    // One sink serves one row of one run, and its hint starts at the first property, where the
    // document's first key is tried.
    RunSink(Run& run, int64_t row) : run_(run), row_(row) {}
    void null(std::string_view key) override { column(key).put_null(row_); }
    void boolean(std::string_view key, bool v) override { column(key).put_i64(row_, K::Bool, v ? 1 : 0); }
    void integer(std::string_view key, int64_t v) override { column(key).put_i64(row_, K::I64, v); }
    void real(std::string_view key, double v) override { column(key).put_f64(row_, v); }
    void text(std::string_view key, std::string_view v) override { column(key).put_text(row_, K::Str, v); }
    void value(std::string_view key, Value v) override { column(key).put_value(row_, std::move(v)); }

private:
    CellColumn& column(std::string_view key) { return run_.column(key, hint_); }
    Run& run_;
    int64_t row_;
    size_t hint_ = 0;
};

// Bridges Arrow's status to the storage layer's result type; arrow_result does the same for calls
// that give back a value.
StorageResult<void> arrow_ok(const arrow::Status& st) {
    if (st.ok()) return {};
    return err(StorageError::invariant("arrow build: " + st.ToString()));
}

template <class T>
StorageResult<T> arrow_result(arrow::Result<T> r) {
    if (!r.ok()) return err(StorageError::invariant("arrow build: " + r.status().ToString()));
    return std::move(r).ValueUnsafe();
}

// A builder step of one row: a bare status check, as the rows are many.
#define KORVEL_ROW_STATUS(expr)                         \
    do {                                                \
        if (arrow::Status st_ = (expr); !st_.ok()) {    \
            return err(StorageError::invariant("arrow build: " + st_.ToString())); \
        }                                               \
    } while (false)

// The label names of table rows, remembered by the rows' label ids and scope: a table's rows
// repeat a few lists.
class LabelNames {
public:
    // Valid until the next call.
    const std::vector<const std::string*>& of(const NodeColumnBatch& b, int64_t row,
                                              const std::vector<std::string>& dictionary, const std::string& scope) {
        // `key_` is a member so that its memory is reused from row to row. A row with a null label
        // list leaves it empty.
        key_.clear();
        if (b.labels && !b.labels->IsNull(row)) {
            const auto& ids = static_cast<const arrow::UInt32Array&>(*b.labels->values());
            // A null id is skipped as an id beyond the dictionary is: both may share a key.
            for (int64_t i = b.labels->value_offset(row); i < b.labels->value_offset(row + 1); ++i)
                key_.push_back(ids.IsNull(i) ? UINT32_MAX : ids.Value(i));
        }
        // Scopes are compared by address, so each scope string has to stay alive and in place
        // while this object is used. The dictionary is not part of the key, so one object must
        // serve only one dictionary.
        for (const Entry& e : entries_)
            if (e.scope == &scope && same_ids(e.key)) return e.names;
        // At sixteen entries the one added first makes room, whether or not it was used recently.
        // Removing or adding an entry moves the others, which is why a returned list must not be
        // held across calls.
        if (entries_.size() == kKept) entries_.erase(entries_.begin());
        Entry& e = entries_.emplace_back();
        e.scope = &scope;
        e.key = key_;
        nodes::row_label_names(b, row, dictionary, scope, e.names);
        return e.names;
    }

private:
    bool same_ids(const std::vector<uint32_t>& key) const {
        if (key.size() != key_.size()) return false;
        for (size_t k = 0; k < key.size(); ++k)
            if (key[k] != key_[k]) return false;
        return true;
    }

    static constexpr size_t kKept = 16;
    struct Entry {
        const std::string* scope;
        std::vector<uint32_t> key;
        std::vector<const std::string*> names;
    };
    std::vector<uint32_t> key_;
    std::vector<Entry> entries_;
};

// One output row: a record, or a located row of a table whose rows without label ids carry `scope`.
struct RowAt {
    // When set, the row is this record and the other fields are ignored; otherwise `batch`, `row`
    // and `scope` must be filled in. None of the pointers owns anything, so what they point to
    // must outlive the build.
    const NodeRecord* record = nullptr;
    const NodeColumnBatch* batch = nullptr;
    int64_t row = 0;
    const std::string* scope = nullptr;
};

// A run of `count` output rows, the i-th at(i).
template <class At>
StorageResult<Run> build_run(const std::vector<std::string>& dictionary, size_t count, At at) {
    // Fills every column in one pass over the rows. at(i) is called once per row in ascending
    // order, which gives the property columns the row order they need.
    Run run;
    run.rows = static_cast<int64_t>(count);
    // Ids are 36 characters each: their texts are written in place, the offsets known ahead.
    if (36 * run.rows > INT32_MAX) return err(StorageError::invariant("arrow build: run too large"));
    // Offsets are 32-bit, so a run can hold at most 59,652,323 ids. A run of 65,536 rows takes
    // 2,359,296 bytes of text and 262,148 bytes of offsets.
    auto id_text = KORVEL_TRY(arrow_result(arrow::AllocateBuffer(36 * run.rows, run_pool())));
    auto id_offsets = KORVEL_TRY(arrow_result(arrow::AllocateBuffer(4 * (run.rows + 1), run_pool())));
    {
        auto* offsets = reinterpret_cast<int32_t*>(id_offsets->mutable_data());
        // The loop includes `run.rows` itself, because n strings need n + 1 offsets: two ids give
        // 0, 36, 72.
        for (int64_t i = 0; i <= run.rows; ++i) offsets[i] = static_cast<int32_t>(36 * i);
    }
    char* const id_out = reinterpret_cast<char*>(id_text->mutable_data());
    arrow::StringBuilder first(run_pool());
    // The list builder's child, held here as well so that label texts can be appended to it
    // directly. They fall into the list opened last, so labels.Append() has to come before a row's
    // labels.
    auto label_values = std::make_shared<arrow::StringBuilder>(run_pool());
    arrow::ListBuilder labels(run_pool(), label_values);
    // LSNs and schema versions are never null: plain buffers, written in place.
    auto lsn_values = KORVEL_TRY(arrow_result(arrow::AllocateBuffer(8 * run.rows, run_pool())));
    auto version_values = KORVEL_TRY(arrow_result(arrow::AllocateBuffer(8 * run.rows, run_pool())));
    // Raw pointers into buffers that are handed to their arrays only after the loop, so they are
    // good for every row.
    auto* const lsns = reinterpret_cast<int64_t*>(lsn_values->mutable_data());
    auto* const versions = reinterpret_cast<int64_t*>(version_values->mutable_data());
    KORVEL_TRY(arrow_ok(first.Reserve(run.rows)));
    KORVEL_TRY(arrow_ok(labels.Reserve(run.rows)));
    KORVEL_TRY(arrow_ok(label_values->Reserve(run.rows)));
    // Eight bytes of label text per row is only a starting size; the checked Append calls grow the
    // buffer when labels are longer.
    KORVEL_TRY(arrow_ok(label_values->ReserveData(8 * run.rows)));
    KORVEL_TRY(arrow_ok(first.ReserveData(8 * run.rows)));
    // One per run, so tasks that build runs in parallel share no label cache and the object meets
    // just one dictionary.
    LabelNames label_names;
    static const std::string kNoLabel;
    for (size_t i = 0; i < count; ++i) {
        const auto out = static_cast<int64_t>(i);
        const RowAt r = at(i);
        if (r.record) {
            const NodeRecord& n = *r.record;
            append_uuid(id_out + 36 * i, n.id.bytes.data());
            // A row without labels still appends one text, as every row must add exactly one entry
            // to this column to keep it in line with the others.
            KORVEL_ROW_STATUS(first.Append(n.labels.empty() ? kNoLabel : *n.labels.begin()));
            KORVEL_ROW_STATUS(labels.Append());
            for (const auto& l : n.labels) KORVEL_ROW_STATUS(label_values->Append(l));
            lsns[i] = static_cast<int64_t>(n.lsn);
            versions[i] = static_cast<int64_t>(n.schema_version);
            size_t hint = 0;
            // put_value takes its value by copy here, so the record is left unchanged and need not
            // outlive the run.
            for (const auto& [name, value] : n.properties) run.column(name, hint).put_value(out, value);
            continue;
        }
        const NodeColumnBatch& b = *r.batch;
        const int64_t row = r.row;
        append_uuid(id_out + 36 * i, b.ids->GetValue(row));
        const auto& names = label_names.of(b, row, dictionary, *r.scope);
        KORVEL_ROW_STATUS(first.Append(names.empty() ? kNoLabel : *names.front()));
        // Opened even for a row without names, which then has an empty list and not a null.
        KORVEL_ROW_STATUS(labels.Append());
        for (const std::string* l : names) KORVEL_ROW_STATUS(label_values->Append(*l));
        lsns[i] = static_cast<int64_t>(b.lsn->Value(row));
        versions[i] = static_cast<int64_t>(b.schema_version->Value(row));
        // Typed values first: an overflow entry of the same name replaces them.
        size_t hint = 0;
        for (const auto& [def, array] : b.typed) {
            auto v = KORVEL_TRY(nodes::column_value_at(*array, row, def->data_type));
            // A typed column without a value puts nothing; the gap is filled with null when a
            // later row is put or when the column is finished.
            if (v) run.column(def->name, hint).put_value(out, std::move(*v));
        }
        if (b.overflow && b.overflow->IsValid(row)) {
            const std::string_view doc = b.overflow->GetView(row);
            // The plain scan fills `run.entries` before anything is put, so when it declines a
            // document, none of that document's entries has reached the columns and the sink
            // reader can start from the beginning.
            if (record_json::scan_plain_properties(doc, run.entries)) {
                // A fresh hint for the document's keys, separate from the one used for the typed
                // columns. It hides the `at` callback within this block.
                size_t at = 0;
                for (const record_json::PlainEntry& e : run.entries) {
                    // Used up before the next call of column(), which could move the column.
                    CellColumn& col = run.column(e.key, at);
                    switch (e.kind) {
                        case record_json::PlainEntry::Kind::Null: col.put_null(out); break;
                        case record_json::PlainEntry::Kind::Bool: col.put_i64(out, K::Bool, e.i); break;
                        case record_json::PlainEntry::Kind::Int: col.put_i64(out, K::I64, e.i); break;
                        case record_json::PlainEntry::Kind::Real: col.put_f64(out, e.d); break;
                        case record_json::PlainEntry::Kind::Text: col.put_text(out, K::Str, e.text); break;
                    }
                }
            } else {
                RunSink sink(run, out);
                // A document that cannot be read fails the whole run; the row is not skipped.
                if (auto read = record_json::read_properties(doc, sink); !read) return err(StorageError(std::move(read).error()));
            }
        }
    }
    run.fixed.resize(5);
    // No validity bitmap is passed, so no id is null. The same goes for the two integer arrays
    // below.
    run.fixed[0] = std::make_shared<arrow::StringArray>(run.rows, std::shared_ptr<arrow::Buffer>(std::move(id_offsets)),
                                                        std::shared_ptr<arrow::Buffer>(std::move(id_text)));
    KORVEL_TRY(arrow_ok(first.Finish(&run.fixed[1])));
    KORVEL_TRY(arrow_ok(labels.Finish(&run.fixed[2])));
    run.fixed[3] = std::make_shared<arrow::Int64Array>(run.rows, std::shared_ptr<arrow::Buffer>(std::move(lsn_values)));
    run.fixed[4] = std::make_shared<arrow::Int64Array>(run.rows, std::shared_ptr<arrow::Buffer>(std::move(version_values)));
    return run;
}

// One property over every run: typed run by run when every value shares one direct kind, else
// built whole as the row path builds it.
arrow::Result<std::shared_ptr<arrow::ChunkedArray>> property_over_runs(const std::string& name,
                                                                       std::vector<Run>& runs,
                                                                       const ReadContext& ctx) {
    // Stays null for a run in which no row has the property.
    std::vector<CellColumn*> cols(runs.size(), nullptr);
    std::optional<K> kind = K::Null;
    bool mixed = false;
    // Every run's column is found even once the kinds differ: the general path reads them all.
    for (size_t r = 0; r < runs.size(); ++r) {
        auto it = runs[r].index.find(name);
        if (it == runs[r].index.end()) continue;
        cols[r] = &runs[r].properties[it->second].second;
        // The first failed put of this column comes to light here, before the column's contents
        // are looked at.
        ARROW_RETURN_NOT_OK(cols[r]->status());
        if (mixed) continue;
        const std::optional<K> k = cols[r]->kind();
        if (!k || (*k != K::Null && *kind != K::Null && *k != *kind)) {
            mixed = true;
            kind.reset();
            continue;
        }
        // A run with only nulls does not settle the kind: runs of Null, I64, Null give I64, while
        // I64 and F64 together are mixed.
        if (*k != K::Null) kind = k;
    }
    if (kind) {
        // Sized in advance so that each task writes only its own slot and the chunks keep the
        // order of the runs without a lock.
        arrow::ArrayVector chunks(runs.size());
        auto built = ctx.run_parallel(runs.size(), worker_threads(), [&](size_t r) -> StorageResult<void> {
            // A run without the property still needs its rows, as nulls of the common type, or the
            // column would be shorter than the table. If no run has a value, the chunks are all of
            // the null type.
            auto a = cols[r] ? cols[r]->finish(*kind) : arrow::MakeArrayOfNull(direct_type(*kind), runs[r].rows, run_pool());
            if (!a.ok()) return err(StorageError::invariant("arrow build: " + a.status().ToString()));
            chunks[r] = std::move(*a);
            return {};
        });
        if (!built) return arrow::Status::Invalid(built.error().message());
        return std::make_shared<arrow::ChunkedArray>(std::move(chunks));
    }
    // A deque, because `cells` keeps pointers to its elements and push_back on a deque does not
    // move them; growing a vector would leave those pointers dangling.
    std::deque<std::optional<Value>> held;
    Cells cells;
    std::vector<std::optional<Value>> values;
    for (size_t r = 0; r < runs.size(); ++r) {
        if (!cols[r]) {
            // Adds one empty cell per row of the run, so the rows of later runs keep their
            // positions.
            cells.resize(cells.size() + static_cast<size_t>(runs[r].rows), nullptr);
            continue;
        }
        ARROW_RETURN_NOT_OK(cols[r]->values(values));
        for (auto& v : values) {
            held.push_back(std::move(v));
            cells.push_back(held.back() ? &*held.back() : nullptr);
        }
    }
    // Built over all rows at once because the type depends on all the values; this column
    // therefore has a single chunk, while the fixed columns have one per run.
    ARROW_ASSIGN_OR_RAISE(auto whole, general_column(cells, name));
    return std::make_shared<arrow::ChunkedArray>(arrow::ArrayVector{std::move(whole)});
}

// Rows per run when rows of the scan's own list are split up: 65,536.
constexpr size_t kRunRows = 64 * 1024;

// Rows [begin, end) of the scan's own list.
StorageResult<Run> build_scan_run(const NodeColumnScan& scan, size_t begin, size_t end) {
    // The callback turns a position within the run into a position in scan.rows. Its RowAt points
    // into the scan, which must stay unchanged until the run is built.
    return build_run(scan.dictionary, end - begin, [&](size_t i) {
        const NodeColumnRow& at = scan.rows[begin + i];
        if (at.table == NodeColumnRow::kRecordSource) return RowAt{&scan.records[at.row]};
        const NodeColumnTable& t = *scan.tables[at.table];
        return RowAt{nullptr, &t.batches[at.batch], at.row, &t.scope};
    });
}

}  // namespace

// Keeps property columns apart from the fixed ones and from each other. "age" stays "age" and a
// name equal to a fixed column gets the prefix. A name that already starts with it is prefixed
// again, so "prop_age" becomes "prop_prop_age" and cannot meet a prefixed fixed name.
std::string property_column_name(std::string_view property) {
    constexpr std::string_view kPrefix = "prop_";
    bool prefixed = property.starts_with(kPrefix);
    for (std::string_view fixed : kFixedColumns) prefixed = prefixed || property == fixed;
    return prefixed ? std::string(kPrefix) + std::string(property) : std::string(property);
}

// Takes two steps: one pass collects a pointer to each property value, then each column is built
// with its kind known. Views and pointers into `nodes` are held until the end, so the vector must
// not change during the call.
arrow::Result<std::shared_ptr<arrow::Table>> nodes_to_table(const std::vector<NodeRecord>& nodes) {
    const int64_t count = static_cast<int64_t>(nodes.size());
    arrow::StringBuilder ids, first;
    auto label_values = std::make_shared<arrow::StringBuilder>();
    arrow::ListBuilder labels(arrow::default_memory_pool(), label_values);
    arrow::Int64Builder lsns, versions;
    ARROW_RETURN_NOT_OK(ids.Reserve(count));
    ARROW_RETURN_NOT_OK(ids.ReserveData(36 * count));
    ARROW_RETURN_NOT_OK(first.Reserve(count));
    ARROW_RETURN_NOT_OK(lsns.Reserve(count));
    ARROW_RETURN_NOT_OK(versions.Reserve(count));
    // Each property name's column of cells, filled in one pass over the nodes.
    std::unordered_map<std::string_view, size_t> column_of;
    std::vector<Cells> columns;
    for (size_t row = 0; row < nodes.size(); ++row) {
        const NodeRecord& n = nodes[row];
        ARROW_RETURN_NOT_OK(ids.Append(n.id.to_string()));
        ARROW_RETURN_NOT_OK(first.Append(n.labels.empty() ? std::string() : *n.labels.begin()));
        ARROW_RETURN_NOT_OK(labels.Append());
        for (const auto& l : n.labels) ARROW_RETURN_NOT_OK(label_values->Append(l));
        ARROW_RETURN_NOT_OK(lsns.Append(static_cast<int64_t>(n.lsn)));
        ARROW_RETURN_NOT_OK(versions.Append(static_cast<int64_t>(n.schema_version)));
        for (const auto& [name, value] : n.properties) {
            auto [it, fresh] = column_of.try_emplace(name, columns.size());
            // A new column starts with an empty cell for every node, so nodes seen before the name
            // first appeared count as having no value. If the third of five nodes is the first
            // with the name, only slot 2 is filled.
            if (fresh) columns.emplace_back(nodes.size(), nullptr);
            columns[it->second][row] = &value;
        }
    }
    // Sorts the names so that the column order does not depend on which node came first or on
    // hashing; node_runs_to_table gets the same order from a set.
    std::map<std::string_view, size_t> names(column_of.begin(), column_of.end());
    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::shared_ptr<arrow::Array>> arrays;
    // Takes the still unchecked result, so a failed build ends the function here; the field's type
    // is read from the finished array.
    auto add = [&](const std::string& name, arrow::Result<std::shared_ptr<arrow::Array>> a) -> arrow::Status {
        ARROW_ASSIGN_OR_RAISE(auto array, std::move(a));
        fields.push_back(arrow::field(name, array->type()));
        arrays.push_back(std::move(array));
        return arrow::Status::OK();
    };
    // No rows: every column is built from nothing, as pyarrow types an empty list.
    auto finish = [&](auto& b) -> arrow::Result<std::shared_ptr<arrow::Array>> {
        // An empty table's fixed columns get the null type, not the builders' own types.
        if (count == 0) return arrow::MakeArrayOfNull(arrow::null(), 0);
        return b.Finish();
    };
    ARROW_RETURN_NOT_OK(add(std::string(kFixedColumns[0]), finish(ids)));
    ARROW_RETURN_NOT_OK(add(std::string(kFixedColumns[1]), finish(first)));
    ARROW_RETURN_NOT_OK(add(std::string(kFixedColumns[2]), finish(labels)));
    ARROW_RETURN_NOT_OK(add(std::string(kFixedColumns[3]), finish(lsns)));
    ARROW_RETURN_NOT_OK(add(std::string(kFixedColumns[4]), finish(versions)));
    for (const auto& [view, index] : names) {
        const std::string name(view);
        const Cells& cells = columns[index];
        auto kind = column_kind(cells);
        // Null counts as a kind here, so a column of nulls goes to property_column; only mixed or
        // other values take the general way. The field gets the column name, while general_column
        // works with the bare property name.
        ARROW_RETURN_NOT_OK(add(property_column_name(name),
                                kind ? property_column(cells, *kind) : general_column(cells, name)));
    }
    return arrow::Table::Make(arrow::schema(fields), arrays, count);
}

}  // namespace korvel::arrow_rows

namespace korvel::arrow_rows {

// The decoded runs, or the records alone when no row comes from a table (a memtable-only
// answer, or one the label indexes listed).
struct NodeColumnRuns {
    // Used only while `runs` is empty, which is how node_runs_to_table tells the two forms apart.
    std::vector<NodeRecord> records;
    std::vector<Run> runs;
    // Rows over all runs; it stays 0 when the answer is held as records.
    int64_t total = 0;
    // Kept because the table is made in a later call, which again runs work in parallel.
    ReadContext context;  // of the scan the runs came from
};

StorageResult<std::shared_ptr<NodeColumnRuns>> node_column_runs(const NodeColumnScan& scan,
                                                                 const ReadContext& ctx) {
    auto out = std::make_shared<NodeColumnRuns>();
    out->context = ctx;
    const bool any_table_row = std::any_of(scan.rows.begin(), scan.rows.end(), [](const NodeColumnRow& r) {
        return r.table != NodeColumnRow::kRecordSource;
    });
    if (!any_table_row) {
        // Copied in the order of scan.rows, which need not be the order of scan.records. A scan
        // without rows also ends up here, so past this branch there is at least one run.
        out->records.reserve(scan.rows.size());
        for (const NodeColumnRow& r : scan.rows) out->records.push_back(scan.records[r.row]);
        return out;
    }
    const size_t total = scan.rows.size();
    // Rounds up: 65,537 rows give two runs, the second with a single row, since its end is cut to
    // `total`.
    const size_t count = (total + kRunRows - 1) / kRunRows;
    out->total = static_cast<int64_t>(total);
    // All slots exist before the tasks start, so each one fills its own run without locking.
    out->runs.resize(count);
    KORVEL_TRY(ctx.run_parallel(count, worker_threads(), [&](size_t r) -> StorageResult<void> {
        out->runs[r] = KORVEL_TRY(build_scan_run(scan, r * kRunRows, std::min(total, (r + 1) * kRunRows)));
        return {};
    }));
    return out;
}

// What the sink and finish share: `mu` guards `runs`, as parts may be delivered from several
// threads and in any order.
struct NodeRunBuilder::Parts {
    std::mutex mu;
    std::unordered_map<size_t, Run> runs;  // by part
};

NodeRunBuilder::NodeRunBuilder() : parts_(std::make_shared<Parts>()) {
    // The sink holds its own reference to Parts and not the builder's address, so it stays usable
    // if the builder is moved or destroyed.
    sink_ = [parts = parts_](const NodeColumnPart& p) -> StorageResult<void> {
        const auto& live = *p.live;
        const auto& batches = *p.batches;
        // Built before the lock is taken, so threads wait for each other only while storing a
        // finished run. Each entry of `live` names a batch and a row within it.
        Run run = KORVEL_TRY(build_run(*p.dictionary, live.size(), [&](size_t i) {
            return RowAt{nullptr, &batches[live[i].first], live[i].second, &p.table->scope};
        }));
        std::lock_guard lock(parts->mu);
        // If a part is delivered a second time, its new run replaces the old one.
        parts->runs.insert_or_assign(p.index, std::move(run));
        return {};
    };
}

StorageResult<std::shared_ptr<NodeColumnRuns>> NodeRunBuilder::finish(const NodeColumnScan& scan,
                                                                       const ReadContext& ctx) {
    const bool any_part = std::any_of(scan.pieces.begin(), scan.pieces.end(),
                                      [](const NodeColumnPiece& p) { return p.part != NodeColumnPiece::kRows; });
    // Without pieces of row groups the rows are the whole answer.
    if (!any_part) return node_column_runs(scan, ctx);
    // The pieces' own rows (memtable records) in runs of their own, then every run in order.
    std::vector<std::pair<size_t, size_t>> spans;  // of rows
    // Index of each piece's first span. A piece made of a part adds no span, so its entry equals
    // the next piece's.
    std::vector<size_t> first_span;  // per piece
    for (const NodeColumnPiece& p : scan.pieces) {
        first_span.push_back(spans.size());
        if (p.part != NodeColumnPiece::kRows) continue;
        if (p.begin > p.end || p.end > scan.rows.size()) return err(StorageError::invariant("scan piece out of range"));
        // Splits a piece from its own start: rows 10 to 70,000 become 10 to 65,546 and 65,546 to
        // 70,000. An empty piece gives no span and so no run.
        for (size_t b = p.begin; b < p.end; b += kRunRows) spans.emplace_back(b, std::min(p.end, b + kRunRows));
    }
    std::vector<Run> built(spans.size());
    KORVEL_TRY(ctx.run_parallel(spans.size(), worker_threads(), [&](size_t k) -> StorageResult<void> {
        built[k] = KORVEL_TRY(build_scan_run(scan, spans[k].first, spans[k].second));
        return {};
    }));
    auto out = std::make_shared<NodeColumnRuns>();
    out->context = ctx;
    // Taken only after the parallel build, and held while the runs are moved out of the shared
    // map.
    std::lock_guard lock(parts_->mu);
    for (size_t i = 0; i < scan.pieces.size(); ++i) {
        const NodeColumnPiece& p = scan.pieces[i];
        if (p.part == NodeColumnPiece::kRows) {
            // A piece's spans end where the next piece's begin. Pieces of 70,000 rows, one part
            // and 5 rows have first spans 0, 2, 2, so the first takes spans 0 and 1 and the last
            // takes span 2.
            const size_t end = i + 1 < first_span.size() ? first_span[i + 1] : spans.size();
            for (size_t k = first_span[i]; k < end; ++k) out->runs.push_back(std::move(built[k]));
            continue;
        }
        auto it = parts_->runs.find(p.part);
        // A piece whose part never reached the sink is an error, as leaving it out would silently
        // drop rows from the answer.
        if (it == parts_->runs.end()) return err(StorageError::invariant("scan piece of a row group never built"));
        out->runs.push_back(std::move(it->second));
        // Each stored run is given out once, so finish cannot be repeated for the same parts; a
        // second call would end in the error above.
        parts_->runs.erase(it);
    }
    for (const Run& r : out->runs) out->total += r.rows;
    return out;
}

// Takes the property columns apart while building, since finishing a builder empties it, so
// decoded runs can be made into a table only once.
arrow::Result<std::shared_ptr<arrow::Table>> node_runs_to_table(NodeColumnRuns& decoded) {
    if (decoded.runs.empty()) return nodes_to_table(decoded.records);
    std::vector<Run>& runs = decoded.runs;
    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::shared_ptr<arrow::ChunkedArray>> columns;
    for (size_t f = 0; f < 5; ++f) {
        arrow::ArrayVector chunks;
        // The chunks share the runs' arrays and copy no data. There is at least one run here, so
        // reading the type of the first chunk is allowed.
        for (const Run& run : runs) chunks.push_back(run.fixed[f]);
        fields.push_back(arrow::field(std::string(kFixedColumns[f]), chunks.front()->type()));
        columns.push_back(std::make_shared<arrow::ChunkedArray>(std::move(chunks)));
    }
    // The union of the names over all runs, in ascending order; a property found in just one run
    // still becomes a column over every row.
    std::set<std::string> names;
    for (const Run& run : runs)
        for (const auto& [name, col] : run.properties) names.insert(name);
    for (const std::string& name : names) {
        ARROW_ASSIGN_OR_RAISE(auto column, property_over_runs(name, runs, decoded.context));
        fields.push_back(arrow::field(property_column_name(name), column->type()));
        columns.push_back(std::move(column));
    }
    return arrow::Table::Make(arrow::schema(fields), columns, decoded.total);
}

}  // namespace korvel::arrow_rows
