/*
 * Picks the keys through which a node pattern can be looked up instead of scanned for. One part
 * finds a label and string property that the property index can answer. The other gathers the
 * unique keys that the pattern's stored values cover, expands each into the numeric forms it may
 * be stored in, and probes every form through the caller's owner callback. The first key whose
 * probes are all decided supplies the candidate ids; a key that cannot be expanded or decided
 * gives way to the next.
 */
#include "query/exec/writer/merge_candidates.h"

#include <algorithm>
#include <cmath>

#include "core/stable_sort.h"

namespace korvel::walker {

// The first match wins, in the order of `labels` and then of the label's property definitions.
// Labels absent from the definitions are passed over, and a value that is not a string is skipped,
// so the result can be none even when an indexed property is bound.
std::optional<IndexedKey> indexed_lookup_keys(
    const std::map<std::string, LabelDef, std::less<>>& label_defs,
    const std::vector<std::string>& labels, const RuntimeMap& runtime) {
    for (const auto& label : labels) {
        auto def = label_defs.find(label);
        if (def == label_defs.end()) continue;
        for (const auto& prop : def->second.properties) {
            // A unique property is answered by the unique index, never by the property index.
            if (!prop.indexed || prop.unique) continue;
            auto value = runtime.find(prop.name);
            if (value == runtime.end()) continue;
            if (const auto* text = value->second.get_if<std::string>()) {
                return IndexedKey{label, prop.name, *text};
            }
        }
    }
    return std::nullopt;
}

}  // namespace korvel::walker

namespace korvel::writer {

namespace {

// Each Integer or integral Float doubles the variants, so eight of them reach 2^8 = 256 and still
// pass, while a ninth makes 512 and is refused.
constexpr size_t kMaxKeyVariants = 256;
// Integral doubles from here on are not all distinct integers, so such a key has no exact forms.
constexpr double kExactIntegralLimit = 9007199254740992.0;  // 2^53

bool single_string_key(const CoveredUniqueKey& k) {
    return k.pairs.size() == 1 && k.pairs[0].second.kind() == Value::Kind::Str;
}

// The forms of one key value, or none when the value cannot be looked up by value.
std::optional<std::vector<Value>> value_forms(const Value& v) {
    // 5 is also tried as 5.0, so a holder stored as the other numeric type is found.
    if (const auto* n = v.get_if<int64_t>()) {
        return std::vector<Value>{v, Value::f64(static_cast<double>(*n))};
    }
    if (const auto* x = v.get_if<double>()) {
        // NaN equals nothing, not even itself, so no probe by value could match it.
        if (std::isnan(*x)) return std::nullopt;
        if (std::isfinite(*x) && std::trunc(*x) == *x) {
            // Must come before the cast below, which is undefined for a double outside the int64
            // range. 3.0 yields 3.0 and 3; 2.5 and the infinities keep their single form.
            if (std::fabs(*x) >= kExactIntegralLimit) return std::nullopt;
            return std::vector<Value>{v, Value::i64(static_cast<int64_t>(*x))};
        }
    }
    return std::vector<Value>{v};
}

}  // namespace

std::vector<CoveredUniqueKey> covered_unique_keys(const Schema& schema,
                                                  const std::vector<std::string>& labels,
                                                  const PropertyMap& stored) {
    std::vector<CoveredUniqueKey> keys;
    if (labels.empty() || stored.empty()) return keys;
    auto covered = [&](const std::vector<std::string>& names) {
        return std::all_of(names.begin(), names.end(),
                           [&](const std::string& n) { return stored.count(n) != 0; });
    };
    // Each rule once, ordered by label then names.
    std::set<std::pair<std::string, std::vector<std::string>>> rules;
    for (const auto& c : schema.constraints) {
        if (std::find(labels.begin(), labels.end(), c.label) == labels.end()) continue;
        std::vector<std::string> names = c.properties;
        // Sorted names make (a, b) and (b, a) one rule in the set.
        std::sort(names.begin(), names.end());
        if (covered(names)) rules.emplace(c.label, std::move(names));
    }
    for (const auto& label : labels) {
        auto def = schema.labels.find(label);
        if (def == schema.labels.end()) continue;
        for (const auto& prop : def->second.properties) {
            if (prop.unique && stored.count(prop.name) != 0) {
                // A property that is flagged unique and also has its own constraint collapses into
                // one rule here.
                rules.emplace(label, std::vector<std::string>{prop.name});
            }
        }
    }
    for (const auto& [label, names] : rules) {
        CoveredUniqueKey key{label, {}};
        // The find cannot miss, since a rule enters the set only when `stored` holds all its
        // names.
        for (const auto& n : names) key.pairs.emplace_back(n, stored.find(n)->second);
        keys.push_back(std::move(key));
    }
    // Keys of one string come first, then keys with more properties, then by label: {email: "x"}
    // precedes {a: 1, b: 2}, which precedes {id: 7}.
    korvel::stable_sort(keys.begin(), keys.end(),
                        [](const CoveredUniqueKey& a, const CoveredUniqueKey& b) {
                            bool sa = single_string_key(a), sb = single_string_key(b);
                            if (sa != sb) return sa;
                            if (a.pairs.size() != b.pairs.size()) {
                                return a.pairs.size() > b.pairs.size();
                            }
                            return a.label < b.label;
                        });
    return keys;
}

// Builds the cross product of the forms, starting from one empty variant: {a: 1, b: "x", c: 2.0}
// gives 2 * 1 * 2 = 4. One value without forms voids the whole key.
std::optional<std::vector<KeyPairs>> unique_key_variants(const KeyPairs& pairs) {
    std::vector<KeyPairs> variants(1);
    for (const auto& [name, value] : pairs) {
        auto forms = value_forms(value);
        if (!forms) return std::nullopt;
        if (variants.size() * forms->size() > kMaxKeyVariants) return std::nullopt;
        std::vector<KeyPairs> next;
        next.reserve(variants.size() * forms->size());
        for (const auto& v : variants) {
            for (const auto& form : *forms) {
                next.push_back(v);
                next.back().emplace_back(name, form);
            }
        }
        variants = std::move(next);
    }
    return variants;
}

ExecResult<std::optional<MergeCandidates>> prepare_merge_candidates(
    const Schema& schema, const UniqueOwnerFn& owner, const std::vector<std::string>& labels,
    const walker::PatternProperties& props) {
    for (const auto& key : covered_unique_keys(schema, labels, props.stored)) {
        auto variants = unique_key_variants(key.pairs);
        if (!variants) continue;
        // Starts afresh for each key, so ids gathered for a key that turns out undecided are
        // dropped.
        MergeCandidates found{key.label, {}};
        bool decided = true;
        for (const auto& variant : *variants) {
            auto probe = owner(key.label, variant);
            if (!probe) return err(ExecError(std::move(probe).error()));
            // One undecided form spoils the key, because a holder under that form would be missing
            // from the ids.
            if (probe->kind == UniqueProbe::Kind::Undecided) {
                decided = false;
                break;
            }
            if (probe->kind == UniqueProbe::Kind::Taken) found.ids.insert(probe->holder);
        }
        // Empty ids still count as an answer: every form was probed and none was taken. None, by
        // contrast, means that no key could decide.
        if (decided) return std::optional<MergeCandidates>(std::move(found));
    }
    return std::optional<MergeCandidates>();
}

}  // namespace korvel::writer
