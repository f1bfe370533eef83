#include "query/exec/walker/held_bytes.h"

#include <algorithm>
#include <vector>

#include "core/saturating.h"

namespace korvel::walker {
namespace {

// A node of a std::map beyond its key and value: three pointers and the colour.
constexpr uint64_t kMapNodeBytes = 32;
// Rows sampled to estimate a long list.
constexpr size_t kSampledRows = 8;

uint64_t text_bytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

}  // namespace

uint64_t held_value_bytes(const RuntimeValue& root) {
    uint64_t total = 0;
    // An explicit stack: query values may nest deeper than the native stack allows recursion.
    std::vector<const RuntimeValue*> todo{&root};
    auto map_entries = [&](const RuntimeMap& m) {
        for (const auto& [k, v] : m) {
            total = saturating_add(total, kMapNodeBytes + sizeof(std::string) + text_bytes(k));
            todo.push_back(&v);
        }
    };
    while (!todo.empty()) {
        const RuntimeValue* v = todo.back();
        todo.pop_back();
        total = saturating_add(total, sizeof(RuntimeValue));
        if (const auto* s = v->get_if<std::string>()) {
            total = saturating_add(total, text_bytes(*s));
        } else if (const auto* l = v->get_if<RuntimeList>()) {
            for (const RuntimeValue& x : *l) {
                // Elements without parts of their own are counted here: a long list of numbers
                // or texts is common, and walking it through the stack costs several times more.
                switch (x.kind()) {
                    case RuntimeValue::Kind::Null:
                    case RuntimeValue::Kind::Bool:
                    case RuntimeValue::Kind::Integer:
                    case RuntimeValue::Kind::Float:
                    case RuntimeValue::Kind::Date:
                    case RuntimeValue::Kind::DateTime:
                        total = saturating_add(total, sizeof(RuntimeValue));
                        break;
                    case RuntimeValue::Kind::String:
                        total = saturating_add(total, sizeof(RuntimeValue) + text_bytes(*x.get_if<std::string>()));
                        break;
                    default:
                        todo.push_back(&x);
                }
            }
        } else if (const auto* m = v->get_if<RuntimeMap>()) {
            map_entries(*m);
        } else if (const auto* n = v->get_if<NodeValue>()) {
            for (const std::string& l : n->labels) total = saturating_add(total, sizeof(std::string) + text_bytes(l));
            map_entries(n->properties);
        } else if (const auto* r = v->get_if<RelValue>()) {
            total = saturating_add(total, text_bytes(r->edge_type));
            map_entries(r->properties);
        } else if (const auto* p = v->get_if<PathValue>()) {
            for (const RuntimeValue& x : p->items) todo.push_back(&x);
        } else if (const auto* b = v->get_if<ByteString>()) {
            total = saturating_add(total, text_bytes(b->bytes));
        } else if (const auto* f = v->get_if<std::vector<float>>()) {
            total = saturating_add(total, f->size() * sizeof(float));
        } else if (const auto* q = v->get_if<Int8Vector>()) {
            total = saturating_add(total, q->codes.size());
        }
    }
    return total;
}

uint64_t held_row_bytes(const Row& row) {
    // The names live once in the execution's slot table, not in the row.
    uint64_t total = sizeof(Row) + row.entry_bytes();
    for (const auto& [name, value] : row) total = saturating_add(total, held_value_bytes(value));
    return total;
}

uint64_t held_rows_bytes(const Rows& rows) {
    if (rows.empty()) return 0;
    const size_t n = rows.size();
    const size_t samples = std::min(n, kSampledRows);
    uint64_t sampled = 0;
    for (size_t i = 0; i < samples; ++i) sampled = saturating_add(sampled, held_row_bytes(rows[i * n / samples]));
    return saturating_add(saturating_mul(sampled / samples, n), (rows.capacity() - n) * sizeof(Row));
}

}  // namespace korvel::walker
