// Column batches: a stretch of a label scan's answer held as typed columns of the properties a
// statement reads, with a selection of the rows still alive. Scalars sit inline (integers,
// floats, booleans, and texts as views into the scan's buffers or the batch's own); any other
// value sits boxed as the row evaluator would hold it, so every value converts back exactly.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/property_document.h"
#include "core/runtime_value.h"
#include "core/value.h"
#include "storage/read/node_column_scan.h"

namespace korvel::columnar {

enum class Tag : uint8_t { Null, Int, Float, Bool, Text, Boxed };

// One value. `i` holds an Int, a Bool (0 or 1) or the index of a Boxed value in its column.
struct Cell {
    Tag tag = Tag::Null;
    union {
        int64_t i = 0;
        double d;
    };
    std::string_view s;

    static Cell integer(int64_t v) {
        Cell c;
        c.tag = Tag::Int;
        c.i = v;
        return c;
    }
    static Cell real(double v) {
        Cell c;
        c.tag = Tag::Float;
        c.d = v;
        return c;
    }
    static Cell boolean(bool v) {
        Cell c;
        c.tag = Tag::Bool;
        c.i = v ? 1 : 0;
        return c;
    }
    static Cell text(std::string_view v) {
        Cell c;
        c.tag = Tag::Text;
        c.s = v;
        return c;
    }
};

// One column of a batch, a cell per row. Its cells' storage goes back to a small pool of the
// thread that drops it, so that batch after batch reuses the same memory rather than asking
// the allocator (and the system) for it anew.
class Column {
public:
    Column() = default;
    Column(Column&&) noexcept = default;
    Column& operator=(Column&&) noexcept = default;
    Column(const Column&) = default;
    Column& operator=(const Column&) = default;
    ~Column();

    void reset(size_t rows);
    size_t size() const { return cells_.size(); }
    const Cell& operator[](size_t row) const { return cells_[row]; }
    Cell& operator[](size_t row) { return cells_[row]; }

    // A stored value; its text is copied when `borrow` is false.
    void put(size_t row, const Value& v, bool borrow);
    // A text the column keeps.
    void put_owned_text(size_t row, std::string_view v);
    // A computed value: scalars inline, anything else boxed.
    void put(size_t row, RuntimeValue v);

    // Copies the texts the column views into its own storage, so that it outlives the batch
    // (and the scan) it was read from.
    void own_texts();

    RuntimeValue value(size_t row) const { return value_of(cells_[row]); }
    RuntimeValue value_of(const Cell& c) const;
    const RuntimeValue& boxed(const Cell& c) const { return boxed_[static_cast<size_t>(c.i)]; }

private:
    std::vector<Cell> cells_;
    std::vector<RuntimeValue> boxed_;
    std::deque<std::string> owned_;  // stable addresses for the views
};

// A stretch [begin, begin + rows) of a scan's answer: one column per property read, and the
// rows (positions within the stretch) that every filter so far kept, ascending.
struct Batch {
    size_t begin = 0;
    size_t rows = 0;
    std::vector<Column> columns;
    std::vector<uint32_t> selection;
};

// Fills batches from a column scan with the values of `names`, as the row decoders would give
// them: typed columns first, an overflow entry of the same name replacing its value, memtable
// winners from their records.
class BatchReader {
public:
    static constexpr size_t kRows = 2048;
    // Rows per batch: kRows, unless a test installed fewer (ScopedBatchRows).
    static size_t rows_per_batch();

    // `parsed_names`: the properties the scan was asked for, in the order its batches hold
    // their parsed overflow values (none: the scan parsed nothing).
    BatchReader(const NodeColumnScan& scan, std::vector<std::string> names,
                const std::vector<std::string>* parsed_names = nullptr);

    size_t total() const { return scan_.rows.size(); }
    // Fills `b` with rows [begin, min(begin + rows_per_batch(), total())), every row selected; false when a
    // stored value does not decode (the row decoders give that error).
    bool fill(Batch& b, size_t begin);
    // The id of row `at` of the answer.
    NodeId id_at(size_t at) const;

private:
    // The typed array of each name in one table batch (null where it has none).
    const std::vector<std::pair<const PropertyDef*, const arrow::Array*>>& typed_of(const NodeColumnBatch& b);
    bool fill_table_row(Batch& b, size_t out, const NodeColumnBatch& nb, int64_t row);
    // Rows [row, row + n) of one table batch into rows [out, out + n) of `b`.
    bool fill_run(Batch& b, size_t out, const NodeColumnBatch& nb, int64_t row, size_t n);

    const NodeColumnScan& scan_;
    std::vector<std::string> names_;
    std::vector<size_t> parsed_at_;  // per name, its place among a batch's parsed columns
    const NodeColumnBatch* last_ = nullptr;
    std::vector<std::pair<const PropertyDef*, const arrow::Array*>> typed_;
    std::vector<record_json::PlainEntry> entries_;  // the overflow scanner's scratch
};

// Test seam: while alive, batches hold `rows` rows, so that small graphs span many batches and
// the batches of one scan spread over several threads. Not nestable; install it before a scan.
class ScopedBatchRows {
public:
    explicit ScopedBatchRows(size_t rows);
    ~ScopedBatchRows();
    ScopedBatchRows(const ScopedBatchRows&) = delete;
    ScopedBatchRows& operator=(const ScopedBatchRows&) = delete;
};

}  // namespace korvel::columnar
