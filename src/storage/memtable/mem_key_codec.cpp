/*
 * Writes and reads keys and values field by field, the readers taking fields in the order the
 * writers put them down. A failed read returns at once, so read_key gives a whole key or an error.
 */
#include "storage/memtable/mem_key_codec.h"

namespace korvel::mem_key_codec {

namespace {
CodecResult<NodeId> read_id(BinaryReader& r) {
    auto raw = KORVEL_TRY(r.uuid16());
    NodeId id;
    id.bytes = raw;
    return id;
}
}  // namespace

size_t key_size(const MemKey& key) {
    if (key.is_node()) return 4 + 24;
    // An edge type of 5 bytes gives 4 + 8 + 5 + 24 + 24 = 65; this must match what write_key
    // emits.
    return 4 + 8 + key.edge_type.size() + 24 + 24;
}

void write_key(BinaryWriter& w, const MemKey& key) {
    w.variant(static_cast<uint32_t>(key.kind));
    if (key.is_node()) {
        w.bytes(key.id.as_bytes());
        return;
    }
    w.bytes(key.edge_type);
    w.bytes(key.src.as_bytes());
    w.bytes(key.dst.as_bytes());
}

CodecResult<MemKey> read_key(BinaryReader& r) {
    uint32_t v = KORVEL_TRY(r.variant(2));
    if (v == 0) return MemKey::node(KORVEL_TRY(read_id(r)));
    std::string_view type = KORVEL_TRY(r.text());
    NodeId src = KORVEL_TRY(read_id(r));
    NodeId dst = KORVEL_TRY(read_id(r));
    return MemKey::edge(std::string(type), src, dst);
}

void write_value(BinaryWriter& w, const std::string* record) {
    if (record == nullptr) {
        w.variant(1);
        return;
    }
    // An empty record is variant 0 with length 0, so it stays distinct from a tombstone.
    w.variant(0);
    w.bytes(*record);
}

CodecResult<std::optional<std::string_view>> read_value(BinaryReader& r) {
    uint32_t v = KORVEL_TRY(r.variant(2));
    if (v == 1) return std::optional<std::string_view>();
    return std::optional<std::string_view>(KORVEL_TRY(r.bytes()));
}

}  // namespace korvel::mem_key_codec
