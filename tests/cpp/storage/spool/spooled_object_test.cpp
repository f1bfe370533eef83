/*
 * Drives SpooledObject::upload, which joins in-memory prefix chunks and then spool files into one
 * stored object of a declared length. RecordingStore wraps a memory store and lends its Faults and
 * Record by reference to the uploads it starts, so a test sets the faults, uploads, and then reads
 * the counts back from the store. Objects shorter than 5242880 bytes are expected there as one
 * create-only put and longer ones as numbered parts, while a local store may take a spool file
 * over as the object. Refused parts, refused completions, wrong lengths and cancellations must
 * leave no new object under the key.
 */
#include "storage/spool/spooled_object.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "../store/temp_dir.h"
#include "core/runtime/runtime.h"
#include "storage/flush/check_counter.h"
#include "core/runtime/threads.h"
#include "storage/store/local_store.h"
#include "storage/store/memory_store.h"
#include "storage/store/store_errors.h"

namespace korvel {
namespace {

// A memory store that records multipart traffic and can be told to fail or to lie.
struct Faults {
    // An empty optional equals no index, so by default no part is refused.
    std::optional<uint64_t> fail_part;
    bool fail_complete = false;
    int failing_aborts = 0;       // this many aborts fail first
    int64_t head_size_delta = 0;  // added to the size HEAD reports
    std::string head_location;    // reported instead of the key when set
};

// The mutex covers part_sizes and aborts, which uploads change, possibly from several threads at
// once. The two start counters are changed by the store's own methods without it.
struct Record {
    std::mutex mu;
    std::map<uint64_t, uint64_t> part_sizes;
    int aborts = 0;
    int create_puts = 0;
    int multipart_starts = 0;
};

// Forwards to the wrapped upload unless a fault is set. It keeps references into the
// RecordingStore that started it, so the store must outlive it.
class RecordingUpload : public MultipartUpload {
public:
    RecordingUpload(std::unique_ptr<MultipartUpload> inner, Faults& f, Record& r)
        : inner_(std::move(inner)), faults_(f), rec_(r) {}
    StoreResult<void> put_part(uint64_t idx, std::string_view bytes) override {
        {
            // The lock ends with this block, before the inner call, so parts sent at the same time
            // are not forced into single file.
            std::lock_guard lock(rec_.mu);
            // Recorded before the fault is looked at, so a refused part shows up here too. A part
            // sent twice under one index keeps only its last size.
            rec_.part_sizes[idx] = bytes.size();
        }
        if (faults_.fail_part == idx) return err(store_errors::generic("Test", "part refused"));
        return inner_->put_part(idx, bytes);
    }
    StoreResult<PutResult> complete(CompleteMode mode) override {
        // The wrapped upload never hears of a refused completion, so the memory store gets no
        // object from it.
        if (faults_.fail_complete) return err(store_errors::generic("Test", "completion refused"));
        return inner_->complete(mode);
    }
    StoreResult<void> abort() override {
        std::lock_guard lock(rec_.mu);
        // Counts attempts, not successes: a refused abort adds one as well.
        ++rec_.aborts;
        if (faults_.failing_aborts > 0) {
            // Each refusal uses up one of the planned failures. With failing_aborts at 1, the
            // first abort is refused and the second reaches the wrapped upload.
            --faults_.failing_aborts;
            return err(store_errors::generic("Test", "abort refused"));
        }
        return inner_->abort();
    }
    std::string debug() const override { return "RecordingUpload"; }

private:
    std::unique_ptr<MultipartUpload> inner_;
    Faults& faults_;
    Record& rec_;
};

class RecordingStore : public ObjectStore {
public:
    StoreHandle inner = make_memory_store();
    Faults faults;
    Record rec;

    StoreResult<GetResult> get(const std::string& p) override { return inner->get(p); }
    StoreResult<std::string> get_range(const std::string& p, ByteRange r) override {
        return inner->get_range(p, r);
    }
    StoreResult<ObjectMeta> head(const std::string& p) override {
        // An error returns from here unchanged, so the faults below can only alter the answer for
        // an object that exists.
        auto meta = KORVEL_TRY(inner->head(p));
        meta.size += faults.head_size_delta;
        if (!faults.head_location.empty()) meta.location = faults.head_location;
        return meta;
    }
    StoreResult<PutResult> put(const std::string& p, std::string_view b, const PutMode& m) override {
        // Counted before the put runs, so a create refused because the key is taken still counts.
        // Puts of other kinds do not.
        if (m.kind == PutMode::Kind::Create) ++rec.create_puts;
        return inner->put(p, b, m);
    }
    StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& p) override {
        auto up = KORVEL_TRY(inner->put_multipart(p));
        // Reached only once the wrapped store has started the upload, which lets a test compare
        // starts with aborts.
        ++rec.multipart_starts;
        return std::unique_ptr<MultipartUpload>(
            std::make_unique<RecordingUpload>(std::move(up), faults, rec));
    }
    StoreResult<std::vector<ObjectMeta>> list(const std::string& p) override { return inner->list(p); }
    StoreResult<ListResult> list_with_delimiter(const std::string& p) override {
        return inner->list_with_delimiter(p);
    }
    StoreResult<void> remove(const std::string& p) override { return inner->remove(p); }
    StoreResult<void> copy(const std::string& a, const std::string& b, CopyMode m) override {
        return inner->copy(a, b, m);
    }
    std::string display() const override { return "Recording"; }
    std::string debug() const override { return "Recording"; }
};

// Makes a spool file holding exactly these bytes. The checks are EXPECT because gtest's ASSERT
// macros cannot be used in a function that returns a value.
spool::SpoolFile spool_with(const std::string& bytes) {
    auto f = spool::create_spool_file(spool::temp_dir());
    EXPECT_TRUE(f.ok());
    EXPECT_EQ(::write(f->get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return std::move(f).value();  // left at its end: the upload rewinds
}

// Gives repeatable bytes in which misplaced pieces show. With seed 7 the first bytes are 7, 138
// and 18 (269 % 251). The pattern repeats every 251 bytes and 5242880 % 251 is 243, so a second
// part starts at another point of the cycle than the first.
std::string pattern(size_t n, size_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

TEST(SpooledUpload, PlanByLength) {
    struct Case {
        uint64_t len, part_size, parts;
        bool multipart;
    };
    // 5242880 is the smallest part size and also the length at which multipart begins, so that
    // length is a multipart upload of one part. 12000000 bytes need three parts. Beyond 10000 such
    // parts the size grows instead: 5497558138880 / 10000 is 549755813.888, rounded up to
    // 549755814 so that the count stays at 10000.
    for (const Case& c : {Case{0, 5242880, 0, false}, Case{5242879, 5242880, 1, false},
                          Case{5242880, 5242880, 1, true}, Case{12000000, 5242880, 3, true},
                          Case{100000000000, 10000000, 10000, true},
                          Case{5497558138880, 549755814, 10000, true}}) {
        auto plan = plan_upload(c.len);
        ASSERT_TRUE(plan.ok()) << c.len;
        EXPECT_EQ(plan->part_size, c.part_size) << c.len;
        EXPECT_EQ(plan->part_count, c.parts) << c.len;
        EXPECT_EQ(plan->multipart, c.multipart) << c.len;
    }
    // One byte over the largest accepted length is refused in planning, before any store is
    // involved.
    EXPECT_EQ(plan_upload(5497558138881).error().message(),
              "invariant violation: spooled object length 5497558138881 exceeds the S3 object "
              "limit 5497558138880");
}

TEST(SpooledUpload, PartsAtTheSizeBoundary) {
    struct Case {
        uint64_t len;
        std::map<uint64_t, uint64_t> parts;  // empty: one create-only PUT
    };
    const Case cases[] = {
        {5242879, {}},
        {5242880, {{0, 5242880}}},
        {5242881, {{0, 5242880}, {1, 1}}},
    };
    // The lengths sit one below, at and one above the boundary. At 5242881 the second part carries
    // a single byte.
    for (const auto& c : cases) {
        RecordingStore store;
        std::string bytes = pattern(c.len, 7);
        SpooledObject obj;
        obj.files.push_back(spool_with(bytes));
        obj.len = c.len;
        // Upload takes the object by value, and with it the spool files, so obj must be moved in
        // and is not used afterwards.
        auto r = SpooledObject::upload(std::move(obj), store, "k");
        ASSERT_TRUE(r.ok()) << c.len << ": " << r.error().message();
        EXPECT_EQ(store.rec.part_sizes, c.parts) << c.len;
        // Either one create-only put or parts, never both: the parts case expects zero puts.
        EXPECT_EQ(store.rec.create_puts, c.parts.empty() ? 1 : 0) << c.len;
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of five
        // megabytes.
        EXPECT_TRUE(store.get("k")->bytes == bytes) << c.len;
    }
}

TEST(SpooledUpload, FailedCompletionAbortsAndReportsTheCompletionError) {
    RecordingStore store;
    store.faults.fail_complete = true;
    SpooledObject obj;
    obj.files.push_back(spool_with(std::string(5242880, 'c')));
    // The shortest length that goes multipart; one byte less would be a plain put and would never
    // reach the refused completion.
    obj.len = 5242880;
    auto r = SpooledObject::upload(std::move(obj), store, "k");
    ASSERT_FALSE(r.ok());
    // The completion error must survive the abort that follows it, since the caller needs the
    // cause and not the clean-up result.
    EXPECT_EQ(r.error().message(), "object store error: Generic Test error: completion refused");
    EXPECT_EQ(store.rec.aborts, 1);
    EXPECT_FALSE(store.head("k").ok());
}

TEST(SpooledUpload, LargeObjectGoesInBoundedParts) {
    RecordingStore store;
    std::string a = pattern(1000000, 1), b = pattern(5000000, 2), c = pattern(6000000, 3);
    SpooledObject obj;
    // Chunks of 400000, 0 and 600000 bytes. The empty one in the middle must neither end the
    // prefix nor add anything.
    obj.prefix = {a.substr(0, 400000), "", a.substr(400000)};
    obj.files.push_back(spool_with(b));
    obj.files.push_back(spool_with(c));
    obj.len = 12000000;
    auto r = SpooledObject::upload(std::move(obj), store, "sst/level0/big");
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Parts cut across the sources. Part 0 is the 1000000 prefix bytes plus 4242880 of b, part 1
    // the other 757120 of b plus 4485760 of c, and part 2 the last 1514240 of c.
    std::map<uint64_t, uint64_t> want = {{0, 5242880}, {1, 5242880}, {2, 1514240}};
    EXPECT_EQ(store.rec.part_sizes, want);
    EXPECT_EQ(store.rec.aborts, 0);
    EXPECT_TRUE(store.get("sst/level0/big")->bytes == a + b + c);
}

TEST(SpooledUpload, LargeObjectsNeverReplaceAnObjectEither) {
    RecordingStore store;
    // Takes the key first with a create-only put, which starts no multipart upload and so leaves
    // the abort count at zero.
    ASSERT_TRUE(store.put("k", "theirs", PutMode::create()).ok());
    SpooledObject obj;
    obj.files.push_back(spool_with(std::string(6000000, 'm')));
    // Long enough for multipart, so the create-only rule has to hold on that path as well as for
    // plain puts.
    obj.len = 6000000;
    auto r = SpooledObject::upload(std::move(obj), store, "k");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_store(ObjectStoreError::Kind::AlreadyExists)) << r.error().message();
    EXPECT_EQ(store.get("k")->bytes, "theirs");
    // One abort shows that a multipart upload had been started by the time the taken key was
    // reported.
    EXPECT_EQ(store.rec.aborts, 1);
}

TEST(SpooledUpload, LengthDisagreements) {
    struct Case {
        std::vector<std::string> prefix;
        std::vector<std::string> files;
        uint64_t len;
        std::string text;
    };
    const std::string base = "spooled object length disagrees with descriptor: expected ";
    // Both directions are covered, for multipart and for short objects. With prefix "abc", files
    // "d" and "e" and length 4, the object is full after "d", so "e" makes 5 bytes observed. An
    // overlong prefix is told apart by where the excess lies: within a chunk ("abcd" for 3) it is
    // trailing bytes, in a later chunk ("abc", "", "d" for 3) trailing chunks, with the empty
    // chunk passed over.
    const Case cases[] = {
        {{}, {std::string(12000001, 'x')}, 12000000,
         base + "12000000 bytes, observed at least 12000001: spool file contains trailing bytes"},
        {{}, {std::string(11999999, 'x')}, 12000000,
         base + "12000000 bytes, observed at least 11999999: spool ended before the descriptor length"},
        {{"abc"}, {"d", "e"}, 4, base + "4 bytes, observed at least 5: spool file contains trailing bytes"},
        {{"abcd"}, {}, 3, base + "3 bytes, observed at least 4: prefix contains trailing bytes"},
        {{"abc", "", "d"}, {}, 3, base + "3 bytes, observed at least 4: prefix contains trailing chunks"},
        {{"ab"}, {"c"}, 5, base + "5 bytes, observed at least 3: spool ended before the descriptor length"},
    };
    for (const auto& c : cases) {
        RecordingStore store;
        SpooledObject obj;
        obj.prefix = c.prefix;
        for (const auto& f : c.files) obj.files.push_back(spool_with(f));
        obj.len = c.len;
        auto r = SpooledObject::upload(std::move(obj), store, "k");
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), "invariant violation: " + c.text);
        EXPECT_FALSE(store.head("k").ok()) << c.text;  // nothing half-written stays
        // Only the 12000000-byte cases reach the multipart length, so only they must have aborted
        // something. The shorter ones have no upload to abort.
        if (c.len >= 5242880) {
            EXPECT_GE(store.rec.aborts, 1) << c.text;
        }
    }
}

// On a local store an object held in files alone becomes its first file: the later files are
// appended to it and it is linked into place, not written again. Disagreeing lengths fail as
// on any store and leave nothing in the store's directory, not even a staging file.
TEST(SpooledUpload, LocalStoreTakesTheFirstSpoolFileItself) {
    testing::TempDir tmp;
    auto store = LocalFileObjectStore::open(tmp.sub("store"));
    ASSERT_TRUE(store.ok());
    // The third file alone is longer than 5242880 bytes, so the total of 5312892 would be a
    // multipart upload on another store.
    const std::string a = pattern(70000, 1), b = pattern(3, 2), c = pattern(5242880 + 9, 3);
    SpooledObject obj;
    // A prefix made of one empty chunk holds no bytes and must not keep the first file from being
    // taken over.
    obj.prefix = {""};
    obj.files.push_back(spool_with(a));
    obj.files.push_back(spool_with(b));
    obj.files.push_back(spool_with(c));
    obj.len = a.size() + b.size() + c.size();
    struct stat first {};
    // The inode is read now because the move into upload gives the descriptors away.
    ASSERT_EQ(::fstat(obj.files[0].get(), &first), 0);
    auto up = SpooledObject::upload(std::move(obj), **store, "sst/obj");
    ASSERT_TRUE(up.ok()) << up.error().message();
    auto got = (*store)->get("sst/obj");
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->bytes == a + b + c);
    struct stat stored {};
    ASSERT_EQ(::stat(tmp.sub("store/sst/obj").c_str(), &stored), 0);
    // The same inode means the spool file itself became the object; a copy would have its own.
    // This needs the spool directory and the store on one file system, as a hard link cannot cross
    // between two.
    EXPECT_EQ(stored.st_ino, first.st_ino);
    // With the permissions of an object put from memory.
    ASSERT_TRUE((*store)->put("sst/plain", "x", PutMode::create()).ok());
    struct stat plain {};
    ASSERT_EQ(::stat(tmp.sub("store/sst/plain").c_str(), &plain), 0);
    // The mask keeps the permission bits and drops the file type bits.
    EXPECT_EQ(stored.st_mode & 0777, plain.st_mode & 0777);
    // Removed again so that the listing at the end can expect obj alone.
    ASSERT_TRUE((*store)->remove("sst/plain").ok());

    const std::string base = "invariant violation: spooled object length disagrees with descriptor: expected ";
    struct Case {
        std::vector<std::string> files;
        uint64_t len;
        std::string text;
    };
    // Both sums come from files only: 3 + 2 bytes against a length of 4, and 2 + 1 against 5.
    const Case cases[] = {
        {{"abc", "de"}, 4, base + "4 bytes, observed at least 5: spool file contains trailing bytes"},
        {{"ab", "c"}, 5, base + "5 bytes, observed at least 3: spool ended before the descriptor length"},
    };
    for (const auto& c : cases) {
        SpooledObject bad;
        for (const auto& f : c.files) bad.files.push_back(spool_with(f));
        bad.len = c.len;
        auto r = SpooledObject::upload(std::move(bad), **store, "sst/bad");
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().message(), c.text);
    }
    // Taken keys are refused and keep their bytes.
    SpooledObject again;
    again.files.push_back(spool_with("other"));
    again.len = 5;
    EXPECT_FALSE(SpooledObject::upload(std::move(again), **store, "sst/obj").ok());
    std::vector<std::string> names;
    // A directory iterator also returns names that start with a dot, so a leftover staging file
    // would appear here under whatever name it had.
    for (const auto& e : std::filesystem::directory_iterator(tmp.sub("store/sst"))) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"obj"});
    EXPECT_TRUE((*store)->get("sst/obj")->bytes == a + b + c);
}

TEST(SpooledUpload, TheLastFilesLeadingSpareBytesAreNeverStored) {
    // The last file holds spare bytes ahead of its own. On a local store it takes the other
    // files' bytes in front when the spare bytes line up with them (shifted into place by the
    // file system, or already the exact room), else the first file takes the others; any other
    // store reads past the spare bytes.
    struct Case {
        std::vector<size_t> sizes;  // the last file's own bytes last
        uint64_t lead;
        bool local;
        int host;  // the file whose inode the stored object must have: -1 either of first and last
    };
    // What counts is the gap between the other files' bytes and the lead. In the first case it is
    // 64 - 64 = 0. In the second it is 12352 - 64 = 12288, three times 4096, which a file system
    // may be able to insert. In the third it is 4100 - 0, no multiple of 4096, so the bytes cannot
    // line up.
    const Case cases[] = {
        {{64, 70000}, 64, true, 1},                 // exactly the room needed: nothing shifted
        {{64 + 4096 * 3, 200000}, 64, true, -1},    // room made by the file system where it can
        {{4000, 100, 9000}, 0, true, 0},            // no room to line up: the first file takes the rest
        {{100, 5000}, 64, true, 0},                 // not lined up: copied after the first file
        {{64 + 4096 * 3, 5000}, 64, true, 0},       // the last file is the smaller: it is copied
        {{5000}, 64, true, -1},                     // one file: read past its lead
        {{64 + 4096, 5242880 + 77}, 64, false, -1}, // a multipart upload reads past the lead
    };
    int n = 0;
    for (const auto& c : cases) {
        // Puts the index of the case into any failure message, as the cases have no names.
        SCOPED_TRACE(n);
        testing::TempDir tmp;
        auto local = LocalFileObjectStore::open(tmp.sub("store"));
        ASSERT_TRUE(local.ok());
        StoreHandle memory = make_memory_store();
        // Both stores exist in every round; only the chosen one is used, through the common
        // interface.
        ObjectStore& store = c.local ? **local : *memory;
        SpooledObject obj;
        std::string want;
        std::vector<ino_t> inodes;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const bool last = i + 1 == c.sizes.size();
            const std::string bytes = pattern(c.sizes[i], i + 7);
            // Only the last file gets the lead. Its 'J' bytes are left out of want, so storing any
            // of them breaks the comparison below.
            obj.files.push_back(spool_with((last ? std::string(c.lead, 'J') : "") + bytes));
            want += bytes;
            struct stat st {};
            ASSERT_EQ(::fstat(obj.files.back().get(), &st), 0);
            inodes.push_back(st.st_ino);
        }
        obj.last_file_lead = c.lead;
        // The length counts the object's own bytes and not the lead: 70064 in the first case,
        // though the two files hold 70128.
        obj.len = want.size();
        auto up = SpooledObject::upload(std::move(obj), store, "sst/obj");
        ASSERT_TRUE(up.ok()) << up.error().message();
        auto got = store.get("sst/obj");
        ASSERT_TRUE(got.ok());
        EXPECT_TRUE(got->bytes == want);
        // A memory store has no inode to compare, and with a single file there is no choice of
        // host to check.
        if (c.local && c.sizes.size() > 1) {
            struct stat stored {};
            ASSERT_EQ(::stat(tmp.sub("store/sst/obj").c_str(), &stored), 0);
            if (c.host >= 0) {
                EXPECT_EQ(stored.st_ino, inodes[static_cast<size_t>(c.host)]);
            } else {
                EXPECT_TRUE(stored.st_ino == inodes.front() || stored.st_ino == inodes.back());
            }
        }
        ++n;
    }
}

TEST(SpooledUpload, SmallAndEmptyObjectsAreOneCreateOnlyPut) {
    RecordingStore store;
    SpooledObject empty;
    // A default object has no prefix, no files and length 0. It must still be stored, as an empty
    // object under its key.
    ASSERT_TRUE(SpooledObject::upload(std::move(empty), store, "e").ok());
    EXPECT_EQ(store.head("e")->size, 0u);
    SpooledObject small;
    small.prefix = {"he"};
    small.files.push_back(spool_with("llo"));
    small.len = 5;
    ASSERT_TRUE(SpooledObject::upload(std::move(small), store, "s").ok());
    EXPECT_EQ(store.get("s")->bytes, "hello");
    // One put for the empty object and one for "hello", whose prefix and file were joined into a
    // single body.
    EXPECT_EQ(store.rec.create_puts, 2);
    EXPECT_TRUE(store.rec.part_sizes.empty());
    // Never replaces an object.
    SpooledObject again;
    again.prefix = {"x"};
    again.len = 1;
    auto r = SpooledObject::upload(std::move(again), store, "s");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_store(ObjectStoreError::Kind::AlreadyExists));
    EXPECT_EQ(store.get("s")->bytes, "hello");
}

TEST(SpooledUpload, FailedPartAbortsAndReportsThePartError) {
    RecordingStore store;
    // The middle one of three parts, so the failure comes in an upload that has other parts too.
    store.faults.fail_part = 1;
    SpooledObject obj;
    obj.files.push_back(spool_with(std::string(12000000, 'p')));
    obj.len = 12000000;
    auto r = SpooledObject::upload(std::move(obj), store, "k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "object store error: Generic Test error: part refused");
    // Exactly one abort: once it has succeeded, nothing may abort the same upload again.
    EXPECT_EQ(store.rec.aborts, 1);
    EXPECT_FALSE(store.head("k").ok());
}

// A cancelled upload stops at its next check (between parts, between the pieces of a part read
// from a spool file, between the copies that join spool files) and leaves no object behind: a
// started multipart upload is aborted. Cut at each check in turn, then let through whole.
TEST(SpooledUpload, CancelledAtEveryCheckLeavesNoObject) {
    // Together 12000000 bytes, which makes three parts on the multipart path.
    const std::string a = pattern(700000, 1), b = pattern(6000000, 2), c = pattern(5300000, 3);
    // Builds a new object on each call, because every attempt below consumes the one it is given.
    auto object = [&] {
        SpooledObject obj;
        obj.prefix = {a};
        obj.files.push_back(spool_with(b));
        obj.files.push_back(spool_with(c));
        obj.len = a.size() + b.size() + c.size();
        return obj;
    };
    auto in_files = [&] {  // a local store takes an object held in files alone as a file
        SpooledObject obj;
        obj.files.push_back(spool_with(a));
        obj.files.push_back(spool_with(b + c));
        obj.len = a.size() + b.size() + c.size();
        return obj;
    };
    // One file the store takes in place, long enough to be written back to the disk in three
    // pieces before the store's own flush: each piece is a cut of its own.
    const std::string d = pattern(2 * 8 * 1024 * 1024 + 5, 4);
    auto one_file = [&] {
        SpooledObject obj;
        obj.files.push_back(spool_with(a + b + c + d));
        obj.len = a.size() + b.size() + c.size() + d.size();
        return obj;
    };
    testing::TempDir tmp;
    auto local = LocalFileObjectStore::open(tmp.sub("store"));
    ASSERT_TRUE(local.ok());
    // The two local cases use the same key, and each ends with a stored object that a later upload
    // may not replace. The second case therefore needs a store of its own.
    auto local_again = LocalFileObjectStore::open(tmp.sub("again"));
    ASSERT_TRUE(local_again.ok());
    RecordingStore memory;
    struct Case {
        const char* name;
        // A reference, so the stores declared above must outlive the cases.
        ObjectStore& store;
        std::function<SpooledObject()> make;
        std::string bytes;
        uint64_t cuts;  // at least: more than the checks before and after the whole transfer
    };
    const Case cases[] = {{"multipart", memory, object, a + b + c, 3},
                          {"as a file", **local, in_files, a + b + c, 3},
                          {"as one file of three pieces", **local_again, one_file, a + b + c + d, 5}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        uint64_t cancelled = 0;
        // The loop has no end of its own. Each round lets the upload get one check further, until
        // it has fewer checks than the round's number and succeeds.
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            // Bounds the loop in case the upload is cancelled in every round.
            ASSERT_LT(at, 1000u) << "the upload never ends";
            CancelToken token;
            StorageResult<void> r;
            {
                // The counter and the scope last only for this block, so the head and get calls
                // below run outside the cancel scope.
                testing::CheckCounter counter(token, at);
                const query_deadline::CancelScope scope(token);
                r = SpooledObject::upload(k.make(), k.store, "sst/obj");
            }
            if (r.ok()) break;
            ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
            ++cancelled;
            auto head = k.store.head("sst/obj");
            ASSERT_FALSE(head.ok());
            // The kind matters: any other error would not prove that the object is absent.
            EXPECT_EQ(head.error().kind, ObjectStoreError::Kind::NotFound);
            if (&k.store == &memory) {
                // The one recording store serves all rounds, so these are running totals. A round
                // cancelled before its multipart upload starts adds to neither and keeps them
                // equal.
                EXPECT_EQ(memory.rec.aborts, memory.rec.multipart_starts);
            }
        }
        // Guards against an upload that checks only at its start and end, which would be cut twice
        // at most.
        EXPECT_GE(cancelled, k.cuts);
        // The upload that got through must be whole, whatever the cancelled rounds before it had
        // already written.
        EXPECT_TRUE(k.store.get("sst/obj")->bytes == k.bytes);
    }
    for (const char* dir : {"store/sst", "again/sst"}) {  // no staging file left beside the object
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp.sub(dir))) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"obj"}) << dir;
    }
}

// The parts go out on the runtime's workers; where none can start, the uploading thread sends
// them itself, so the upload still completes whole.
TEST(SpooledUpload, CompletesWhenNoWorkerCanStart) {
    // The number of threads that may start: none, then fewer than the four the runtime asks for.
    for (int allowed : {0, 1, 2}) {
        RecordingStore store;
        SpooledObject obj;
        std::string body(12000000, 'p');
        // Without this byte the first two parts would be identical, and swapping them would go
        // unnoticed.
        body[5242880] = 'q';  // the second part starts here
        obj.files.push_back(spool_with(body));
        obj.len = body.size();
        Runtime runtime(4);
        StorageResult<void> r;
        {
            // The runtime and the limit apply to this block only, so the checks below run without
            // them.
            const Runtime::Use on(&runtime);
            ScopedThreadStartLimit limit(allowed);
            r = SpooledObject::upload(std::move(obj), store, "k");
        }
        ASSERT_TRUE(r.ok()) << allowed << ": " << r.error().message();
        EXPECT_LE(runtime.workers(), static_cast<size_t>(allowed));
        EXPECT_EQ(store.rec.aborts, 0) << allowed;
        EXPECT_EQ(store.get("k")->bytes, body) << allowed;
        // How many threads there are must not change how the object is cut.
        EXPECT_EQ(store.rec.part_sizes, (std::map<uint64_t, uint64_t>{{0, 5242880}, {1, 5242880}, {2, 1514240}}));
    }
}

TEST(SpooledUpload, FailedAbortIsRetriedWhenTheGuardGoes) {
    RecordingStore store;
    store.faults.fail_part = 0;
    // The part failure leads to a first abort, which is counted and refused. The retry is counted
    // as well and gets through, hence 2 in all.
    store.faults.failing_aborts = 1;
    SpooledObject obj;
    obj.files.push_back(spool_with(std::string(5242880, 'p')));
    obj.len = 5242880;
    EXPECT_FALSE(SpooledObject::upload(std::move(obj), store, "k").ok());
    EXPECT_EQ(store.rec.aborts, 2);
}

TEST(SpooledUpload, HeadMustConfirmKeyAndSize) {
    struct Case {
        int64_t delta;
        std::string location;
        std::string text;
    };
    // The ten bytes are stored correctly and only the HEAD answer is altered: 10 + 1 gives 11
    // bytes, or the key is reported as "other". Each must fail on its own while the other value is
    // right.
    const Case cases[] = {
        {1, "", "uploaded object verification failed for k: HEAD returned k with 11 bytes, expected 10"},
        {0, "other", "uploaded object verification failed for k: HEAD returned other with 10 bytes, expected 10"},
    };
    for (const auto& c : cases) {
        RecordingStore store;
        store.faults.head_size_delta = c.delta;
        store.faults.head_location = c.location;
        SpooledObject obj;
        obj.prefix = {"0123456789"};
        obj.len = 10;
        auto r = SpooledObject::upload(std::move(obj), store, "k");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "invariant violation: " + c.text);
    }
}

TEST(SpooledUpload, GuardUsedAfterCompletion) {
    auto store = make_memory_store();
    // The guard takes ownership of the upload; parts are then sent through guard.upload().
    MultipartGuard guard(store->put_multipart("k").value(), "k");
    ASSERT_TRUE(guard.upload()->put_part(0, "x").ok());
    ASSERT_TRUE(guard.complete().ok());
    // The refusal comes from the guard, which gave up its upload in the first completion.
    EXPECT_EQ(guard.complete().error().message(),
              "invariant violation: multipart upload guard used after completion");
    guard.abort();  // nothing to do on an empty guard
    // The abort after completion must not have taken the stored object away.
    EXPECT_EQ(store->get("k")->bytes, "x");
}

}  // namespace
}  // namespace korvel
