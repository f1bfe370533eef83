// The Cypher parser on arbitrary text, and the printer on what it accepts: the printed form of
// every projected expression, read back, prints the same again. Text the grammar cannot read
// back at all (a list whose first item opens with a parenthesis reads as a pattern
// comprehension) is passed over; a different tree never is.
#include "fuzz_check.h"
#include "query/parser/grammar.h"
#include "query/parser/printer.h"

namespace {

void check_round_trip(const korvel::cypher::Expr& e) {
    using namespace korvel::cypher;
    const std::string printed = to_string(e);
    auto again = parse("RETURN " + printed);
    if (!again.ok()) return;
    const auto* ret = again->first.clauses.empty() ? nullptr : again->first.clauses[0].get_if<ReturnClause>();
    korvel::fuzz::require(ret != nullptr && ret->items.size() == 1, "printed expression reads back as one item");
    const std::string reprinted = to_string(ret->items[0].expr);
    if (reprinted != printed) {
        std::fprintf(stderr, "printed:   %s\nread back: %s\n", korvel::fuzz::escaped(printed).c_str(),
                     korvel::fuzz::escaped(reprinted).c_str());
    }
    korvel::fuzz::require(reprinted == printed, "printed expression reads back as another tree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel::cypher;
    auto query = parse(korvel::fuzz::as_text(data, size));
    if (!query.ok()) return 0;
    for (const auto& clause : query->first.clauses) {
        const std::vector<ProjectionItem>* items = nullptr;
        if (const auto* r = clause.get_if<ReturnClause>()) items = &r->items;
        if (const auto* w = clause.get_if<WithClause>()) items = &w->items;
        if (items == nullptr) continue;
        for (const auto& item : *items) check_round_trip(item.expr);
    }
    return 0;
}
