/*
 * Copies a list of numbers, a float vector or an int8 vector into a new vector of 32-bit floats,
 * testing for each kind in turn; an empty list gives an empty vector, not none.
 */
#include "core/runtime_value.h"

namespace korvel {

std::optional<std::vector<float>> RuntimeValue::to_f32_list() const {
    if (const auto* list = get_if<RuntimeList>()) {
        std::vector<float> out;
        out.reserve(list->size());
        for (const RuntimeValue& item : *list) {
            // One element that is no number, Null included, rejects the whole list.
            if (const int64_t* i = item.get_if<int64_t>()) out.push_back(static_cast<float>(*i));
            else if (const double* f = item.get_if<double>()) out.push_back(static_cast<float>(*f));
            else return std::nullopt;
        }
        return out;
    }
    if (const auto* v = get_if<std::vector<float>>()) return *v;
    if (const auto* q = get_if<Int8Vector>()) {
        std::vector<float> out;
        out.reserve(q->codes.size());
        for (int8_t code : q->codes) out.push_back(static_cast<float>(code) * q->scale);
        return out;
    }
    return std::nullopt;
}

}  // namespace korvel
