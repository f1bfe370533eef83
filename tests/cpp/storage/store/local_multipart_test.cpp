#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/store/local_store.h"
#include "storage/store/temp_dir.h"

namespace korvel::testing {
namespace {

// Names of the entries in `dir`, sorted: staging and part files would show up here.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Parts of every size pattern, sent in every kind of order, join into the same object and leave
// nothing else behind, whether they can be written in place or must be joined afterwards.
TEST(LocalMultipart, PartsJoinInIndexOrderWhateverTheirSizesAndArrival) {
    struct Case {
        const char* name;
        std::vector<size_t> sizes;  // part i has sizes[i] bytes
        std::vector<size_t> order;  // the order the parts are sent in
    };
    const std::vector<Case> cases = {
        {"uniform, in order", {8, 8, 3}, {0, 1, 2}},
        {"uniform, full parts reversed", {8, 8, 3}, {1, 0, 2}},
        {"short last part sent first", {8, 8, 3}, {2, 1, 0}},
        {"short part in the middle", {8, 3, 8}, {0, 1, 2}},
        {"a later part longer than the first", {4, 8, 8}, {0, 1, 2}},
        {"one part", {5}, {0}},
        {"empty last part", {8, 0}, {0, 1}},
        {"empty first part", {0, 6}, {0, 1}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        auto store = LocalFileObjectStore::open(tmp.sub("store"));
        ASSERT_TRUE(store.ok()) << c.name;
        std::vector<std::string> parts;
        std::string want;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            parts.emplace_back(c.sizes[i], static_cast<char>('a' + i));
            want += parts.back();
        }
        auto upload = (*store)->put_multipart("m/obj");
        ASSERT_TRUE(upload.ok()) << c.name;
        for (size_t i : c.order) ASSERT_TRUE((*upload)->put_part(i, parts[i]).ok()) << c.name << " part " << i;
        auto done = (*upload)->complete(CompleteMode::Create);
        ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().message;
        auto got = (*store)->get("m/obj");
        ASSERT_TRUE(got.ok()) << c.name;
        EXPECT_EQ(got->bytes, want) << c.name;
        EXPECT_EQ(got->meta.e_tag, done->e_tag) << c.name;
        EXPECT_EQ(entries(tmp.sub("store/m")), std::vector<std::string>{"obj"}) << c.name;
    }
}

// A gap, a refused create-only completion and an abort each leave no object and no staged bytes.
TEST(LocalMultipart, UnfinishedUploadsLeaveNothing) {
    TempDir tmp;
    auto store = LocalFileObjectStore::open(tmp.sub("store"));
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->put("m/taken", "old", PutMode::create()).ok());
    {
        auto upload = (*store)->put_multipart("m/gap");
        ASSERT_TRUE(upload.ok());
        ASSERT_TRUE((*upload)->put_part(0, std::string(8, 'a')).ok());
        ASSERT_TRUE((*upload)->put_part(2, std::string(8, 'c')).ok());
        auto done = (*upload)->complete(CompleteMode::Create);
        ASSERT_FALSE(done.ok());
        EXPECT_NE(done.error().message.find("is missing part 1"), std::string::npos) << done.error().message;
        ASSERT_TRUE((*upload)->abort().ok());
    }
    for (bool joined : {false, true}) {
        auto upload = (*store)->put_multipart("m/taken");
        ASSERT_TRUE(upload.ok());
        // Parts written in place, or joined because the first one sent is shorter than the next.
        ASSERT_TRUE((*upload)->put_part(0, std::string(joined ? 4 : 8, 'a')).ok());
        ASSERT_TRUE((*upload)->put_part(1, std::string(8, 'b')).ok());
        auto done = (*upload)->complete(CompleteMode::Create);
        ASSERT_FALSE(done.ok()) << joined;
        EXPECT_EQ(done.error().kind, ObjectStoreError::Kind::AlreadyExists) << joined;
        ASSERT_TRUE((*upload)->abort().ok());
        EXPECT_EQ((*store)->get("m/taken")->bytes, "old");
    }
    {
        auto upload = (*store)->put_multipart("m/dropped");
        ASSERT_TRUE(upload.ok());
        ASSERT_TRUE((*upload)->put_part(0, std::string(8, 'a')).ok());
        ASSERT_TRUE((*upload)->put_part(1, std::string(9, 'b')).ok());
        ASSERT_TRUE((*upload)->abort().ok());
        EXPECT_FALSE((*upload)->put_part(2, "x").ok());
    }
    EXPECT_EQ(entries(tmp.sub("store/m")), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace korvel::testing
