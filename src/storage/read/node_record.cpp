#include "storage/read/node_record.h"

#include "core/write_records.h"

namespace korvel::nodes {

std::set<std::string> labels_vec(const std::vector<uint32_t>& ids,
                                 const std::vector<std::string>& dictionary,
                                 std::string_view fallback) {
    std::set<std::string> out;
    for (uint32_t id : ids) {
        if (id < dictionary.size()) out.insert(dictionary[id]);
    }
    if (out.empty() && !fallback.empty()) out.emplace(fallback);
    return out;
}

StorageResult<NodeRecord> decode_write_record(const NodeId& id, uint64_t lsn,
                                              std::string_view bytes,
                                              const std::vector<std::string>& dictionary,
                                              std::string_view fallback) {
    auto rec = NodeWriteRecord::from_json(bytes);
    if (!rec.ok()) return err(StorageError(std::move(rec).error()));
    return NodeRecord{id, labels_vec(rec->labels, dictionary, fallback),
                      std::move(rec->properties), lsn, rec->schema_version};
}

}  // namespace korvel::nodes
