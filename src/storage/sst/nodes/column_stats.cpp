/*
 * Converts the min/max statistics of a Parquet column chunk into StatScalars of the property's
 * declared type. chunk_stats looks up one leaf column's statistics and calls
 * stat_from_parquet_statistics once per bound. A physical type that does not fit the declared type
 * yields no bound instead of a reinterpreted one.
 */
#include "storage/sst/nodes/column_stats.h"

#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include "core/utf8.h"

namespace korvel::nodes {
namespace {

using K = DataType::Kind;
using SK = StatScalar::Kind;


// The integer, date and timestamp kinds share the 64-bit field `i`, so only `kind` tells them
// apart; 32-bit values are widened.
StatScalar scalar_i(SK kind, int64_t v) {
    StatScalar s;
    s.kind = kind;
    s.i = v;
    return s;
}

}  // namespace

std::optional<StatScalar> stat_from_parquet_statistics(const parquet::Statistics& stats,
                                                       const DataType& declared, Bound bound) {
    if (!stats.HasMinMax()) return std::nullopt;
    const bool max = bound == Bound::Max;
    // The physical type determines the concrete statistics class, which is what makes each
    // static_cast below valid. The declared type then picks the scalar's kind.
    switch (stats.physical_type()) {
        case parquet::Type::BOOLEAN: {
            if (declared.kind != K::Bool) return std::nullopt;
            auto& t = static_cast<const parquet::BoolStatistics&>(stats);
            return StatScalar::boolean(max ? t.max() : t.min());
        }
        case parquet::Type::INT32: {
            // INT32 also stores dates, so a stored 19000 becomes Int32 or Date32 depending on the
            // declaration, with the same number in `i`.
            if (declared.kind != K::Int32 && declared.kind != K::Date32) return std::nullopt;
            auto& t = static_cast<const parquet::Int32Statistics&>(stats);
            return scalar_i(declared.kind == K::Int32 ? SK::Int32 : SK::Date32, max ? t.max() : t.min());
        }
        case parquet::Type::INT64: {
            if (declared.kind != K::Int64 && declared.kind != K::TimestampMicrosUtc) return std::nullopt;
            auto& t = static_cast<const parquet::Int64Statistics&>(stats);
            return scalar_i(declared.kind == K::Int64 ? SK::Int64 : SK::TimestampMicrosUtc,
                            max ? t.max() : t.min());
        }
        case parquet::Type::FLOAT: {
            if (declared.kind != K::Float32) return std::nullopt;
            auto& t = static_cast<const parquet::FloatStatistics&>(stats);
            StatScalar s;
            s.kind = SK::Float32;
            s.f = max ? t.max() : t.min();
            return s;
        }
        case parquet::Type::DOUBLE: {
            if (declared.kind != K::Float64) return std::nullopt;
            auto& t = static_cast<const parquet::DoubleStatistics&>(stats);
            StatScalar s;
            s.kind = SK::Float64;
            s.f = max ? t.max() : t.min();
            return s;
        }
        case parquet::Type::BYTE_ARRAY: {
            auto& t = static_cast<const parquet::ByteArrayStatistics&>(stats);
            const parquet::ByteArray& v = max ? t.max() : t.min();
            // A ByteArray only points at its bytes, so they are copied into a string the scalar
            // can own.
            std::string bytes(reinterpret_cast<const char*>(v.ptr), v.len);
            if (declared.kind == K::Utf8 || declared.kind == K::LargeUtf8) {
                // Text that is not valid UTF-8, such as the lone byte 0xC3 left when "é" is cut in
                // half, gives no bound.
                if (!utf8::is_valid(bytes)) return std::nullopt;
                return declared.kind == K::Utf8 ? StatScalar::utf8(std::move(bytes))
                                                : StatScalar::large_utf8(std::move(bytes));
            }
            if (declared.kind == K::Binary || declared.kind == K::Json) return StatScalar::binary(std::move(bytes));
            return std::nullopt;
        }
        // Physical types without a case, such as INT96 and FIXED_LEN_BYTE_ARRAY, have no bounds.
        default: return std::nullopt;
    }
}

ChunkStats chunk_stats(const parquet::RowGroupMetaData& row_group, int leaf,
                       const std::string& property, const DataType& declared) {
    ChunkStats out;
    out.column = property;
    auto chunk = row_group.ColumnChunk(leaf);
    std::shared_ptr<parquet::Statistics> stats = chunk ? chunk->statistics() : nullptr;
    // Without statistics the result carries the column name and no bounds.
    if (!stats) return out;
    out.null_count = stats->HasNullCount() ? static_cast<uint64_t>(stats->null_count()) : 0;
    // Each bound is converted on its own, so one can be present while the other is missing, for
    // example when only the maximum is invalid UTF-8.
    out.min = stat_from_parquet_statistics(*stats, declared, Bound::Min);
    out.max = stat_from_parquet_statistics(*stats, declared, Bound::Max);
    return out;
}

}  // namespace korvel::nodes
