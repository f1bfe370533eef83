// Bridges between our byte buffers and Arrow's: zero-copy in both directions, the owner kept
// alive by the other side's buffer.
#pragma once

#include <arrow/buffer.h>
#include <arrow/io/memory.h>

#include <memory>

#include "core/shared_bytes.h"

namespace korvel::nodes {

// An Arrow buffer over `bytes` that keeps them alive.
std::shared_ptr<arrow::Buffer> to_arrow_buffer(const SharedBytes& bytes);
// A random-access Arrow file over `bytes`.
std::shared_ptr<arrow::io::RandomAccessFile> open_bytes(const SharedBytes& bytes);
// Our buffer over an Arrow buffer, keeping it alive.
SharedBytes from_arrow_buffer(std::shared_ptr<arrow::Buffer> buffer);

}  // namespace korvel::nodes
