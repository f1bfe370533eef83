// The flip-every-byte sweep of a stored object: one bit of each byte (or of chosen bytes) flipped
// in turn, every read answering as over the intact object or failing with the corruption error
// that names it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvel::testing {

// Rewrites the object at `key` (through `store_bytes`) once per position in `at` with that byte's
// low bit flipped and compares `reads()` with `want`, answer by answer. Returns how many answers
// differed (each an error naming `key`); restores the intact object at the end.
inline size_t sweep_flips_at(const std::string& key, const std::string& intact, const std::vector<size_t>& at,
                             const std::function<void(const std::string&)>& store_bytes,
                             const std::function<std::vector<std::string>()>& reads,
                             const std::vector<std::string>& want) {
    size_t failed = 0;
    for (const size_t pos : at) {
        std::string damaged = intact;
        damaged[pos] = static_cast<char>(damaged[pos] ^ 0x01);
        store_bytes(damaged);
        const std::vector<std::string> got = reads();
        for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
            if (got[i] == want[i]) continue;
            ++failed;
            EXPECT_TRUE(got[i].starts_with("error: corrupted artefact at " + key + ": "))
                << "byte " << pos << " of " << intact.size() << ", read " << i << ": " << got[i].substr(0, 300)
                << "\nwanted " << want[i].substr(0, 100);
            if (::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) break;
    }
    store_bytes(intact);
    return failed;
}

// sweep_flips_at over every byte of `intact`.
inline size_t sweep_flips(const std::string& key, const std::string& intact,
                          const std::function<void(const std::string&)>& store_bytes,
                          const std::function<std::vector<std::string>()>& reads,
                          const std::vector<std::string>& want) {
    std::vector<size_t> every(intact.size());
    for (size_t i = 0; i < every.size(); ++i) every[i] = i;
    return sweep_flips_at(key, intact, every, store_bytes, reads, want);
}

}  // namespace korvel::testing
