/*
 * Decides whether a node's properties fit the configured limits and words the refusal when they do
 * not. check_node_properties() runs the count and catalog check first, then takes each property's
 * name and value, and stops at the first breach. A breach travels as an ordinary value with its
 * text and the limit's variable, apart from StorageError, until property_limit_error() turns it
 * into one. The functions keep no state: the limits are passed in on each call.
 */
#include "storage/sst/node_props/row_limits.h"

#include "core/utf8.h"
#include "storage/sst/node_props/format.h"
#include "storage/sst/node_props/value_codec.h"

namespace korvel::property_pages {
namespace {

constexpr size_t kShownNameBytes = 64;

// A property name as an error shows it: long names (the refused ones among them) cut at a
// character boundary, with their length.
std::string shown_name(std::string_view name) {
    // Names of up to 64 bytes are shown whole and without the length suffix.
    if (name.size() <= kShownNameBytes) return std::string(name);
    size_t cut = 0;
    while (cut < name.size()) {
        // Counting at least one byte per step guarantees progress even if the sequence length
        // comes back as zero. With 62 single-byte characters followed by a three-byte one, 62 + 3
        // passes 64, so the cut stays at 62 and the character is not split.
        const size_t n = std::max<size_t>(1, utf8::sequence_length(name.substr(cut)));
        if (cut + n > kShownNameBytes) break;
        cut += n;
    }
    return std::string(name.substr(0, cut)) + "... (" + std::to_string(name.size()) + " bytes)";
}

}  // namespace

uint64_t sort_budget_bytes(const NodePropertyLimits& limits) {
    constexpr uint64_t kHeadroom = 16384;
    // Stops at zero instead of wrapping: 65536 configured bytes leave 49152, while 16384 or less
    // leave none, and then check_property_name() refuses every name.
    return limits.sort_memory_bytes > kHeadroom ? limits.sort_memory_bytes - kHeadroom : 0;
}

std::optional<LimitBreach> check_property_name(std::string_view name, const NodePropertyLimits& limits) {
    if (name.empty() || name.size() > limits.max_name_bytes)
        return LimitBreach{"node property name requires " + std::to_string(name.size()) +
                               " bytes; allowed range is 1..=" + std::to_string(limits.max_name_bytes),
                           "KORVEL_NODE_PROPERTY_MAX_NAME_BYTES"};
    // A merge holds one cell per input run; two of the largest must always fit.
    const uint64_t budget = sort_budget_bytes(limits);
    const uint64_t retained = name.size() + 96;
    // Half the budget is the most one cell may take. With a budget of 200, a 4-byte name retains
    // 100 bytes and fits, while a 5-byte name retains 101 and is refused.
    if (retained > budget / 2)
        return LimitBreach{"one node property cell requires " + std::to_string(retained) +
                               " retained sort bytes; the two-way merge needs twice that within "
                               "KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES=" +
                               std::to_string(limits.sort_memory_bytes),
                           "KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES"};
    return std::nullopt;
}

// Two layers of result: the outer error is a failure of the measuring itself, the inner one a
// limit the value breaks. Callers have to test both.
StorageResult<Result<uint64_t, LimitBreach>> measure_property_value(const Value& value,
                                                                    const NodePropertyLimits& limits) {
    const char* variable = nullptr;
    auto measured = measure_value(value, limits, &variable);
    if (measured) return Result<uint64_t, LimitBreach>(*measured);
    StorageError e = std::move(measured).error();
    // Only a precondition error counts as a refusal. Its message becomes the breach text, and
    // `variable` stays null if the measure named no limit.
    const auto* refused = e.get_if<storage_error::Precondition>();
    if (!refused) return err(std::move(e));
    return Result<uint64_t, LimitBreach>(err(LimitBreach{refused->message, variable}));
}

std::string property_count_text(const NodePropertyLimits& limits) {
    return "node property catalog exceeds KORVEL_NODE_PROPERTY_MAX_PROPERTIES=" + std::to_string(limits.max_properties);
}

std::string catalog_bytes_text(uint64_t at_least, const NodePropertyLimits& limits) {
    return "node property catalog requires at least " + std::to_string(at_least) +
           " bytes, above KORVEL_NODE_PROPERTY_MAX_CATALOG_BYTES=" + std::to_string(limits.max_catalog_bytes);
}

std::optional<PropertyBreach> check_property_count(const PropertyMap& props, const NodePropertyLimits& limits) {
    if (props.size() > limits.max_properties) {
        auto past = props.begin();
        // Skipping exactly the allowed number lands on the first property too many: with a limit
        // of 2 and properties a, b, c, the breach names c. The size test above keeps this iterator
        // short of the end.
        std::advance(past, static_cast<std::ptrdiff_t>(limits.max_properties));
        return PropertyBreach{past->first,
                              {property_count_text(limits), "KORVEL_NODE_PROPERTY_MAX_PROPERTIES"}};
    }
    // Every catalog entry is a fixed part and the name: rows too small to matter are not summed.
    const uint64_t widest = npp::kCatalogEntryFixedLen + limits.max_name_bytes;
    // The division rounds down, so passing here means the widest possible entries fit: with 1000
    // catalog bytes and entries of at most 100, up to 10 properties need no sum. The bound assumes
    // names within max_name_bytes; check_node_properties() refuses longer ones afterwards.
    if (props.size() <= limits.max_catalog_bytes / widest) return std::nullopt;
    uint64_t catalog = 0;
    for (const auto& [name, value] : props) {
        catalog += npp::kCatalogEntryFixedLen + name.size();
        // The sum stops at the entry that crosses the limit, which is why the text says "at
        // least".
        if (catalog > limits.max_catalog_bytes)
            return PropertyBreach{name,
                                  {catalog_bytes_text(catalog, limits), "KORVEL_NODE_PROPERTY_MAX_CATALOG_BYTES"}};
    }
    return std::nullopt;
}

StorageResult<std::optional<PropertyBreach>> check_node_properties(const PropertyMap& props,
                                                                   const NodePropertyLimits& limits) {
    if (auto b = check_property_count(props, limits)) return b;
    for (const auto& [name, value] : props) {
        if (auto b = check_property_name(name, limits)) return std::optional(PropertyBreach{name, std::move(*b)});
        // A null has no value to measure, but its name has been checked and it was counted with
        // the others.
        if (value.is_null()) continue;
        auto measured = KORVEL_TRY(measure_property_value(value, limits));
        if (!measured) return std::optional(PropertyBreach{name, std::move(measured).error()});
    }
    return std::optional<PropertyBreach>();
}

StorageError property_limit_error(const NodeId& node, std::string_view property, const LimitBreach& breach,
                                  BreachSeen seen) {
    std::string m = "node " + node.to_string() + " property '" + shown_name(property) + "': " + breach.text;
    if (breach.variable) m += " (limit " + std::string(breach.variable) + ")";
    // A write can still be refused at staging, so the advice on repairing a committed node is
    // added just for the flush.
    if (seen == BreachSeen::AtFlush)
        m += "; no flush can write this committed node: tombstone node " + node.to_string() +
             " or rewrite it within the limit, then flush again";
    return StorageError::precondition(std::move(m));
}

}  // namespace korvel::property_pages
