/*
 * Recognises schema commands among clauses: a clause qualifies if a SchemaCommand can be
 * constructed from its type, which is decided at compile time.
 */
#include "query/parser/query.h"

namespace korvel::cypher {

std::optional<SchemaCommand> as_schema_command(const Clause& c) {
    return std::visit(
        [](const auto& n) -> std::optional<SchemaCommand> {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_constructible_v<SchemaCommand, const T&>) {
                return SchemaCommand(n);
            } else {
                return std::nullopt;
            }
        },
        c.node);
}

std::optional<SchemaCommand> sole_schema_command(const Query& q) {
    // EXPLAIN, a UNION or a second clause rules the query out; the size test also protects the
    // index below.
    if (q.explain || !q.unions.empty() || q.first.clauses.size() != 1) return std::nullopt;
    return as_schema_command(q.first.clauses[0]);
}

}  // namespace korvel::cypher
