/*
 * Runs the shared conformance suite against the local file store, then checks what comes from its
 * being a directory on disk: layout, refused keys, the lock behind compare-and-swap, flush order,
 * forked writers and the files kept open for pinned reads. Cases work in a fresh TempDir and
 * compare what the store answers with what the file system shows. The fsync defined here stands in
 * front of the C library's; one test arms it through g_lock_probe and reads its two counters
 * afterwards. That state is global to the process, so the test zeroes the counters before arming
 * it and disarms it before asserting. Cases about several processes fork children, which report
 * through their exit status.
 */
#include "storage/store/local_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <memory>

#include "storage/store/conformance.h"
#include "storage/store/fs_util.h"
#include "storage/store/temp_dir.h"

// Every fsync of this test binary passes through here, so a test can look at what holds while a
// directory is flushed. Without a probe file set it only forwards.
namespace korvel::testing {
// Borrowed pointer: the string behind it must stay alive until the probe is set back to null,
// since an fsync on any thread may read it.
std::atomic<const char*> g_lock_probe{nullptr};  // the CAS lock file to test
// Flushes of directories seen while a probe was set; flushes of plain files are not counted.
std::atomic<int> g_dir_syncs{0};
// The part of g_dir_syncs during which the lock file could be locked from outside, meaning that no
// one held it.
std::atomic<int> g_dir_syncs_unlocked{0};
}  // namespace korvel::testing

// Being defined in the test binary, this is found before the C library's fsync when calls are
// bound. The lock is tested before the real flush starts, so a count in g_dir_syncs_unlocked means
// the lock was already free when the flush was asked for.
extern "C" int fsync(int fd) {
    using Fn = int (*)(int);
    // RTLD_NEXT searches the objects after this one; a plain lookup of the name could return this
    // very function and recurse without end. The static is resolved once, on the first flush.
    static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
    const char* probe = korvel::testing::g_lock_probe.load();
    struct stat st {};
    if (probe != nullptr && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ++korvel::testing::g_dir_syncs;
        // flock conflicts between open files even in one process: taking it here succeeds only
        // when nobody holds it.
        int lock = ::open(probe, O_RDWR | O_CLOEXEC);
        // LOCK_NB is essential: the thread that flushes may itself hold the lock through another
        // open file, and a blocking request would then wait for itself. A lock file that cannot be
        // opened counts as locked, so the file has to exist before the probe is set.
        if (lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0) ++korvel::testing::g_dir_syncs_unlocked;
        // Closing the descriptor also gives back a lock just taken, so the probe does not keep the
        // store out.
        if (lock >= 0) ::close(lock);
    }
    // The caller gets the real result, with or without a probe.
    return real(fd);
}

namespace korvel::testing {
namespace {

using Kind = ObjectStoreError::Kind;

// Factory for the conformance suite. As each call opens a new directory, the fixed root "t" cannot
// meet keys of an earlier case; the fixture's key("x") becomes "t/x".
StoreUnderTest make_local() {
    // The directory lives as long as the process; each case gets a new one.
    static std::vector<std::unique_ptr<TempDir>> dirs;
    // Held by pointer, so growth of the vector moves the pointers and leaves the TempDir objects
    // where they are.
    dirs.push_back(std::make_unique<TempDir>());
    auto store = LocalFileObjectStore::open(dirs.back()->sub("store"));
    EXPECT_TRUE(store.ok());
    return {store.value(), "t"};
}

// The remaining StoreFactory fields keep their defaults: exact refusal texts, parts of one byte
// upwards, no object versions and atomic create-only puts are what the suite may expect here.
INSTANTIATE_TEST_SUITE_P(Local, StoreConformance,
                         ::testing::Values(StoreFactory{"local", make_local}),
                         [](const auto& info) { return info.param.name; });

// ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and
// handed back as null. Callers must therefore check the pointer before using it.
std::shared_ptr<LocalFileObjectStore> open_ok(const std::string& root) {
    auto s = LocalFileObjectStore::open(root);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return s.ok() ? s.value() : nullptr;
}

// Opening makes the missing parents as well as the private directory, and the key x/y maps
// straight to the path x/y below the root.
TEST(LocalFileObjectStore, TextFormsAndLayout) {
    TempDir tmp;
    auto store = open_ok(tmp.sub("a/b"));
    ASSERT_TRUE(store);
    EXPECT_TRUE(std::filesystem::is_directory(tmp.sub("a/b/.korvel")));
    EXPECT_EQ(store->display(), "LocalFileObjectStore(" + tmp.sub("a/b") + ")");
    EXPECT_EQ(store->debug(), "LocalFileObjectStore { root: \"" + tmp.sub("a/b") + "\" }");
    ASSERT_TRUE(store->put("x/y", "data", PutMode::create()).ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp.sub("a/b/x/y")));
    auto head = store->head("x/y");
    ASSERT_TRUE(head.ok());
    struct stat st {};
    ASSERT_EQ(::stat(tmp.sub("a/b/x/y").c_str(), &st), 0);
    // Nanoseconds are cut, not rounded, to microseconds: 1 s and 2,999 ns give 1000002. Rounding
    // here would give another ETag than the store's for such a time.
    int64_t micros = int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
    EXPECT_EQ(head->e_tag, local_e_tag(st.st_ino, micros, 4));
    // Inode and time are written in hexadecimal, without prefix or padding: 26 is 1a and 255 is
    // ff.
    EXPECT_EQ(local_e_tag(0x1a, 0xff, 4), "1a-ff-4");
    EXPECT_EQ(head->version, std::nullopt);
}

// The listings leave out more than the private directory itself: top-level names that merely begin
// with .korvel are accepted by put and still not listed.
TEST(LocalFileObjectStore, ListingsHideThePrivateDirectory) {
    TempDir tmp;
    auto store = open_ok(tmp.path());
    ASSERT_TRUE(store);
    // An update with neither an ETag nor a version succeeds on a key that does not exist yet. It
    // goes through the compare-and-swap path, which is why cas.lock is there afterwards.
    ASSERT_TRUE(store->put("obj", "1", PutMode::update(std::nullopt, std::nullopt)).ok());
    ASSERT_TRUE(std::filesystem::exists(tmp.sub(".korvel/cas.lock")));
    ASSERT_TRUE(store->put(".korvelx", "hidden", PutMode::overwrite()).ok());
    ASSERT_TRUE(store->put(".korvel2/o", "hidden", PutMode::overwrite()).ok());
    // Neither listing shows a staging file or anything that is not a plain file.
    { std::ofstream(tmp.sub("obj#staged")) << "partial"; }
    // The link points to a listed plain file, so a listing that followed links would show two
    // objects instead of one.
    std::filesystem::create_symlink(tmp.sub("obj"), tmp.sub("link"));
    auto all = store->list("");
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].location, "obj");
    auto names = store->list_keys("");
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, std::vector<std::string>{"obj"});
    auto level = store->list_with_delimiter("");
    ASSERT_TRUE(level.ok());
    EXPECT_TRUE(level->common_prefixes.empty());
    ASSERT_EQ(level->objects.size(), 1u);
    EXPECT_EQ(level->objects[0].location, "obj");
}

// Each operation that takes a key has to refuse these by itself, for reads as well as writes. A
// new operation on the store belongs in this loop too.
TEST(LocalFileObjectStore, RefusesKeysThatLeaveTheRoot) {
    TempDir tmp;
    auto store = open_ok(tmp.sub("root"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("inside", "kept", PutMode::create()).ok());
    // The list covers climbing out directly and after a descent, absolute paths, "." and empty
    // segments, the empty key, and "#", which marks staging files.
    for (const char* key : {"../escape", "/abs/path", "a/../../escape", "a/./b", "a//b", "",
                            "staging#name"}) {
        auto put = store->put(key, "x", PutMode::overwrite());
        ASSERT_FALSE(put.ok()) << key;
        EXPECT_EQ(put.error().kind, Kind::Generic) << key;
        EXPECT_FALSE(store->put(key, "x", PutMode::create()).ok()) << key;
        EXPECT_FALSE(store->put(key, "x", PutMode::update(std::nullopt, std::nullopt)).ok()) << key;
        EXPECT_FALSE(store->get(key).ok()) << key;
        EXPECT_FALSE(store->get_range(key, {0, 1}).ok()) << key;
        EXPECT_FALSE(store->head(key).ok()) << key;
        EXPECT_FALSE(store->remove(key).ok()) << key;
        EXPECT_FALSE(store->put_multipart(key).ok()) << key;
        // The source exists, so the refusal can come only from the destination key.
        EXPECT_FALSE(store->copy("inside", key, CopyMode::Overwrite).ok()) << key;
        EXPECT_FALSE(store->rename("inside", key, CopyMode::Overwrite).ok()) << key;
        // An empty prefix is valid for listings and means the whole store, so the empty key is
        // left out here.
        if (*key) {
            EXPECT_FALSE(store->list(key).ok()) << key;
            EXPECT_FALSE(store->list_keys(key).ok()) << key;
        }
    }
    // From the root directory, "../escape" and "a/../../escape" would both land on this path.
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("escape")));
    EXPECT_EQ(store->get("inside")->bytes, "kept");
}

// The store is opened as two/data from inside one. Were the relative path resolved again on use,
// the put made from one/two would go to one/two/two/data, which the check on one/two/two would
// catch.
TEST(LocalFileObjectStore, CasLockFollowsTheCanonicalRoot) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.sub("one/two"));
    auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(tmp.sub("one"));
    auto store = open_ok("two/data");
    // After a change of directory the relative root names another place; the store must keep
    // working on (and locking) the directory it opened.
    std::filesystem::current_path(tmp.sub("one/two"));
    ASSERT_TRUE(store);
    auto put = store->put("k", "v", PutMode::update(std::nullopt, std::nullopt));
    // The working directory belongs to the whole process, so it is put back before the result is
    // asserted; a failed put then does not leave later tests in this temporary directory.
    std::filesystem::current_path(old_cwd);
    ASSERT_TRUE(put.ok()) << put.error().message;
    EXPECT_TRUE(std::filesystem::exists(tmp.sub("one/two/data/.korvel/cas.lock")));
    EXPECT_TRUE(std::filesystem::exists(tmp.sub("one/two/data/k")));
    EXPECT_FALSE(std::filesystem::exists(tmp.sub("one/two/two")));
    // The text form keeps the spelling given to open, though the work is done on the resolved
    // path.
    EXPECT_EQ(store->display(), "LocalFileObjectStore(two/data)");
}

// If the lock went before the directory flush, another writer could build on a swap that a crash
// may still undo.
TEST(LocalFileObjectStore, ACompareAndSwapIsDurableBeforeItsLockIsReleased) {
    TempDir tmp;
    auto store = open_ok(tmp.sub("s"));
    ASSERT_TRUE(store);
    // Made before the probe is armed: this creates the lock file, which the probe opens without
    // creating it, and the object whose ETag the next update expects.
    ASSERT_TRUE(store->put("a/k", "0", PutMode::update(std::nullopt, std::nullopt)).ok());
    std::string lock_file = tmp.sub("s/.korvel/cas.lock");
    g_dir_syncs = 0;
    g_dir_syncs_unlocked = 0;
    g_lock_probe = lock_file.c_str();
    auto etag = store->head("a/k")->e_tag;
    auto put = store->put("a/k", "1", PutMode::update(etag, std::nullopt));
    g_lock_probe = nullptr;
    ASSERT_TRUE(put.ok()) << put.error().message;
    // Without this check the test would also pass if the put flushed no directory at all.
    EXPECT_GT(g_dir_syncs.load(), 0);
    EXPECT_EQ(g_dir_syncs_unlocked.load(), 0) << "a directory was flushed after the lock went";
}

// Adds one to a decimal counter object by compare-and-swap, retrying lost races.
bool cas_increment(ObjectStore& store, const std::string& key) {
    // The ETag comes from the same read as the number, so the put succeeds only if the object is
    // still the one that was read. A Precondition error means another writer got in between, and
    // the number is read afresh; any other error ends the loop with false.
    while (true) {
        auto got = store.get(key);
        if (!got.ok()) return false;
        std::string next = std::to_string(std::stoll(got->bytes) + 1);
        auto put = store.put(key, next, PutMode::update(got->meta.e_tag, std::nullopt));
        if (put.ok()) return true;
        if (put.error().kind != Kind::Precondition) return false;
    }
}

TEST(LocalFileObjectStore, CasLockExcludesAcrossProcesses) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.sub("real"));
    std::filesystem::create_symlink(tmp.sub("real"), tmp.sub("alias"));
    {
        // The scope closes the parent's store before the forks, so each child works with a store
        // and a lock file it opened itself.
        auto store = open_ok(tmp.sub("real"));
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->put("counter", "0", PutMode::create()).ok());
    }
    // Two processes reach the same directory through different spellings; without one shared
    // lock their read-compare-write steps interleave and increments are lost.
    constexpr int kRounds = 150;
    std::vector<pid_t> children;
    for (const char* root : {"real", "alias"}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child ends in _exit, so it neither goes on to the remaining tests nor runs
        // destructors and exit handlers copied from the parent.
        if (pid == 0) {
            auto store = LocalFileObjectStore::open(tmp.sub(root));
            bool ok = store.ok();
            for (int i = 0; ok && i < kRounds; ++i) ok = cas_increment(**store, "counter");
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto store = open_ok(tmp.sub("real"));
    ASSERT_TRUE(store);
    // Two children times 150 rounds make 300. Had both read 7 and both written 8, one increment
    // would be gone and the total would fall short.
    EXPECT_EQ(store->get("counter")->bytes, std::to_string(2 * kRounds));
}

TEST(LocalFileObjectStore, RenameOntoAnExistingObject) {
    TempDir tmp;
    auto store = open_ok(tmp.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("a/src", "source", PutMode::create()).ok());
    ASSERT_TRUE(store->put("b/dst", "target", PutMode::create()).ok());
    // A refused create-only rename must leave both objects as they were; the source may not be
    // removed before the destination is won.
    auto refused = store->rename("a/src", "b/dst", CopyMode::Create);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::AlreadyExists);
    EXPECT_EQ(store->get("a/src")->bytes, "source");
    EXPECT_EQ(store->get("b/dst")->bytes, "target");
    ASSERT_TRUE(store->rename("a/src", "b/dst", CopyMode::Overwrite).ok());
    EXPECT_EQ(store->head("a/src").error().kind, Kind::NotFound);
    EXPECT_EQ(store->get("b/dst")->bytes, "source");
    // The source went with the rename before, and even the overwriting mode reports that as
    // NotFound.
    EXPECT_EQ(store->rename("a/src", "c", CopyMode::Overwrite).error().kind, Kind::NotFound);
}

// A file may be removed between its writing and its flush, so sync_object treats a missing file,
// or a missing parent directory, as nothing left to flush.
TEST(LocalFileObjectStore, FlushOfAMissingFileSucceeds) {
    TempDir tmp;
    auto store = open_ok(tmp.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("k", "v", PutMode::create()).ok());
    for (const std::string& file : {tmp.sub("k"), tmp.sub("gone"), tmp.sub("no/such/dir/f")}) {
        auto r = LocalFileObjectStore::sync_object(file);
        EXPECT_TRUE(r.ok()) << file << ": " << r.error().message;
    }
    auto upload = store->put_multipart("m/obj");
    ASSERT_TRUE(upload.ok());
    std::string debug = (*upload)->debug();
    // rfind with position 0 matches only at the start, so this is a prefix test; the inner text is
    // left open.
    EXPECT_EQ(debug.rfind("FsyncMultipartUpload { inner: ", 0), 0u) << debug;
    EXPECT_NE(debug.find(", fs_path: \"" + store->canonical_root() + "/m/obj\" }"),
              std::string::npos)
        << debug;
    ASSERT_TRUE((*upload)->abort().ok());
}

TEST(LocalFileObjectStore, OpenFailsWhereTheDirectoryCannotBeMade) {
    TempDir tmp;
    ASSERT_TRUE(open_ok(tmp.path()));
    {
        // The temporary store lives until the end of this statement; only the result of the put is
        // kept. It leaves a plain file where the next open needs a directory.
        auto f = LocalFileObjectStore::open(tmp.path())->get()->put("file", "x", PutMode::create());
        ASSERT_TRUE(f.ok());
    }
    auto bad = LocalFileObjectStore::open(tmp.sub("file/sub"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Generic LocalFileObjectStore error: Not a directory (os error 20)");
}

}  // namespace
}  // namespace korvel::testing

namespace korvel::testing {
namespace {

// Both children write the same key at once through the inherited store. The values written are not
// compared; a clash shows only as a failed put, which turns into exit status 1.
TEST(LocalFileObjectStore, ForkedWritersNeverShareStagingFiles) {
    TempDir tmp;
    auto store = LocalFileObjectStore::open(tmp.sub("store"));
    ASSERT_TRUE(store.ok());
    // Children forked without exec inherit the store and this thread's generator state, so
    // they would draw the same staging names for the same key.
    ASSERT_TRUE((*store)->put("shared", "parent", PutMode::overwrite()).ok());
    constexpr int kRounds = 200;
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; ok && i < kRounds; ++i) {
                ok = (*store)->put("shared", std::to_string(i), PutMode::overwrite()).ok();
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}


// ---- Ranged reads pinned to an ETag keep the file open for the next read of that generation.

StoreResult<RangedGet> read_pinned(ObjectStore& store, const std::string& key, const std::string& e_tag) {
    // The range asks for up to 1 MiB and is cut at the end of the object, so for the small objects
    // here it returns all bytes. The pin does not guarantee the generation returned; callers look
    // at meta.e_tag.
    return store.get_opts(key, GetOptions{{0, 1 << 20}, e_tag, std::nullopt});
}

TEST(LocalFileObjectStore, PinnedReadsNeverMixGenerations) {
    TempDir tmp;
    auto store = open_ok(tmp.path());
    auto other = open_ok(tmp.path());  // another process's view of the same directory
    ASSERT_TRUE(store && other);
    const std::string first = store->put("k", "first", PutMode::overwrite())->e_tag.value();
    ASSERT_EQ(read_pinned(*store, "k", first)->bytes, "first");
    // Written through the other store, so the first one gets no notice that the file it may have
    // kept for this key is out of date.
    const std::string second = other->put("k", "second!", PutMode::overwrite())->e_tag.value();
    ASSERT_NE(first, second);
    auto now = read_pinned(*store, "k", second);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now->bytes, "second!");
    EXPECT_EQ(now->meta.e_tag, second);
    EXPECT_EQ(now->meta.size, 7u);
    EXPECT_EQ(store->get_opts("k", GetOptions{{0, 100}, std::nullopt, std::nullopt})->bytes, "second!");
    // Bytes and metadata always describe one generation, whichever a read is served from (the
    // caller compares the ETag with its pin).
    auto old = read_pinned(*store, "k", first);
    ASSERT_TRUE(old.ok());
    // Either generation is a valid answer to the old pin; bytes of one with the ETag or size of
    // the other are not.
    EXPECT_EQ(old->bytes, old->meta.e_tag == first ? "first" : "second!");
    EXPECT_EQ(old->meta.size, old->bytes.size());
    // A bad range is refused for a kept file as for a newly opened one.
    EXPECT_FALSE(store->get_opts("k", GetOptions{{8, 9}, second, std::nullopt}).ok());
    // Offsets 2 and 3 of "second!" are "co". The range refused above starts at 8, past the end of
    // these 7 bytes.
    EXPECT_EQ(store->get_opts("k", GetOptions{{2, 4}, second, std::nullopt})->bytes, "co");
}

// An open descriptor can still read a file whose name is gone, so a store that went on using its
// kept file would answer for keys that no longer exist.
TEST(LocalFileObjectStore, RemoveAndRenameReleaseTheKeptFile) {
    TempDir tmp;
    auto store = open_ok(tmp.path());
    ASSERT_TRUE(store);
    const std::string gone = store->put("a/gone", "bytes", PutMode::create())->e_tag.value();
    const std::string moved = store->put("a/moved", "other", PutMode::create())->e_tag.value();
    ASSERT_TRUE(read_pinned(*store, "a/gone", gone).ok());
    ASSERT_TRUE(read_pinned(*store, "a/moved", moved).ok());
    ASSERT_TRUE(store->remove("a/gone").ok());
    EXPECT_EQ(read_pinned(*store, "a/gone", gone).error().kind, Kind::NotFound);
    ASSERT_TRUE(store->rename("a/moved", "b/moved", CopyMode::Create).ok());
    EXPECT_EQ(read_pinned(*store, "a/moved", moved).error().kind, Kind::NotFound);
    // The ETag is built from inode, modification time and size, and a rename changes none of them.
    EXPECT_EQ(read_pinned(*store, "b/moved", moved)->bytes, "other");  // rename keeps the ETag
}

// Descriptors and maps are counted apart: the store bounds and closes its descriptors, while a map
// lasts as long as the views into it.
TEST(LocalFileObjectStore, KeptFilesAreBoundedAndClosedWithTheStore) {
    TempDir tmp;
    const size_t before = open_descriptors();
    const uint64_t maps_before = fs::live_maps();
    auto store = open_ok(tmp.path());
    ASSERT_TRUE(store);
    // Shared reads of kept generations are views into maps of their files; holding them (as the
    // range cache does) must not hold the files' descriptors.
    std::vector<SharedBytes> views;
    for (int i = 0; i < 300; ++i) {
        const std::string key = "o/" + std::to_string(i);
        auto put = store->put(key, key, PutMode::create());
        ASSERT_TRUE(put.ok());
        ASSERT_EQ(read_pinned(*store, key, put->e_tag.value())->bytes, key);
        auto shared = store->get_opts_shared(key, GetOptions{{0, 1 << 20}, put->e_tag, std::nullopt});
        ASSERT_TRUE(shared.ok());
        views.push_back(shared->bytes);
    }
    const size_t held = open_descriptors() - before;
    EXPECT_GT(held, 0u);  // kept for the next read of the same generation
    // Far below the 300 generations read, so older kept files must have been closed along the way.
    EXPECT_LE(held, 80u);
    store.reset();
    EXPECT_LE(open_descriptors(), before);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(views[i].view(), "o/" + std::to_string(i));
    EXPECT_GT(fs::live_maps(), maps_before);
    views.clear();
    // Dropping the last views releases their maps, although the store has long been closed.
    EXPECT_EQ(fs::live_maps(), maps_before);
}

TEST(LocalFileObjectStore, SharedPinnedReadsOutliveTheirGeneration) {
    TempDir tmp;
    auto store = open_ok(tmp.path());
    auto other = open_ok(tmp.path());
    ASSERT_TRUE(store && other);
    const std::string tag = store->put("k", "0123456789", PutMode::create())->e_tag.value();
    const std::string empty = store->put("e", "", PutMode::create())->e_tag.value();
    struct Case {
        std::string key, e_tag;
        ByteRange range;
        std::string bytes;
    };
    // Ends past the object are cut: 4 to 1 << 20 on ten bytes becomes 4 to 10, which is "456789".
    // A range starting exactly at the end, 10 to 10, is valid and empty, while one starting at 11
    // is refused below.
    const Case cases[] = {
        {"k", tag, {0, 10}, "0123456789"}, {"k", tag, {2, 5}, "234"},   {"k", tag, {9, 10}, "9"},
        {"k", tag, {10, 10}, ""},          {"k", tag, {4, 1 << 20}, "456789"}, {"e", empty, {0, 8}, ""},
    };
    for (const auto& c : cases) {
        for (bool pinned : {true, false}) {
            SCOPED_TRACE(c.key + " " + std::to_string(c.range.start) + ".." + std::to_string(c.range.end) +
                         (pinned ? " pinned" : ""));
            auto pin = pinned ? std::optional<std::string>(c.e_tag) : std::nullopt;
            auto got = store->get_opts_shared(c.key, GetOptions{c.range, pin, std::nullopt});
            ASSERT_TRUE(got.ok());
            EXPECT_EQ(got->bytes.view(), c.bytes);
            // The returned range is the cut one, so its length has to equal the number of bytes
            // delivered.
            EXPECT_EQ(got->range.end - got->range.start, c.bytes.size());
            EXPECT_EQ(got->meta->e_tag, c.e_tag);
        }
    }
    // A bad range is refused for a mapped file as for any other.
    EXPECT_FALSE(store->get_opts_shared("k", GetOptions{{11, 12}, tag, std::nullopt}).ok());
    auto held = store->get_opts_shared("k", GetOptions{{2, 5}, tag, std::nullopt});
    ASSERT_TRUE(held.ok());
    // The generation is replaced elsewhere, then removed, and its store closes: the view still
    // shows the bytes it was read from, and the key's new generation reads as itself.
    const std::string next = other->put("k", "abcdefghij", PutMode::overwrite())->e_tag.value();
    // The new content has the same length as the old, so the size alone cannot tell them apart:
    // offsets 2 to 5 give "cde" here and "234" in the held view.
    EXPECT_EQ(store->get_opts_shared("k", GetOptions{{2, 5}, next, std::nullopt})->bytes.view(), "cde");
    ASSERT_TRUE(other->remove("k").ok());
    store.reset();
    EXPECT_EQ(held->bytes.view(), "234");
}

}  // namespace
}  // namespace korvel::testing
