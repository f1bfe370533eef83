/*
 * Prepares a failure table for each token group, then runs the groups side by side over a
 * document's tokens. Index i names the same group in groups, positions_ and matched_, so the set
 * must keep its groups while a matcher uses it.
 */
#include "core/phrase_matcher.h"

#include <algorithm>

namespace korvel::text {

PhraseSet PhraseSet::build(std::vector<std::vector<std::string>> groups) {
    PhraseSet set;
    set.groups.reserve(groups.size());
    for (auto& tokens : groups) {
        PhraseGroup g{std::move(tokens), {}};
        g.failure.assign(g.tokens.size(), 0);
        uint32_t k = 0;
        // For tokens a b a b c the table becomes 0 0 1 2 0: at c, k falls from 2 to failure[1] =
        // 0.
        for (size_t j = 1; j < g.tokens.size(); ++j) {
            while (k > 0 && g.tokens[j] != g.tokens[k]) k = g.failure[k - 1];
            if (g.tokens[j] == g.tokens[k]) ++k;
            g.failure[j] = k;
        }
        set.groups.push_back(std::move(g));
    }
    return set;
}

PhraseMatcher::PhraseMatcher(const PhraseSet& phrases)
    : phrases_(&phrases), positions_(phrases.groups.size(), 0) {
    matched_.reserve(phrases.groups.size());
    for (const PhraseGroup& g : phrases.groups) matched_.push_back(g.tokens.empty());
}

void PhraseMatcher::feed(std::string_view token) {
    const auto& groups = phrases_->groups;
    for (size_t i = 0; i < groups.size(); ++i) {
        if (matched_[i]) continue;
        const PhraseGroup& g = groups[i];
        uint64_t j = positions_[i];
        while (j > 0 && g.tokens[j] != token) j = g.failure[j - 1];
        // Here j is below tokens.size(), since a completed or empty group is skipped above.
        if (g.tokens[j] == token) ++j;
        if (j == g.tokens.size()) {
            matched_[i] = true;
            j = g.failure[j - 1];
        }
        positions_[i] = j;
    }
}

bool PhraseMatcher::all_matched() const {
    return std::all_of(matched_.begin(), matched_.end(), [](bool m) { return m; });
}

}  // namespace korvel::text
