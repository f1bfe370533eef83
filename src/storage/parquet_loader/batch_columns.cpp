/*
 * Maps the columns of an Arrow record batch to identifiers and property values. Schema checks come
 * first: the identifier columns are located by name and type, and the remaining fields become
 * PropertyColumn entries that carry their schema index. batch_columns then pairs those entries
 * with one batch's arrays, and column_value walks the pairs for a single row to build its property
 * map. The indexes link these steps, so they must come from a schema with the same column layout
 * as the batch. Type support is decided in two switches, one on the declared field and one on the
 * actual cell, and they have to agree.
 */
#include "storage/parquet_loader/batch_columns.h"

#include <algorithm>

namespace korvel::parquet_loader {

namespace {

// Refusals of the file's content; the loader adds the file's name.
StorageError failure(std::string message) { return StorageError::precondition(std::move(message)); }

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// The Arrow types a property column may have, in the reader's names.
constexpr std::string_view kPropertyTypes =
    "bool, int8, int16, int32, int64, uint8, uint16, uint32, float, double, date32[day], timestamp[us], "
    "string, large_string, binary, large_binary or fixed_size_list<float>";

std::string unsupported(std::string_view column, const arrow::DataType& type) {
    return "column " + quoted(column) + " has type " + type.ToString() + ", expected one of " +
           std::string(kPropertyTypes);
}

std::string not_float_list(std::string_view column, const arrow::DataType& element) {
    return "column " + quoted(column) + " is a fixed_size_list of " + element.ToString() +
           ", expected fixed_size_list<float> (a vector of 32-bit floats)";
}

// What an identifier column must hold: a UUID as its 16 bytes.
constexpr std::string_view kIdType = "fixed_size_binary[16] (a UUID as its 16 bytes)";

// The cast is unchecked, so callers must have established the array's type beforehand, as the
// type_id switch in cell_value does. A wrong ArrayType would be undefined behaviour, not an error.
template <class ArrayType>
const ArrayType& as(const arrow::Array& a) {
    return static_cast<const ArrayType&>(a);
}

// Every type passed here fits in int64_t without loss, including uint32, whose maximum is
// 4294967295. An unsigned 64-bit column would not fit, and it is absent from both type switches.
template <class ArrayType>
Value integer(const arrow::Array& a, int64_t row) {
    return Value::i64(static_cast<int64_t>(as<ArrayType>(a).Value(row)));
}

// GetView points into the Arrow buffer, so the characters are copied into a string that can
// outlive the batch. bytes does the same but produces a different kind of Value.
template <class ArrayType>
Value text(const arrow::Array& a, int64_t row) {
    return Value::str(std::string(as<ArrayType>(a).GetView(row)));
}

template <class ArrayType>
Value bytes(const arrow::Array& a, int64_t row) {
    return Value::bytes(std::string(as<ArrayType>(a).GetView(row)));
}

// The value of a non-null cell.
StorageResult<Value> cell_value(const BatchColumn& column, int64_t row) {
    const arrow::Array& a = *column.array;
    switch (a.type_id()) {
        case arrow::Type::BOOL:
            return Value::boolean(as<arrow::BooleanArray>(a).Value(row));
        case arrow::Type::INT8:
            return integer<arrow::Int8Array>(a, row);
        case arrow::Type::INT16:
            return integer<arrow::Int16Array>(a, row);
        case arrow::Type::INT32:
            return integer<arrow::Int32Array>(a, row);
        case arrow::Type::INT64:
            return integer<arrow::Int64Array>(a, row);
        case arrow::Type::UINT8:
            return integer<arrow::UInt8Array>(a, row);
        case arrow::Type::UINT16:
            return integer<arrow::UInt16Array>(a, row);
        case arrow::Type::UINT32:
            return integer<arrow::UInt32Array>(a, row);
        case arrow::Type::FLOAT:
            // Widening a 32-bit float to double is exact, so both floating-point column types can
            // share one kind of Value.
            return Value::f64(as<arrow::FloatArray>(a).Value(row));
        case arrow::Type::DOUBLE:
            return Value::f64(as<arrow::DoubleArray>(a).Value(row));
        // Day counts and microseconds are kept as plain integers, not as dates.
        case arrow::Type::DATE32:
            return integer<arrow::Date32Array>(a, row);
        case arrow::Type::TIMESTAMP:
            // Leaving the switch here reaches the unsupported-type error at the end. Storing the
            // raw integer of another unit would lose the scale: one second is 1 in a seconds
            // column but 1000000 in a microseconds column.
            if (static_cast<const arrow::TimestampType&>(*a.type()).unit() !=
                arrow::TimeUnit::MICRO) {
                break;
            }
            return integer<arrow::TimestampArray>(a, row);
        case arrow::Type::STRING:
            return text<arrow::StringArray>(a, row);
        case arrow::Type::LARGE_STRING:
            return text<arrow::LargeStringArray>(a, row);
        case arrow::Type::BINARY:
            return bytes<arrow::BinaryArray>(a, row);
        case arrow::Type::LARGE_BINARY:
            return bytes<arrow::LargeBinaryArray>(a, row);
        case arrow::Type::FIXED_SIZE_LIST: {
            const auto& list = as<arrow::FixedSizeListArray>(a);
            const auto& element = *list.list_type()->value_type();
            if (element.id() != arrow::Type::FLOAT) {
                return err(failure(not_float_list(column.name, element)));
            }
            // The declared element type was checked above; this checks the child array itself,
            // since the cast below relies on the array and not on the declaration.
            if (list.values()->type_id() != arrow::Type::FLOAT) {
                return err(failure(not_float_list(column.name, *list.values()->type())));
            }
            const auto& values = as<arrow::FloatArray>(*list.values());
            // The child array holds the elements of all rows end to end, and value_offset includes
            // the offset of a sliced list array. For lists of 3 in an unsliced array, row 2 has
            // start 6 and n 3, so elements 6, 7 and 8 are copied.
            const int64_t start = list.value_offset(row);
            const int32_t n = list.value_length(row);
            // A vector has no hole to keep a missing element in, and the slot under a null
            // holds whatever the writer left there: refuse the cell rather than invent a value.
            if (values.null_count() != 0) {
                // null_count covers the whole child array, so it only tells whether a scan is
                // needed. The loop looks at this row's elements alone, and a null belonging to
                // another row does not refuse this one.
                for (int32_t k = 0; k < n; ++k) {
                    if (!values.IsNull(start + k)) continue;
                    return err(failure("column " + quoted(column.name) + ": row " +
                                       std::to_string(row) + " has a null FixedSizeList element " +
                                       std::to_string(k)));
                }
            }
            std::vector<float> out(values.raw_values() + start, values.raw_values() + start + n);
            return Value::vec(std::move(out));
        }
        default:
            break;
    }
    return err(failure(unsupported(column.name, *a.type())));
}

}  // namespace

StorageResult<int> find_uuid_field(const arrow::Schema& schema, std::string_view name) {
    const auto& fields = schema.fields();
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const auto& f) { return f->name() == name; });
    if (it == fields.end()) {
        return err(failure("the schema has no column " + quoted(name) + ", expected one of type " + std::string(kIdType)));
    }
    const arrow::DataType& type = *(*it)->type();
    if (type.id() != arrow::Type::FIXED_SIZE_BINARY) {
        return err(failure("column " + quoted(name) + " has type " + type.ToString() + ", expected " + std::string(kIdType)));
    }
    const int32_t width = static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width();
    // uuid_at copies a full 16 bytes from the cell, so a narrower column would be read past the
    // end of its value.
    if (width != kIdWidth) {
        return err(failure("column " + quoted(name) + " has type " + type.ToString() + ", expected " + std::string(kIdType)));
    }
    // The distance from the first field is the column's index, which also addresses the same
    // column in a batch of this schema.
    return static_cast<int>(it - fields.begin());
}

StorageResult<UuidColumn> require_uuid_column(const arrow::RecordBatch& batch,
                                              std::string_view name) {
    const int index = KORVEL_TRY(find_uuid_field(*batch.schema(), name));
    // The schema says FixedSizeBinary; the array is checked too before it is read as one.
    auto array = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(batch.column(index));
    if (!array) {
        return err(failure("column " + quoted(name) + " has type " + batch.column(index)->type()->ToString() +
                           ", expected " + std::string(kIdType)));
    }
    return UuidColumn{index, std::move(array)};
}

// The row is reported as given, with no offset for earlier batches. Any id_columns other than 1
// selects the edge wording, which names both endpoints without telling which one is null.
StorageError null_identifier(int64_t row, size_t id_columns) {
    return failure("row " + std::to_string(row) +
                   (id_columns == 1 ? ": 'node_id' is null; null ids are not allowed"
                                    : ": edge 'src'/'dst' endpoints must be non-null"));
}

StorageResult<std::vector<PropertyColumn>> check_column_name(const arrow::Schema& schema,
                                                             std::span<const int> id_indexes) {
    std::vector<PropertyColumn> out;
    for (int i = 0; i < schema.num_fields(); ++i) {
        // Identifier columns are skipped by position, not by name. With fields node_id, age,
        // node_id and id_indexes holding 0, the result lists indexes 1 and 2, so the second
        // node_id stays as a property.
        if (std::find(id_indexes.begin(), id_indexes.end(), i) != id_indexes.end()) continue;
        const std::string& name = schema.field(i)->name();
        // The comparison is exact and case-sensitive, so a column named "LSN" passes.
        if (name == "lsn" || name == "tombstone") {
            return err(failure("column " + quoted(name) +
                               " collides with an engine-managed column: rename it"));
        }
        out.push_back(PropertyColumn{i, name});
    }
    return out;
}

StorageResult<void> refuse_null_typed(const arrow::Schema& schema,
                                      std::span<const PropertyColumn> columns) {
    for (const auto& c : columns) {
        const arrow::DataType& type = *schema.field(c.index)->type();
        // Only the declared type is consulted, so the refusal does not depend on the file having
        // any rows. Other unsupported types pass here and fail in cell_value at their first
        // non-null cell.
        if (type.id() == arrow::Type::NA) return err(failure(unsupported(c.name, type)));
    }
    return {};
}

// Answers from the declared type alone, without a batch. Its cases mirror those of cell_value: a
// type added to or removed from one switch must change in the other, and in kPropertyTypes, or
// this answer and the actual conversion will disagree.
std::optional<std::string> refusal(const arrow::Field& field) {
    const arrow::DataType& type = *field.type();
    switch (type.id()) {
        case arrow::Type::BOOL:
        case arrow::Type::INT8:
        case arrow::Type::INT16:
        case arrow::Type::INT32:
        case arrow::Type::INT64:
        case arrow::Type::UINT8:
        case arrow::Type::UINT16:
        case arrow::Type::UINT32:
        case arrow::Type::FLOAT:
        case arrow::Type::DOUBLE:
        case arrow::Type::DATE32:
        case arrow::Type::STRING:
        case arrow::Type::LARGE_STRING:
        case arrow::Type::BINARY:
        case arrow::Type::LARGE_BINARY:
            return std::nullopt;
        case arrow::Type::TIMESTAMP:
            if (static_cast<const arrow::TimestampType&>(type).unit() == arrow::TimeUnit::MICRO) {
                return std::nullopt;
            }
            break;
        case arrow::Type::FIXED_SIZE_LIST: {
            const auto& element = *static_cast<const arrow::FixedSizeListType&>(type).value_type();
            if (element.id() == arrow::Type::FLOAT) return std::nullopt;
            return not_float_list(field.name(), element);
        }
        default:
            break;
    }
    return unsupported(field.name(), type);
}

// No cell is copied: each entry shares ownership of its array, while its name is only a view into
// the given columns.
std::vector<BatchColumn> batch_columns(const arrow::RecordBatch& batch,
                                       std::span<const PropertyColumn> columns) {
    std::vector<BatchColumn> out;
    out.reserve(columns.size());
    for (const auto& c : columns) {
        out.push_back(BatchColumn{c.name, batch.column(c.index)});
    }
    return out;
}

StorageResult<PropertyMap> column_value(std::span<const BatchColumn> columns, int64_t row) {
    PropertyMap props;
    for (const auto& column : columns) {
        // This test must precede the conversion. It lets a null cell pass even in a column of an
        // unsupported type, and it keeps cell_value from reading the undefined slot under a null.
        if (column.array->IsNull(row)) continue;
        Value v = KORVEL_TRY(cell_value(column, row));
        // With two columns named age holding 7 and then 9, the map ends up with 9. If the later
        // cell is null it was skipped above, so 7 remains.
        props.insert_or_assign(std::string(column.name), std::move(v));
    }
    return props;
}

}  // namespace korvel::parquet_loader
