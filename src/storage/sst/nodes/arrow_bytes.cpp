/*
 * Passes a pointer, a length and a share of the owner between SharedBytes and Arrow buffers.
 */
#include "storage/sst/nodes/arrow_bytes.h"

namespace korvel::nodes {
namespace {

class SharedBytesBuffer : public arrow::Buffer {
public:
    // The base class is built before bytes_, so it reads the pointer and size before the argument
    // is moved from.
    explicit SharedBytesBuffer(SharedBytes bytes)
        : arrow::Buffer(reinterpret_cast<const uint8_t*>(bytes.data()),
                        static_cast<int64_t>(bytes.size())),
          bytes_(std::move(bytes)) {}

private:
    SharedBytes bytes_;
};

}  // namespace

std::shared_ptr<arrow::Buffer> to_arrow_buffer(const SharedBytes& bytes) {
    return std::make_shared<SharedBytesBuffer>(bytes);
}

std::shared_ptr<arrow::io::RandomAccessFile> open_bytes(const SharedBytes& bytes) {
    return std::make_shared<arrow::io::BufferReader>(to_arrow_buffer(bytes));
}

SharedBytes from_arrow_buffer(std::shared_ptr<arrow::Buffer> buffer) {
    if (!buffer) return SharedBytes();
    // The view is taken while `buffer` still holds the pointer, before ownership moves into adopt.
    std::string_view view(reinterpret_cast<const char*>(buffer->data()),
                          static_cast<size_t>(buffer->size()));
    return SharedBytes::adopt(std::move(buffer), view);
}

}  // namespace korvel::nodes
