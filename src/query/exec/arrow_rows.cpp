/*
 * Turns query rows into an Arrow table whose column types are inferred from the values. For one
 * column at a time, each value becomes a Cell tree, merge() folds the cells into one Shape,
 * arrow_type() turns the Shape into a type, and append() writes the cells into a builder of that
 * type. The passes cannot be interleaved: the type is settled only after the last cell, and
 * append() casts its builders on the word of the Shape. Nothing is shared between columns, and the
 * first error ends the whole conversion. A separate step exports a finished table as a C stream.
 */
#include "query/exec/arrow_rows.h"

#include <arrow/array/builder_base.h>
#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_nested.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/builder.h>
#include <arrow/c/bridge.h>
#include <arrow/type.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/query_deadline.h"

namespace korvel::arrow_rows {
namespace {

// A query value in the shape the table shows it: nodes and relationships become structs with
// their fixed fields, vectors lists of floats. Made one column at a time.
struct CellField;

// `kind` decides which of the other members mean anything; the rest keep their defaults. A default
// Cell is a null, which is how missing bindings are represented.
struct Cell {
    enum Kind { Null, Bool, Int, Float, Str, Bytes, Date, DateTime, List, Struct };
    Kind kind = Null;
    bool b = false;
    int64_t i = 0;  // Int, Date (days), DateTime (microseconds)
    double f = 0;
    std::string s;  // Str, Bytes
    std::vector<Cell> items;
    std::vector<CellField> fields;

    static Cell text(std::string v);  // defined once CellField is complete
};

// Not a std::pair: its constructor traits would need Cell complete inside Cell's own definition.
struct CellField {
    std::string name;
    Cell cell;
};

Cell Cell::text(std::string v) {
    Cell c;
    c.kind = Str;
    c.s = std::move(v);
    return c;
}

// These words end up in the error text of merge(). Nodes and relationships are Struct cells by
// then, so they are reported as "map" too.
const char* kind_name(Cell::Kind k) {
    switch (k) {
        case Cell::Null: return "null";
        case Cell::Bool: return "boolean";
        case Cell::Int: return "integer";
        case Cell::Float: return "float";
        case Cell::Str: return "string";
        case Cell::Bytes: return "bytes";
        case Cell::Date: return "date";
        case Cell::DateTime: return "date-time";
        case Cell::List: return "list";
        case Cell::Struct: return "map";
    }
    return "?";
}

// Declared early because struct_of() and list_of() call it for nested values while it calls them:
// the conversion recurses as deep as the value does.
Cell to_cell(const RuntimeValue& v);

// An empty map gives a Struct cell without fields, not a null. CellField has no constructor, so
// emplace_back with two arguments relies on C++20 parenthesized aggregate initialization.
Cell struct_of(const RuntimeMap& props) {
    Cell c;
    c.kind = Cell::Struct;
    c.fields.reserve(props.size());
    for (const auto& [k, v] : props) c.fields.emplace_back(k, to_cell(v));
    return c;
}

Cell list_of(const RuntimeList& items) {
    Cell c;
    c.kind = Cell::List;
    c.items.reserve(items.size());
    for (const RuntimeValue& v : items) c.items.push_back(to_cell(v));
    return c;
}

// With `scaled`, code -4 and scale 0.5 give -2.0. Without it the scale is ignored and the values
// are only widened.
template <class T>
Cell float_list(const std::vector<T>& values, float scale = 1.0f, bool scaled = false) {
    Cell c;
    c.kind = Cell::List;
    c.items.reserve(values.size());
    for (T v : values) {
        Cell f;
        f.kind = Cell::Float;
        // Int8 codes are multiplied by the scale in 32-bit floats, then widened.
        f.f = scaled ? static_cast<double>(static_cast<float>(v) * scale) : static_cast<double>(v);
        c.items.push_back(std::move(f));
    }
    return c;
}

Cell text_list(const std::vector<std::string>& texts) {
    Cell c;
    c.kind = Cell::List;
    for (const std::string& t : texts) c.items.push_back(Cell::text(t));
    return c;
}

// Nodes and relationships show the same fields, in the same order, as their Python dicts.
Cell node_struct(const NodeValue& n) {
    // Works on a copy, since the node is const. Sorting comes first because std::unique drops only
    // adjacent repeats: User, Admin, User becomes Admin, User, and "label" is then Admin.
    std::vector<std::string> labels = n.labels;
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    Cell c;
    c.kind = Cell::Struct;
    c.fields.emplace_back("_kind", Cell::text("node"));
    c.fields.emplace_back("id", Cell::text(n.id.to_string()));
    // A node without labels gets an empty string here, not a null, so the field stays utf8 even
    // when no node in the column has a label.
    c.fields.emplace_back("label", Cell::text(labels.empty() ? std::string() : labels.front()));
    c.fields.emplace_back("labels", text_list(labels));
    c.fields.emplace_back("properties", struct_of(n.properties));
    return c;
}

// Relationships and nodes are both Struct cells sharing "_kind" and "properties", so one column
// may hold both. A node followed by a relationship gives the fields _kind, id, label, labels,
// properties, edge_type, src, dst, with nulls where a row lacks one.
Cell rel_struct(const RelValue& r) {
    Cell c;
    c.kind = Cell::Struct;
    c.fields.emplace_back("_kind", Cell::text("rel"));
    c.fields.emplace_back("edge_type", Cell::text(r.edge_type));
    c.fields.emplace_back("src", Cell::text(r.src.to_string()));
    c.fields.emplace_back("dst", Cell::text(r.dst.to_string()));
    c.fields.emplace_back("properties", struct_of(r.properties));
    return c;
}

// std::visit needs a matching overload for every alternative of the variant, so a new kind of
// value needs one here, and a new Cell kind also needs its cases in kind_name(), arrow_type() and
// append().
Cell to_cell(const RuntimeValue& v) {
    struct Visit {
        Cell operator()(std::monostate) const { return Cell{}; }
        Cell operator()(bool b) const {
            Cell c;
            c.kind = Cell::Bool;
            c.b = b;
            return c;
        }
        Cell operator()(int64_t i) const {
            Cell c;
            c.kind = Cell::Int;
            c.i = i;
            return c;
        }
        Cell operator()(double d) const {
            Cell c;
            c.kind = Cell::Float;
            c.f = d;
            return c;
        }
        Cell operator()(const std::string& s) const { return Cell::text(s); }
        Cell operator()(const RuntimeList& l) const { return list_of(l); }
        Cell operator()(const RuntimeMap& m) const { return struct_of(m); }
        Cell operator()(const NodeValue& n) const { return node_struct(n); }
        Cell operator()(const RelValue& r) const { return rel_struct(r); }
        Cell operator()(const DateDays& d) const {
            Cell c;
            c.kind = Cell::Date;
            c.i = d.days;
            return c;
        }
        Cell operator()(const DateTimeMicros& t) const {
            Cell c;
            c.kind = Cell::DateTime;
            c.i = t.micros;
            return c;
        }
        Cell operator()(const ByteString& b) const {
            Cell c;
            c.kind = Cell::Bytes;
            c.s = b.bytes;
            return c;
        }
        Cell operator()(const std::vector<float>& f) const { return float_list(f); }
        Cell operator()(const Int8Vector& q) const { return float_list(q.codes, q.scale, true); }
        // A path is the plain list of its items. Nodes and relationships in it merge into one
        // struct item type with the union of their fields.
        Cell operator()(const PathValue& p) const { return list_of(p.items); }
    };
    return std::visit(Visit{}, v.variant());
}


// The inferred type of all cells of a column (or of all items of its lists, or of one field).
struct Shape {
    // Null means that no non-null cell has been seen yet, so the next one may set any kind.
    Cell::Kind kind = Cell::Null;
    std::unique_ptr<Shape> item;
    // A vector, not a map, because the position matters: it is the first-seen order, the field
    // order of the struct type and the index of the child builder in append().
    std::vector<std::pair<std::string, std::unique_ptr<Shape>>> fields;
};

// The error class pyarrow.array gives the same Python values when kind `seen` (the first
// in the column) meets kind `next`. At the top of a column the first kind decides; inside
// lists and structs the pair does.
bool refusal_is_type_error(Cell::Kind seen, Cell::Kind next, bool top) {
    auto in = [](Cell::Kind k, std::initializer_list<Cell::Kind> ks) {
        return std::find(ks.begin(), ks.end(), k) != ks.end();
    };
    // The order counts: an integer followed by a boolean is a type error at either level, a
    // boolean followed by an integer only inside lists and structs.
    const bool int_meets_bool = seen == Cell::Int && next == Cell::Bool;
    // At the top a string followed by an integer is a type error, while an integer followed by a
    // string is merely invalid.
    if (top) {
        return int_meets_bool || in(seen, {Cell::Str, Cell::Bytes, Cell::Date, Cell::DateTime});
    }
    // Checked in both directions below, so inside a list a date and a string give a type error
    // whichever comes first, while a string and an integer are invalid.
    auto temporal_pair = [&](Cell::Kind a, Cell::Kind b) {
        return in(a, {Cell::Date, Cell::DateTime}) && in(b, {Cell::Bool, Cell::Str, Cell::Bytes});
    };
    return int_meets_bool || (seen == Cell::Bool && next == Cell::Int) ||
           temporal_pair(seen, next) || temporal_pair(next, seen);
}

// `top` is true for the cells of the column itself, false inside lists and structs.
arrow::Status merge(Shape& s, const Cell& c, const std::string& column, bool top) {
    // A null fits every type and leaves the shape alone, so a column of nothing but nulls keeps
    // kind Null.
    if (c.kind == Cell::Null) return arrow::Status::OK();
    if (s.kind == Cell::Null) {
        s.kind = c.kind;
    } else if (s.kind != c.kind) {
        auto either = [&](Cell::Kind a, Cell::Kind b) {
            return (s.kind == a && c.kind == b) || (s.kind == b && c.kind == a);
        };
        // Widening goes one way: once a column is Float or Bytes, later integers or strings leave
        // it so. Cells already merged are not touched; append() converts them when it writes.
        if (either(Cell::Int, Cell::Float)) {
            s.kind = Cell::Float;
        } else if (either(Cell::Str, Cell::Bytes)) {
            s.kind = Cell::Bytes;
        } else {
            const std::string message = "column '" + column + "' mixes " +
                                        kind_name(s.kind) + " and " + kind_name(c.kind) +
                                        " values";
            return refusal_is_type_error(s.kind, c.kind, top) ? arrow::Status::TypeError(message)
                                                               : arrow::Status::Invalid(message);
        }
    }
    // A List or Struct never widens into another kind, so from here on the shape has the same kind
    // as the cell.
    if (c.kind == Cell::List) {
        // Created even when the list is empty, because append() dereferences it for any list with
        // items. A column holding only empty lists gets the type list<null>.
        if (!s.item) s.item = std::make_unique<Shape>();
        for (const Cell& item : c.items) ARROW_RETURN_NOT_OK(merge(*s.item, item, column, false));
    } else if (c.kind == Cell::Struct) {
        // A field missing from this cell is no conflict: it stays in the shape, and append()
        // writes a null for it. A field first met in a later row goes at the end.
        for (const auto& [name, value] : c.fields) {
            Shape* field = nullptr;
            for (auto& [n, f] : s.fields) {
                if (n == name) field = f.get();
            }
            if (field == nullptr) {
                s.fields.emplace_back(name, std::make_unique<Shape>());
                field = s.fields.back().second.get();
            }
            ARROW_RETURN_NOT_OK(merge(*field, value, column, false));
        }
    }
    return arrow::Status::OK();
}

// The type chosen here decides which builder class MakeBuilder creates, and append() casts to that
// class by the same kind. The two switches must change together.
std::shared_ptr<arrow::DataType> arrow_type(const Shape& s) {
    switch (s.kind) {
        case Cell::Null: return arrow::null();
        case Cell::Bool: return arrow::boolean();
        case Cell::Int: return arrow::int64();
        case Cell::Float: return arrow::float64();
        case Cell::Str: return arrow::utf8();
        case Cell::Bytes: return arrow::binary();
        case Cell::Date: return arrow::date32();
        case Cell::DateTime: return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
        case Cell::List: return arrow::list(s.item ? arrow_type(*s.item) : arrow::null());
        case Cell::Struct: {
            arrow::FieldVector fields;
            for (const auto& [name, f] : s.fields) {
                fields.push_back(arrow::field(name, arrow_type(*f)));
            }
            return arrow::struct_(fields);
        }
    }
    return arrow::null();
}

// Appends one cell to a builder made for `s`; merge() has checked that the cell fits.
arrow::Status append(arrow::ArrayBuilder* b, const Shape& s, const Cell& c) {
    // Handled before the casts, as a null may sit in a column of any type. On a struct builder
    // AppendNull also adds a slot to each child, which keeps their lengths equal.
    if (c.kind == Cell::Null) return b->AppendNull();
    // Switches on the shape's kind, not the cell's, because the builder was made from the shape:
    // an integer cell in a Float column must go to a DoubleBuilder.
    switch (s.kind) {
        case Cell::Null: return b->AppendNull();
        case Cell::Bool: return static_cast<arrow::BooleanBuilder*>(b)->Append(c.b);
        case Cell::Int: return static_cast<arrow::Int64Builder*>(b)->Append(c.i);
        case Cell::Float:
            if (c.kind == Cell::Int) {
                // An integer the double cannot hold exactly is refused, not rounded.
                constexpr int64_t kExact = int64_t{1} << 53;
                // 9007199254740992 (2^53) still passes and 9007199254740993, which a double would
                // round, does not. The check runs only when the column was widened; a pure integer
                // column takes the full int64 range.
                if (c.i > kExact || c.i < -kExact) {
                    return arrow::Status::Invalid(
                        "Integer value ", c.i,
                        " is outside of the range exactly representable by a IEEE 754 double "
                        "precision value");
                }
                return static_cast<arrow::DoubleBuilder*>(b)->Append(static_cast<double>(c.i));
            }
            return static_cast<arrow::DoubleBuilder*>(b)->Append(c.f);
        case Cell::Str: return static_cast<arrow::StringBuilder*>(b)->Append(c.s);
        case Cell::Bytes: return static_cast<arrow::BinaryBuilder*>(b)->Append(c.s);
        case Cell::Date:
            return static_cast<arrow::Date32Builder*>(b)->Append(static_cast<int32_t>(c.i));
        case Cell::DateTime: return static_cast<arrow::TimestampBuilder*>(b)->Append(c.i);
        case Cell::List: {
            auto* lb = static_cast<arrow::ListBuilder*>(b);
            // Opens the new list slot. It must come before the items, since whatever the value
            // builder receives next belongs to the slot opened last.
            ARROW_RETURN_NOT_OK(lb->Append());
            for (const Cell& item : c.items) {
                ARROW_RETURN_NOT_OK(append(lb->value_builder(), *s.item, item));
            }
            return arrow::Status::OK();
        }
        case Cell::Struct: {
            auto* sb = static_cast<arrow::StructBuilder*>(b);
            // Marks only the struct's own slot. Each child must then receive exactly one value, or
            // the child arrays end up shorter than the struct.
            ARROW_RETURN_NOT_OK(sb->Append());
            for (size_t k = 0; k < s.fields.size(); ++k) {
                // Looked up by name, because a cell may hold its fields in another order than the
                // shape, or only some of them.
                const Cell* found = nullptr;
                for (const auto& [name, value] : c.fields) {
                    if (name == s.fields[k].first) found = &value;
                }
                arrow::ArrayBuilder* child = sb->field_builder(static_cast<int>(k));
                if (found == nullptr) {
                    ARROW_RETURN_NOT_OK(child->AppendNull());
                } else {
                    ARROW_RETURN_NOT_OK(append(child, *s.fields[k].second, *found));
                }
            }
            return arrow::Status::OK();
        }
    }
    return arrow::Status::OK();
}

// A long result is converted in one go: every this many cells the caller's limits (Ctrl-C among
// them) are checked, and a cancelled conversion ends with a Cancelled status.
arrow::Status check_at(size_t cell) {
    // The mask is true for 1023, 2047 and so on, so the interval must stay a power of two. Short
    // passes never reach a check.
    if ((cell & 1023) != 1023) return arrow::Status::OK();
    auto r = query_deadline::check();
    return r.ok() ? arrow::Status::OK() : arrow::Status::Cancelled(r.error().message());
}

}  // namespace

// Makes three passes over each column: convert, infer, write. The cells of a column are freed
// before the next one starts, so at most one column exists in both forms. A name that no row binds
// gives a column of null type.
arrow::Result<std::shared_ptr<arrow::Table>> rows_to_table(const std::vector<std::string>& columns,
                                                           const std::vector<Row>& rows) {
    arrow::FieldVector fields;
    arrow::ArrayVector arrays;
    for (const std::string& name : columns) {
        std::vector<Cell> cells;
        cells.reserve(rows.size());
        for (const Row& row : rows) {
            auto it = row.find(name);
            cells.push_back(it == row.end() ? Cell{} : to_cell(it->second));
            ARROW_RETURN_NOT_OK(check_at(cells.size()));
        }
        Shape shape;
        for (size_t i = 0; i < cells.size(); ++i) {
            ARROW_RETURN_NOT_OK(merge(shape, cells[i], name, true));
            ARROW_RETURN_NOT_OK(check_at(i));
        }
        std::shared_ptr<arrow::DataType> type = arrow_type(shape);
        std::unique_ptr<arrow::ArrayBuilder> builder;
        ARROW_RETURN_NOT_OK(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder));
        // Reserves only the top-level slots; text bytes, list items and struct children still grow
        // as they are appended.
        ARROW_RETURN_NOT_OK(builder->Reserve(static_cast<int64_t>(cells.size())));
        for (size_t i = 0; i < cells.size(); ++i) {
            ARROW_RETURN_NOT_OK(append(builder.get(), shape, cells[i]));
            ARROW_RETURN_NOT_OK(check_at(i));
        }
        std::shared_ptr<arrow::Array> array;
        ARROW_RETURN_NOT_OK(builder->Finish(&array));
        fields.push_back(arrow::field(name, type));
        arrays.push_back(std::move(array));
    }
    // Without columns there is nothing to hold rows, so the table has none.
    const int64_t num_rows = columns.empty() ? 0 : static_cast<int64_t>(rows.size());
    return arrow::Table::Make(arrow::schema(fields), arrays, num_rows);
}

// The reader shares ownership of the table and the exported stream keeps the reader, so the caller
// may drop its own reference at once. Record batches are produced as the receiver asks for them.
arrow::Status export_stream(std::shared_ptr<arrow::Table> table, ArrowArrayStream* out) {
    auto reader = std::make_shared<arrow::TableBatchReader>(std::move(table));
    return arrow::ExportRecordBatchReader(std::move(reader), out);
}

}  // namespace korvel::arrow_rows
