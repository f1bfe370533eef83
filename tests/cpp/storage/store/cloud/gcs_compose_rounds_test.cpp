// A GCS multipart upload of more parts than one compose request takes (32): the parts go up
// from several threads at once, the completion composes them in rounds, the object is their
// concatenation in index order, and neither the parts nor the objects of the rounds stay behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "backends.h"
#include "core/json/json_value.h"
#include "emulator.h"
#include "storage/store/cloud/encoding.h"
#include "storage/store/cloud/http.h"

namespace korvel::testing {
namespace {

// Names under the staging prefix, read from the emulator directly: the store hides them.
std::vector<std::string> staged_names() {
    auto url = emulator_url(EmulatorKind::Gcs);
    if (!url) {
        ADD_FAILURE() << url.error();
        return {};
    }
    cloud::HttpClient http;
    std::vector<std::string> names;
    std::string token;
    do {
        std::string target = *url + "/storage/v1/b/korvel-test/o?prefix=" + cloud::percent_encode("_korvel_uploads/");
        if (!token.empty()) target += "&pageToken=" + cloud::percent_encode(token);
        auto r = http.send_once({"GET", target, {}, {}});
        if (!r || r->status != 200) {
            ADD_FAILURE() << "listing of the staging prefix failed";
            return names;
        }
        json::Value page = json::parse_object(r->body);
        if (const json::Value* items = page.find("items"); items && items->is_array()) {
            for (const auto& item : items->items) names.push_back(item.string_member("name"));
        }
        token = page.string_member("nextPageToken");
    } while (!token.empty());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(GcsComposeRounds, ManyPartsFromManyThreadsJoinInOrderAndLeaveNothingStaged) {
    StoreHandle store = gcs_backend().make({});
    ASSERT_TRUE(store);
    const std::vector<std::string> staged_before = staged_names();
    const std::string key = fresh_root("rounds") + "/object.bin";
    // 1100 parts: two rounds (35 objects, then 2) before the final compose.
    constexpr size_t kParts = 1100;
    std::vector<std::string> parts(kParts);
    std::string want;
    for (size_t i = 0; i < kParts; ++i) {
        parts[i] = "part-" + std::to_string(i) + std::string(i % 7, '.') + ";";
        want += parts[i];
    }
    std::vector<size_t> order(kParts);
    for (size_t i = 0; i < kParts; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    auto upload = store->put_multipart(key);
    ASSERT_TRUE(upload.ok()) << upload.error().message;
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (size_t i = next++; i < kParts; i = next++) {
                auto r = (*upload)->put_part(order[i], parts[order[i]]);
                EXPECT_TRUE(r.ok()) << r.error().message;
            }
        });
    }
    for (auto& t : threads) t.join();
    auto done = (*upload)->complete(CompleteMode::Create);
    ASSERT_TRUE(done.ok()) << done.error().message;
    auto got = store->get(key);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(got->bytes == want);
    EXPECT_EQ(staged_names(), staged_before);
}

}  // namespace
}  // namespace korvel::testing
