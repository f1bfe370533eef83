/*
 * Turns the schema and index descriptors of a manifest into result rows. Both SHOW functions
 * gather entries from more than one source into one list, then hand it to `to_rows`, which sorts
 * it and moves its strings into rows. Rows hold their bindings in name order, so the order in
 * which columns are shown comes from `result_columns`, whose strings must match the names bound in
 * `to_rows`.
 */
#include "query/exec/show/show.h"

#include "query/exec/walker/text_of.h"
#include <tuple>

#include "core/stable_sort.h"

namespace korvel::show {

namespace {

struct CatalogEntry {
    std::string name;
    std::string type;
    std::string label;
    std::vector<std::string> properties;
};

// Sorting on all four fields makes the result independent of the order in which the sources were
// walked. It has to come first, since the loop below moves the strings out of the entries.
std::vector<Row> to_rows(std::vector<CatalogEntry> entries) {
    korvel::stable_sort(entries.begin(), entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
        return std::tie(a.name, a.type, a.label, a.properties) < std::tie(b.name, b.type, b.label, b.properties);
    });
    std::vector<Row> rows;
    rows.reserve(entries.size());
    for (CatalogEntry& e : entries) {
        RuntimeList properties;
        for (std::string& p : e.properties) properties.push_back(RuntimeValue::string(std::move(p)));
        Row row;
        row.emplace("name", RuntimeValue::string(std::move(e.name)));
        row.emplace("type", RuntimeValue::string(std::move(e.type)));
        row.emplace("entityType", RuntimeValue::string("NODE"));
        row.emplace("labelsOrTypes", RuntimeValue::list({RuntimeValue::string(std::move(e.label))}));
        row.emplace("properties", RuntimeValue::list(std::move(properties)));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::vector<Row> show_indexes(const Manifest& manifest) {
    std::vector<CatalogEntry> entries;
    for (const auto& [label, def] : manifest.schema.labels) {
        for (const PropertyDef& p : def.properties) {
            // Property `age` of label `Person` is listed as `index_Person_age`; the name is built
            // here, while vector and text indexes bring their own.
            if (p.indexed) entries.push_back({walker::text_of("index_", label, "_", p.name), "RANGE", label, {p.name}});
        }
    }
    for (const VectorIndexDescriptor& d : manifest.vector_indexes)
        entries.push_back({d.name, "VECTOR", d.label, {d.property}});
    for (const TextIndexDescriptor& d : manifest.text_indexes)
        entries.push_back({d.name, "FULLTEXT", d.label, d.properties});
    return to_rows(std::move(entries));
}

std::vector<Row> show_constraints(const Manifest& manifest) {
    std::vector<CatalogEntry> entries;
    const std::vector<Constraint>& constraints = manifest.schema.constraints;
    for (const Constraint& c : constraints) entries.push_back({c.name, "UNIQUENESS", c.label, c.properties});
    for (const auto& [label, def] : manifest.schema.labels) {
        for (const PropertyDef& p : def.properties) {
            if (!p.unique) continue;
            // Wrapped in a list because `matches` and `default_name` take a constraint's whole
            // property list. A unique property that a declared constraint matches is skipped, or
            // it would be listed twice.
            const std::vector<std::string> one{p.name};
            bool covered = false;
            for (const Constraint& c : constraints) covered = covered || c.matches(label, one);
            if (!covered) entries.push_back({Constraint::default_name(label, one), "UNIQUENESS", label, one});
        }
    }
    return to_rows(std::move(entries));
}

const std::vector<std::string>& result_columns() {
    static const std::vector<std::string> columns{"name", "type", "entityType", "labelsOrTypes", "properties"};
    return columns;
}

}  // namespace korvel::show
