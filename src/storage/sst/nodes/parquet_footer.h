// Joining Parquet files that were each written alone, one row group apiece, into the file one
// writer would have made of all their rows: the row groups' bytes back to back, their footer
// entries moved to where the bytes now sit. The footer is Thrift's compact encoding; only the
// offsets, the row-group ordinals, the row count and the row-group list change, every other byte
// is copied as written, so the result matches the one writer's byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace korvel::nodes {

// A whole Parquet file taken apart: the bytes between the leading magic and the footer, and the
// footer (the encoded FileMetaData). Views into the file.
struct ParquetFileParts {
    std::string_view row_groups;
    std::string_view footer;
};
StorageResult<ParquetFileParts> split_parquet_file(std::string_view file);

// The row groups of `footer`, each encoded alone, with every file offset in them moved by
// `shift` bytes and their ordinals numbered from `first_ordinal`.
StorageResult<std::vector<std::string>> moved_row_groups(std::string_view footer, int64_t shift,
                                                         int64_t first_ordinal);

// `footer` with its row count set to `num_rows` and its row groups replaced by `row_groups`
// (encoded as moved_row_groups returns them).
StorageResult<std::string> footer_with_row_groups(std::string_view footer, int64_t num_rows,
                                                  const std::vector<std::string>& row_groups);

// The file's tail after the row groups: the footer, its length and the closing magic.
std::string parquet_file_tail(std::string_view footer);

// The magic that opens and closes a Parquet file.
inline constexpr std::string_view kParquetMagic = "PAR1";

}  // namespace korvel::nodes
