#include "storage/parquet_loader/precheck.h"

#include <parquet/arrow/schema.h>
#include <parquet/metadata.h>
#include <parquet/statistics.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/query_deadline.h"
#include "storage/parquet_loader/batch_columns.h"
#include "storage/parquet_loader/parquet_file.h"

namespace korvel::parquet_loader {

namespace {

// The nulls of a top-level field summed over the row groups, or nothing when the metadata
// cannot tell (a nested field, a chunk without a null count).
std::optional<int64_t> null_count(parquet::arrow::FileReader& reader, int field) {
    const auto& schema_field = reader.manifest().schema_fields.at(static_cast<size_t>(field));
    if (!schema_field.is_leaf()) return std::nullopt;
    const int column = schema_field.column_index;
    auto metadata = reader.parquet_reader()->metadata();
    // A required column has no nulls to count.
    if (metadata->schema()->Column(column)->max_definition_level() == 0) return 0;
    int64_t nulls = 0;
    for (int g = 0; g < metadata->num_row_groups(); ++g) {
        auto chunk = metadata->RowGroup(g)->ColumnChunk(column);
        if (!chunk->is_stats_set()) return std::nullopt;
        auto stats = chunk->statistics();
        if (!stats || !stats->HasNullCount()) return std::nullopt;
        nulls += stats->null_count();
    }
    return nulls;
}

// A column the scan reads: an identifier, or a property column of a refused type.
struct Suspect {
    int field = 0;
    std::optional<std::string> refused;  // the message of a refused column; nothing for an id
};

}  // namespace

StorageResult<void> precheck(parquet::arrow::FileReader& reader,
                             std::span<const std::string_view> id_names) {
    const int64_t rows = reader.parquet_reader()->metadata()->num_rows();
    if (rows <= 0) return {};
    std::shared_ptr<arrow::Schema> schema;
    if (arrow::Status st = reader.GetSchema(&schema); !st.ok()) {
        return err(StorageError::precondition("read parquet batch: " + st.message()));
    }
    std::vector<int> ids;
    for (std::string_view name : id_names) ids.push_back(KORVEL_TRY(find_uuid_field(*schema, name)));
    const auto properties = KORVEL_TRY(check_column_name(*schema, ids));
    KORVEL_TRY(refuse_null_typed(*schema, properties));

    // Columns the metadata does not clear, in schema order as the row-by-row load meets them.
    std::vector<Suspect> suspects;
    for (int f = 0; f < schema->num_fields(); ++f) {
        const bool is_id = std::find(ids.begin(), ids.end(), f) != ids.end();
        std::optional<std::string> refused;
        if (!is_id) {
            refused = refusal(*schema->field(f));
            if (!refused) continue;
        }
        auto nulls = null_count(reader, f);
        const bool cleared = nulls && (is_id ? *nulls == 0 : *nulls == rows);
        if (!cleared) suspects.push_back(Suspect{f, std::move(refused)});
    }
    if (suspects.empty()) return {};

    std::vector<int> fields;
    for (const auto& s : suspects) fields.push_back(s.field);
    auto batches = KORVEL_TRY(read_batches(reader, fields));
    std::vector<std::shared_ptr<arrow::Array>> columns;
    while (true) {
        // The whole file may be read here; nothing is staged yet, so a cancel just stops.
        KORVEL_TRY(query_deadline::check());
        auto batch = KORVEL_TRY(next_batch(*batches));
        if (!batch) return {};
        if (batch->num_columns() != static_cast<int>(suspects.size())) {
            return err(StorageError::invariant("parquet precheck read " +
                                               std::to_string(batch->num_columns()) +
                                               " columns of " + std::to_string(suspects.size())));
        }
        columns = batch->columns();
        // A batch whose identifiers hold no null and whose refused columns only nulls passes
        // without a look at its rows.
        bool clean = true;
        for (size_t k = 0; k < suspects.size(); ++k) {
            const int64_t nulls = columns[k]->null_count();
            clean = clean && (suspects[k].refused ? nulls == batch->num_rows() : nulls == 0);
        }
        if (clean) continue;
        for (int64_t r = 0; r < batch->num_rows(); ++r) {
            // A null identifier fails its row before any property of that row is converted.
            for (size_t k = 0; k < suspects.size(); ++k) {
                if (!suspects[k].refused && columns[k]->IsNull(r)) {
                    return err(null_identifier(r, ids.size()));
                }
            }
            for (size_t k = 0; k < suspects.size(); ++k) {
                if (suspects[k].refused && !columns[k]->IsNull(r)) {
                    return err(StorageError::precondition(*suspects[k].refused));
                }
            }
        }
    }
}

}  // namespace korvel::parquet_loader
