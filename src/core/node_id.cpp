/*
 * Makes node ids from raw bytes, from the generator or from text, and renders them; the UUID work
 * is left to the uuid functions, and both the debug form and the stream operator build on
 * to_string.
 */
#include "core/node_id.h"

#include <ostream>

#include "core/uuid.h"

namespace korvel {

std::optional<NodeId> NodeId::from_bytes(std::string_view raw) {
    NodeId id;
    if (raw.size() != id.bytes.size()) return std::nullopt;
    // The size check above keeps this copy inside the 16-byte array; UUID version and variant bits
    // are not examined.
    std::memcpy(id.bytes.data(), raw.data(), raw.size());
    return id;
}

NodeId NodeId::generate() { return NodeId{uuid::new_v7()}; }

CoreResult<NodeId> NodeId::parse(std::string_view text) {
    auto parsed = uuid::parse(text);
    if (!parsed) return err(CoreError::invalid_id("NodeId: " + parsed.error()));
    return NodeId{*parsed};
}

bool NodeId::is_nil() const {
    for (uint8_t b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

std::string NodeId::to_string() const { return uuid::to_string(bytes); }

std::string NodeId::debug() const { return "NodeId(" + to_string() + ")"; }

std::ostream& operator<<(std::ostream& os, const NodeId& id) {
    // Written directly: width and fill requests of the stream do not apply.
    std::string s = id.to_string();
    return os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

}  // namespace korvel
