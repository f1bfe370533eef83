#include "storage/manifest/wal_segment_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvel {
namespace {

WalSegmentDescriptor seg(uint64_t seq) {
    return WalSegmentDescriptor{seq, "ns/wal/" + std::to_string(seq) + ".wal", seq * 10,
                                seq % 3 ? std::optional<uint64_t>(seq) : std::nullopt};
}

using Model = std::vector<WalSegmentDescriptor>;

// Lists copied, appended to, forked, edited and cleared in random order, each checked after
// every step against a plain vector doing the same: lists sharing storage never see each
// other's appends or edits, and the shared-prefix shortcut agrees with comparing elements.
TEST(WalSegmentList, SharedListsBehaveAsIndependentValues) {
    std::mt19937_64 rng(7);
    std::vector<std::pair<WalSegmentList, Model>> lists(6);
    uint64_t next_seq = 1;
    for (int step = 0; step < 4000; ++step) {
        auto& [list, model] = lists[rng() % lists.size()];
        const auto& [other, other_model] = lists[rng() % lists.size()];
        switch (rng() % 8) {
            case 0:  // a copy of another list (or of itself)
                list = WalSegmentList(other);
                model = Model(other_model);
                break;
            case 1:  // built from a vector
                model = Model(other_model);
                list = model;
                break;
            case 2:
                if (rng() % 4 == 0) {
                    list.clear();
                    model.clear();
                }
                break;
            case 3:
                if (!model.empty()) {
                    const size_t i = rng() % model.size();
                    list.mutable_at(i).last_lsn += 1;
                    model[i].last_lsn += 1;
                }
                break;
            default: {
                const auto d = seg(next_seq++);
                list.push_back(d);
                model.push_back(d);
            }
        }
        for (const auto& [l, m] : lists) {
            ASSERT_EQ(l.size(), m.size()) << step;
            ASSERT_EQ(l.to_vector(), m) << step;
            if (!m.empty()) {
                ASSERT_EQ(l.back(), m.back()) << step;
            }
        }
        size_t expected_prefix = 0;
        while (expected_prefix < std::min(model.size(), other_model.size()) &&
               model[expected_prefix] == other_model[expected_prefix]) {
            ++expected_prefix;
        }
        ASSERT_EQ(list.common_prefix(other), expected_prefix) << step;
        ASSERT_EQ(list == other, model == other_model) << step;
    }
}

// A reader holding a copy while the writer keeps appending to its successors (a snapshot or an
// open's early rebuild beside commits) sees its own list unchanged.
TEST(WalSegmentList, CopiesReadWhileSuccessorsAppend) {
    WalSegmentList list;
    for (uint64_t s = 1; s <= 5; ++s) list.push_back(seg(s));
    const WalSegmentList held = list;
    const Model expected = held.to_vector();
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            uint64_t sum = 0;
            for (const auto& d : held) sum += d.last_lsn;
            ASSERT_EQ(sum, 150u);
        }
    });
    for (uint64_t s = 6; s < 3000; ++s) list.push_back(seg(s));
    reader.join();
    EXPECT_EQ(held.to_vector(), expected);
    EXPECT_EQ(list.size(), 2999u);
    EXPECT_EQ(list.common_prefix(held), 5u);
}

}  // namespace
}  // namespace korvel
