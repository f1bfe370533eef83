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
    // The label ids are read into one buffer per thread: a point read decodes one record, and
    // its ids live only until they are named.
    thread_local std::vector<uint32_t> label_ids;
    NodeRecord out{id, {}, {}, lsn, 0};
    auto read = NodeWriteRecord::read_json(bytes, out.properties, out.schema_version, label_ids);
    if (!read.ok()) return err(StorageError(std::move(read).error()));
    out.labels = labels_vec(label_ids, dictionary, fallback);
    return out;
}

}  // namespace korvel::nodes
