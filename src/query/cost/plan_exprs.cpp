/*
 * Builds small expression trees for made-up predicates and reads function names, working on the
 * arguments alone.
 */
#include "query/cost/plan_exprs.h"

#include <utility>

namespace korvel::cost {

using namespace cypher;

Expr make_variable(std::string name) {
    return Expr(Span{}, Variable{Identifier{std::move(name), Span{}, false}});
}

Expr make_property(std::string variable, std::string key) {
    return Expr(Span{}, PropertyAccess{box(make_variable(std::move(variable))),
                                       Identifier{std::move(key), Span{}, false}, Span{}});
}

Expr make_literal(LiteralValue value) { return Expr(Span{}, Literal{std::move(value)}); }

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        // Only A to Z change, whatever the locale, so the bytes of a non-ASCII UTF-8 name pass
        // through untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

bool is_label_eq_call(const FunctionCall& f) {
    // The empty check comes first because name[0] must exist to be read.
    return !f.name.empty() && ascii_lower(f.name[0].name) == "__label_eq";
}

std::string join_dotted_name(const FunctionCall& f) {
    std::string out;
    for (size_t i = 0; i < f.name.size(); ++i) out += (i ? "." : "") + f.name[i].name;
    return out;
}

}  // namespace korvel::cost
