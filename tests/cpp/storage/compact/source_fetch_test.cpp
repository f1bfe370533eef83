// Fetching compaction inputs: the object streams into an anonymous spool file chunk by chunk and
// comes back mapped, or the local store's own file is mapped; the answer is checked against the
// descriptor before anything reaches the disk.
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <functional>

#include "storage/compact/source_fetch.h"
#include "storage/protocol/namespace_fixture.h"
#include "storage/spool/scoped_env.h"
#include "storage/store/local_store.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

// Forwards to a memory store; ranged reads are counted and their answers may be rewritten.
class ScriptedStore : public ObjectStore {
public:
    using Rewrite = std::function<void(SharedRangedGet&, uint64_t call)>;
    StoreHandle inner = make_memory_store();
    // Receives the successful answer and the zero-based number of the read, so `c == 3` changes
    // the fourth one. When empty, answers pass through untouched.
    Rewrite rewrite;
    uint64_t ranged_reads = 0;
    // Taken before the rewrite, so it records what the inner store really returned.
    uint64_t largest_read = 0;

    // Failed reads return early and are neither counted nor rewritten. The counter goes up after
    // the rewrite, which is what makes the call number start at 0. The other operations below
    // forward without counting.
    StoreResult<SharedRangedGet> get_opts_shared(const std::string& path, const GetOptions& options) override {
        auto got = inner->get_opts_shared(path, options);
        if (!got.ok()) return got;
        largest_read = std::max<uint64_t>(largest_read, got->bytes.size());
        if (rewrite) rewrite(*got, ranged_reads);
        ++ranged_reads;
        return got;
    }
    StoreResult<GetResult> get(const std::string& p) override { return inner->get(p); }
    StoreResult<std::string> get_range(const std::string& p, ByteRange r) override { return inner->get_range(p, r); }
    StoreResult<ObjectMeta> head(const std::string& p) override { return inner->head(p); }
    StoreResult<PutResult> put(const std::string& p, std::string_view b, const PutMode& m) override {
        return inner->put(p, b, m);
    }
    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& p) override {
        return inner->put_multipart(p);
    }
    StoreResult<std::vector<ObjectMeta>> list(const std::string& p) override { return inner->list(p); }
    StoreResult<ListResult> list_with_delimiter(const std::string& p) override { return inner->list_with_delimiter(p); }
    StoreResult<void> remove(const std::string& p) override { return inner->remove(p); }
    StoreResult<void> copy(const std::string& f, const std::string& t, CopyMode m) override {
        return inner->copy(f, t, m);
    }
    std::string display() const override { return "Scripted"; }
    std::string debug() const override { return "Scripted"; }
};

// The iterator throws when the directory does not exist, so a result of 0 means a directory that
// is there and empty.
size_t entries_in(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

class SourceFetchTest : public ::testing::Test {
protected:
    // The object is stored under the full key with the "acme" prefix, while the descriptor holds
    // the path relative to the namespace; `ns` joins the two. The put goes straight to the inner
    // store.
    void SetUp() override {
        spool = testing::fresh_dir();
        std::filesystem::create_directories(spool);
        ASSERT_TRUE(scripted->inner->put("acme/sst/level0/t.parquet", body, PutMode::create()).ok());
        d.path = "sst/level0/t.parquet";
        d.size_bytes = body.size();
    }
    // Removes every directory the test obtained from `fresh_dir`, the local store's included, and
    // empties the shared list so the next test does not see them.
    void TearDown() override {
        for (const auto& dir : testing::made_dirs()) std::filesystem::remove_all(dir);
        testing::made_dirs().clear();
    }

    // Has to be declared before `ns`, whose initializer uses it: members are initialized in
    // declaration order.
    std::shared_ptr<ScriptedStore> scripted = std::make_shared<ScriptedStore>();
    NamespaceStore ns{scripted, NamespacePaths("", "acme")};
    SstDescriptor d;
    std::string spool;
    // Neighbouring 64-byte chunks start 12 letters apart in the alphabet (64 mod 26), so swapping
    // or repeating one changes the body.
    const std::string body = [] {
        std::string b;
        for (int i = 0; i < 1000; ++i) b.push_back(static_cast<char>('a' + i % 26));
        return b;
    }();
};

TEST_F(SourceFetchTest, StreamsChunkByChunkIntoAnAnonymousMappedSpoolFile) {
    testing::ScopedEnv env({{"KORVEL_SPOOL_DIR", spool}});
    // The count of live maps covers more than this fetch, so the tests compare against a value
    // taken just before it.
    const uint64_t maps_before = fs::live_maps();
    auto got = compact::fetch_source_sst(ns, d, 64);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->view(), body);
    // 1000 bytes in reads of at most 64: memory holds one chunk, never the object.
    EXPECT_EQ(scripted->ranged_reads, 16u);
    EXPECT_LE(scripted->largest_read, 64u);
    EXPECT_EQ(fs::live_maps(), maps_before + 1);
    EXPECT_EQ(entries_in(spool), 0u);  // no name anything else could open
    // Taken before `*got` is emptied, so afterwards the slice is the only owner that can hold the
    // map open.
    const SharedBytes slice = got->slice(990, 10);
    *got = SharedBytes();
    EXPECT_EQ(slice.view(), body.substr(990));  // a view keeps the map
    EXPECT_EQ(fs::live_maps(), maps_before + 1);
}

// Every case fetches the same 1000-byte object and differs in the descriptor's size or in one
// rewritten answer. The number of reads shows where the fetch stopped: a wrong size is noticed on
// the first answer, a bad later chunk on the read that brought it. After each failure no map and
// no spool entry may remain.
TEST_F(SourceFetchTest, BadAnswersAreNamedErrorsBeforeAnythingIsSpooled) {
    struct Case {
        const char* name;
        uint64_t descriptor_size;
        ScriptedStore::Rewrite rewrite;
        std::string message;
        uint64_t reads;  // ranged reads made before the error
    };
    const uint64_t n = body.size();
    // Builds the expected text through `StorageError` itself, so the comparison covers the path
    // and both sizes without repeating how the error formats them.
    const auto size_msg = [&](uint64_t object, uint64_t manifest) {
        return StorageError::corrupted(d.path, "SST object size " + std::to_string(object) + " disagrees with manifest size " +
                                                   std::to_string(manifest))
            .message();
    };
    const std::string partial = StorageError::invariant("full compaction GET unexpectedly returned a partial range").message();
    // The inverted range 5 to 2 also fails to start at 0, yet it has its own message, so that
    // check comes before the one for partial ranges. Cutting the third chunk to 10 bytes leaves
    // its range untouched, so no single read looks wrong: all 16 are made, and only the final
    // length, 1000 - 54 = 946, gives it away.
    const std::vector<Case> cases = {
        {"size one byte over", n + 1, nullptr, size_msg(n, n + 1), 1},
        {"size one byte under", n - 1, nullptr, size_msg(n, n - 1), 1},
        {"range not from 0", n, [](SharedRangedGet& g, uint64_t) { g.range.start = 1; }, partial, 1},
        {"range short of the chunk", n, [](SharedRangedGet& g, uint64_t) { g.range.end -= 1; }, partial, 1},
        {"later chunk moved", n, [](SharedRangedGet& g, uint64_t c) { if (c == 3) g.range.start += 1; }, partial, 4},
        {"inverted range", n, [](SharedRangedGet& g, uint64_t) { g.range = ByteRange{5, 2}; },
         StorageError::invariant("compaction GET returned an inverted range").message(), 1},
        // A stream that ends early leaves the spool file short of the object.
        {"chunk cut short", n, [](SharedRangedGet& g, uint64_t c) { if (c == 2) g.bytes = g.bytes.slice(0, 10); },
         StorageError::invariant("compaction SST spool length disagrees with object metadata").message(), 16},
        {"object replaced midway", n,
         [](SharedRangedGet& g, uint64_t c) {
             // Location and size stay the same, so the size check cannot notice the change. A new
             // meta object replaces the shared one instead of being edited in place.
             if (c == 1) g.meta = std::make_shared<ObjectMeta>(ObjectMeta{g.meta->location, g.meta->size, "other", {}, 0});
         },
         StorageError::invariant("compaction source sst/level0/t.parquet changed while it was fetched").message(), 2},
    };
    testing::ScopedEnv env({{"KORVEL_SPOOL_DIR", spool}});
    const uint64_t maps_before = fs::live_maps();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all cases, so the rewrite, the counter and the descriptor size
        // are set again each time; a null rewrite switches off the previous one.
        scripted->rewrite = c.rewrite;
        scripted->ranged_reads = 0;
        d.size_bytes = c.descriptor_size;
        auto got = compact::fetch_source_sst(ns, d, 64);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message(), c.message);
        EXPECT_EQ(scripted->ranged_reads, c.reads);
        EXPECT_EQ(fs::live_maps(), maps_before);
        EXPECT_EQ(entries_in(spool), 0u);
    }
}

// An empty object is refused even when the descriptor agrees that its size is 0. A spool directory
// that does not exist is not created by the fetch but reported as an Io error, distinct from a
// corrupted source.
TEST_F(SourceFetchTest, EmptyObjectsAndMissingSpoolDirectories) {
    ASSERT_TRUE(scripted->inner->put("acme/sst/level0/e.parquet", "", PutMode::create()).ok());
    SstDescriptor empty;
    empty.path = "sst/level0/e.parquet";
    auto got = compact::fetch_source_sst(ns, empty, 64);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), StorageError::corrupted(empty.path, "SST body is empty").message());
    // The size disagreement is reported first.
    empty.size_bytes = 5;
    got = compact::fetch_source_sst(ns, empty, 64);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              StorageError::corrupted(empty.path, "SST object size 0 disagrees with manifest size 5").message());
    {
        // The inner block ends this setting before the next one is installed.
        testing::ScopedEnv env({{"KORVEL_SPOOL_DIR", spool + "/missing"}});
        auto io = compact::fetch_source_sst(ns, d, 64);
        ASSERT_FALSE(io.ok());
        EXPECT_TRUE(io.error().is<storage_error::Io>()) << io.error().message();
    }
    // An empty setting means the temporary directory.
    testing::ScopedEnv env({{"KORVEL_SPOOL_DIR", ""}, {"TMPDIR", spool}});
    auto ok = compact::fetch_source_sst(ns, d, 64);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->view(), body);
}

// The store's file is mapped directly, so the fetch succeeds although the spool directory is
// missing, and it still adds exactly one live map.
TEST_F(SourceFetchTest, LocalStoreMapsTheObjectsOwnFile) {
    auto local = LocalFileObjectStore::open(testing::fresh_dir());
    ASSERT_TRUE(local.ok());
    NamespaceStore lns{StoreHandle(*local), NamespacePaths("", "acme")};
    ASSERT_TRUE((*local)->put("acme/sst/level0/t.parquet", body, PutMode::create()).ok());
    // A spool directory that cannot be used shows that nothing is spooled.
    testing::ScopedEnv env({{"KORVEL_SPOOL_DIR", spool + "/missing"}});
    const uint64_t maps_before = fs::live_maps();
    auto got = compact::fetch_source_sst(lns, d, 64);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->view(), body);
    EXPECT_EQ(fs::live_maps(), maps_before + 1);
    // Replacing the key links a new file in; the mapped generation keeps its bytes.
    ASSERT_TRUE((*local)->put("acme/sst/level0/t.parquet", std::string(body.size(), 'z'), PutMode::overwrite()).ok());
    // The replacement is also 1000 bytes long, so only the contents can tell the old file from the
    // new one.
    EXPECT_EQ(got->view(), body);
    // The descriptor's size is checked on the mapped path too, with the same message as for a
    // streamed object.
    d.size_bytes = body.size() + 1;
    auto bad = compact::fetch_source_sst(lns, d, 64);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), StorageError::corrupted(d.path, "SST object size 1000 disagrees with manifest size 1001").message());
}

}  // namespace
}  // namespace korvel
