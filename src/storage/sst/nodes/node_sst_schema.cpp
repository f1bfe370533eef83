/*
 * Builds the Arrow column layout of a node table from a label's declared properties and checks a
 * file's columns against it. Each declared property becomes a prefixed column name and an Arrow
 * type, placed between a fixed leading group and a fixed trailing group. The matcher rebuilds that
 * same layout and compares by position, so a change to column order or to a type mapping also
 * changes which existing files are accepted. The functions keep no state between calls.
 */
#include "storage/sst/nodes/node_sst_schema.h"

#include <arrow/type.h>

namespace korvel::nodes {

std::string property_column(std::string_view property) {
    std::string s(kPropertyPrefix);
    s.append(property);
    return s;
}

// Json and Utf8 both map to utf8, so a schema match cannot tell one from the other.
std::shared_ptr<arrow::DataType> property_arrow_type(const DataType& type) {
    using K = DataType::Kind;
    switch (type.kind) {
        case K::Bool: return arrow::boolean();
        case K::Int32: return arrow::int32();
        case K::Int64: return arrow::int64();
        case K::Float32: return arrow::float32();
        case K::Float64: return arrow::float64();
        case K::Utf8: return arrow::utf8();
        case K::LargeUtf8: return arrow::large_utf8();
        case K::Binary: return arrow::binary();
        case K::Date32: return arrow::date32();
        case K::TimestampMicrosUtc: return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
        case K::FloatVector:
            return arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                                          static_cast<int32_t>(type.dim));
        // The width is the dimension plus 4 bytes, so a dimension of 128 gives 132-byte values.
        case K::Int8Vector: return arrow::fixed_size_binary(static_cast<int32_t>(type.dim) + 4);
        case K::Json: return arrow::utf8();
    }
    // Reached only when kind holds a value that no case lists.
    return arrow::utf8();
}

std::shared_ptr<arrow::Schema> node_sst_schema(const std::vector<PropertyDef>& properties) {
    arrow::FieldVector fields;
    fields.reserve(properties.size() + kLeadingColumns + kTrailingColumns);
    fields.push_back(arrow::field(std::string(kNodeIdColumn), arrow::fixed_size_binary(16), false));
    fields.push_back(arrow::field(std::string(kTombstoneColumn), arrow::boolean(), false));
    fields.push_back(arrow::field(std::string(kLsnColumn), arrow::uint64(), false));
    fields.push_back(arrow::field(std::string(kLabelsColumn),
                                  arrow::list(arrow::field("item", arrow::uint32(), true)), false));
    // Property columns are nullable and follow declaration order, which the prefix match below
    // depends on.
    for (const PropertyDef& p : properties)
        fields.push_back(arrow::field(property_column(p.name), property_arrow_type(p.data_type), true));
    fields.push_back(arrow::field(std::string(kOverflowColumn), arrow::utf8(), true));
    fields.push_back(arrow::field(std::string(kSchemaVersionColumn), arrow::uint64(), false));
    return arrow::schema(std::move(fields));
}

std::string short_node_id(std::string_view id16) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    // Four bytes give eight hex digits; a shorter id gives fewer, and an empty one just the
    // ellipsis.
    for (size_t i = 0; i < 4 && i < id16.size(); ++i) {
        // Without the unsigned cast, a byte of 0x80 or above could be negative where char is
        // signed, and the shift would index before the table.
        auto b = static_cast<uint8_t>(id16[i]);
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
    }
    s.append("\xE2\x80\xA6");  // U+2026
    return s;
}

namespace {

// Top-level nullability is not compared, so a column differing only in that still matches.
bool same_column(const arrow::Field& a, const arrow::Field& b) {
    return a.name() == b.name() && a.type()->Equals(*b.type());
}

}  // namespace

// New properties must be appended to the declaration: inserting, reordering or removing one makes
// tables with the old columns fail here.
SchemaMatch match_node_sst_schema(const arrow::Schema& file,
                                  const std::vector<PropertyDef>& properties) {
    auto expected = node_sst_schema(properties);
    const int got_n = file.num_fields();
    const int want_n = expected->num_fields();
    auto mismatch = [](const arrow::Field& got, const arrow::Field& want) {
        return SchemaMatch{false, "node SST column mismatch: got " + got.ToString(true) +
                                      ", want " + want.ToString(true)};
    };
    if (got_n == want_n) {
        for (int i = 0; i < got_n; ++i)
            if (!same_column(*file.field(i), *expected->field(i)))
                return mismatch(*file.field(i), *expected->field(i));
        return {true, {}};
    }
    // A table written before the last properties were declared: same fixed columns, its
    // property columns equal to the first declared ones, same trailing columns.
    bool leading_run = got_n >= kLeadingColumns + kTrailingColumns && got_n < want_n;
    // With four leading and two trailing columns, three declared properties and a file holding
    // one, want_n is 9 and got_n is 7: this loop compares columns 0 to 4.
    for (int i = 0; leading_run && i < got_n - kTrailingColumns; ++i)
        leading_run = same_column(*file.field(i), *expected->field(i));
    // Trailing columns are aligned from the end, since their indexes shift with the property
    // count: in that example, 6 against 8, then 5 against 7.
    for (int t = 1; leading_run && t <= kTrailingColumns; ++t)
        leading_run = same_column(*file.field(got_n - t), *expected->field(want_n - t));
    if (leading_run) return {true, {}};
    // A shorter file with a wrong name or type also ends here, so the message gives counts, not
    // the differing column.
    return {false, "node SST has " + std::to_string(got_n) + " columns, expected " +
                       std::to_string(want_n)};
}

StorageError parquet_write_error(std::string_view text) {
    return StorageError::invariant("parquet write: " + std::string(text));
}

}  // namespace korvel::nodes
