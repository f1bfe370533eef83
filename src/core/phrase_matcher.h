// Exact phrase matching over a document's token stream: a document qualifies when every token
// group of the query occurs in it as a run of consecutive tokens. One Knuth-Morris-Pratt
// automaton per group, so one pass over the stream decides all groups at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::text {

struct PhraseGroup {
    std::vector<std::string> tokens;
    // failure[j]: length of the longest proper prefix of tokens[0..=j] that is also its suffix.
    std::vector<uint32_t> failure;
};

// The groups of one query, built once per query and only read by the matchers.
struct PhraseSet {
    std::vector<PhraseGroup> groups;

    // Builds every group's failure table from its tokens (as the analyzer produced them).
    static PhraseSet build(std::vector<std::vector<std::string>> groups);
};

// The match state of one document; `phrases` must outlive it.
class PhraseMatcher {
public:
    explicit PhraseMatcher(const PhraseSet& phrases);

    // Advances every group not yet matched by one token; tokens compare as bytes.
    void feed(std::string_view token);

    // One flag per group; a group without tokens starts matched.
    const std::vector<bool>& matched() const { return matched_; }
    // True when every group has occurred.
    bool all_matched() const;

private:
    const PhraseSet* phrases_;
    std::vector<uint64_t> positions_;
    std::vector<bool> matched_;
};

}  // namespace korvel::text
