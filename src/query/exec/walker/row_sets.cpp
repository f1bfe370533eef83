#include "query/exec/walker/row_sets.h"

#include <string>
#include <unordered_set>

namespace korvel::walker {

void merge_row(Row& into, const Row& from) { into.assign_all(from); }

Rows distinct_rows(Rows rows) {
    if (rows.empty()) return rows;
    std::unordered_set<std::string> seen;
    seen.reserve(rows.size());
    std::string key;
    size_t kept = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        key.clear();
        for (const auto& [name, value] : rows[i]) {
            key += name;
            key += '=';
            RuntimeValue::canonical_key(key, value);
            key += ';';
        }
        if (!seen.insert(key).second) continue;
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
    }
    rows.resize(kept);
    return rows;
}

RowsResult cross_product_rows(Rows left, Rows right) {
    if (left.empty() || right.empty()) return Rows{};
    Rows out;
    if (left.size() > out.max_size() / right.size()) return err(out_of_memory());
    out.reserve(left.size() * right.size());
    for (const Row& l : left) {
        for (const Row& r : right) {
            Row combined = l;
            merge_row(combined, r);
            out.push_back(std::move(combined));
        }
    }
    return out;
}

}  // namespace korvel::walker
