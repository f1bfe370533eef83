// The flip-every-byte sweep of a stored object: one bit of each byte flipped in turn, every read
// answering as over the intact object or failing with the corruption error that names it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvel::testing {

// Rewrites the object at `key` (through `store_bytes`) once per byte of `intact` with that byte's
// low bit flipped and compares `reads()` with `want`, answer by answer. Returns how many answers
// differed (each an error naming `key`); restores the intact object at the end.
inline size_t sweep_flips(const std::string& key, const std::string& intact,
                          const std::function<void(const std::string&)>& store_bytes,
                          const std::function<std::vector<std::string>()>& reads,
                          const std::vector<std::string>& want) {
    size_t failed = 0;
    for (size_t at = 0; at < intact.size(); ++at) {
        std::string damaged = intact;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        store_bytes(damaged);
        const std::vector<std::string> got = reads();
        for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
            if (got[i] == want[i]) continue;
            ++failed;
            EXPECT_TRUE(got[i].starts_with("error: corrupted artefact at " + key + ": "))
                << "byte " << at << " of " << intact.size() << ", read " << i << ": " << got[i]
                << "\nwanted " << want[i].substr(0, 100);
            if (::testing::Test::HasFailure()) break;
        }
        if (::testing::Test::HasFailure()) break;
    }
    store_bytes(intact);
    return failed;
}

}  // namespace korvel::testing
