// Term bytes of a build's sort buffer, copied into large blocks so that holding many short
// terms costs their bytes and little else; a term longer than `own_block` gets an exact block
// of its own, so one long term does not strand the rest of a block.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace korvel::text {

class TermArena {
public:
    TermArena(size_t block, size_t own_block) : block_(block), own_block_(own_block) {}

    // A stable copy of `term` (null for an empty term), valid until clear().
    const char* store(std::string_view term) {
        if (term.empty()) return nullptr;
        if (term.size() > own_block_) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(term.size()));
            std::memcpy(blocks_.back().get(), term.data(), term.size());
            return blocks_.back().get();
        }
        if (left_ < term.size()) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_));
            next_ = blocks_.back().get();
            left_ = block_;
        }
        char* at = next_;
        std::memcpy(at, term.data(), term.size());
        next_ += term.size();
        left_ -= term.size();
        return at;
    }

    // Frees every block.
    void clear() {
        blocks_.clear();
        blocks_.shrink_to_fit();
        left_ = 0;
        next_ = nullptr;
    }

private:
    size_t block_, own_block_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    size_t left_ = 0;
    char* next_ = nullptr;
};

}  // namespace korvel::text
