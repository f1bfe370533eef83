#include "storage/unique_index/claimant.h"

#include <cstdio>
#include <cstring>

#include "core/write_records.h"

namespace korvel {

namespace {
std::string hex_digits(uint64_t v, int digits) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%0*llx", digits, static_cast<unsigned long long>(v));
    return buf;
}
}  // namespace

std::optional<std::string> equality_key(const Value& v) {
    constexpr uint64_t kSign64 = 0x8000000000000000ULL;
    switch (v.kind()) {
        case Value::Kind::Bool: return std::string(*v.get_if<bool>() ? "b:1" : "b:0");
        case Value::Kind::I64:
            return "i:" + hex_digits(static_cast<uint64_t>(*v.get_if<int64_t>()) ^ kSign64, 16);
        case Value::Kind::F64: {
            double d = *v.get_if<double>();
            if (d != d) return std::nullopt;
            uint64_t bits = 0;
            if (d != 0.0) std::memcpy(&bits, &d, sizeof bits);
            return "f:" + hex_digits(bits, 16);
        }
        case Value::Kind::Str: return *v.get_if<std::string>();
        case Value::Kind::Bytes: {
            std::string out = "x:";
            for (unsigned char c : v.get_if<ByteString>()->bytes) out += hex_digits(c, 2);
            return out;
        }
        case Value::Kind::Date:
            return "d:" + hex_digits(static_cast<uint32_t>(v.get_if<DateDays>()->days) ^ 0x80000000u, 8);
        case Value::Kind::DateTime:
            return "t:" +
                   hex_digits(static_cast<uint64_t>(v.get_if<DateTimeMicros>()->micros) ^ kSign64, 16);
        default: return std::nullopt;
    }
}

StorageResult<ClaimantRecord> unique_index::claimant_delta(
    const std::string* record, const NodeId& node, const std::vector<std::string>& label_names,
    const std::set<std::string>* tracked) {
    ClaimantRecord view;
    if (record == nullptr) return view;
    auto rec = NodeWriteRecord::from_json(*record);
    if (!rec.ok()) return err(StorageError(std::move(rec).error()));
    for (uint32_t id : rec->labels) {
        if (id >= label_names.size()) {
            return err(StorageError::invariant("memtable claimant delta for node " +
                                               node.to_string() + " references unknown label id " +
                                               std::to_string(id)));
        }
        view.labels.insert(label_names[id]);
    }
    for (const auto& [name, value] : rec->properties) {
        if (tracked != nullptr && tracked->count(name) == 0) continue;
        if (auto key = equality_key(value)) view.keys.emplace(name, std::move(*key));
    }
    return view;
}

}  // namespace korvel
