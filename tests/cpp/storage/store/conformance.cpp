#include "storage/store/conformance.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "storage/store/fs_util.h"

namespace korvel::testing {
namespace {

using Kind = ObjectStoreError::Kind;

std::string keys_of(const std::vector<ObjectMeta>& metas) {
    std::string out;
    for (const auto& m : metas) out += m.location + ";";
    return out;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += t + ";";
    return out;
}

TEST_P(StoreConformance, PutGetHeadRoundTrip) {
    for (std::string payload : {std::string(), std::string("hello"), std::string(100000, '\x07')}) {
        std::string k = key("rt/obj" + std::to_string(payload.size()));
        auto put = store->put(k, payload, PutMode::overwrite());
        ASSERT_TRUE(put.ok()) << put.error().message;
        auto got = store->get(k);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(got->bytes, payload);
        EXPECT_EQ(got->meta.location, k);
        EXPECT_EQ(got->meta.size, payload.size());
        auto head = store->head(k);
        ASSERT_TRUE(head.ok()) << head.error().message;
        EXPECT_EQ(head->location, k);
        EXPECT_EQ(head->size, payload.size());
        EXPECT_EQ(head->e_tag, put->e_tag);
    }
}

TEST_P(StoreConformance, MissingObjectsAreNotFound) {
    std::string k = key("missing/obj");
    std::string prefix = "Object at location " + k + " not found: ";
    std::vector<ObjectStoreError> errors;
    errors.push_back(store->get(k).error());
    errors.push_back(store->get_range(k, {0, 1}).error());
    errors.push_back(store->head(k).error());
    errors.push_back(store->remove(k).error());
    for (const auto& e : errors) {
        EXPECT_EQ(e.kind, Kind::NotFound) << e.message;
        EXPECT_EQ(e.message.substr(0, prefix.size()), prefix);
    }
}

TEST_P(StoreConformance, CreateOnlyNeverReplaces) {
    std::string k = key("create/obj");
    ASSERT_TRUE(store->put(k, "first", PutMode::create()).ok());
    auto second = store->put(k, "second!", PutMode::create());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, Kind::AlreadyExists);
    std::string prefix = "Object at location " + k + " already exists: ";
    EXPECT_EQ(second.error().message.substr(0, prefix.size()), prefix);
    EXPECT_EQ(store->get(k)->bytes, "first");
}

// A prepared create shows nothing until published, then behaves as a create-only put; one never
// published leaves nothing, not even in listings. A shared put stores the buffer's bytes.
TEST_P(StoreConformance, PreparedCreateAndSharedPut) {
    const std::string k = key("prepared/obj");
    auto prepared = store->prepare_create(k, "staged bytes");
    ASSERT_TRUE(prepared.ok()) << prepared.error().message;
    auto absent = store->head(k);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().kind, Kind::NotFound);
    auto none = store->list(key("prepared"));
    ASSERT_TRUE(none.ok()) << none.error().message;
    EXPECT_EQ(keys_of(*none), "");
    auto published = (*prepared)->publish();
    ASSERT_TRUE(published.ok()) << published.error().message;
    auto got = store->get(k);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->bytes, "staged bytes");
    EXPECT_EQ(got->meta.e_tag, published->e_tag);

    // The key taken between preparing and publishing: AlreadyExists, the first object stays.
    const std::string raced = key("prepared/raced");
    auto late = store->prepare_create(raced, "late");
    ASSERT_TRUE(late.ok()) << late.error().message;
    ASSERT_TRUE(store->put(raced, "first", PutMode::create()).ok());
    auto refused = (*late)->publish();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, Kind::AlreadyExists);
    EXPECT_EQ(store->get(raced)->bytes, "first");

    {
        auto dropped = store->prepare_create(key("prepared/dropped"), "never published");
        ASSERT_TRUE(dropped.ok()) << dropped.error().message;
    }
    auto listed = store->list(key("prepared"));
    ASSERT_TRUE(listed.ok()) << listed.error().message;
    EXPECT_EQ(keys_of(*listed), k + ";" + raced + ";");

    const std::string shared = key("prepared/shared");
    auto buffer = std::make_shared<const std::string>(100000, '\x05');
    ASSERT_TRUE(store->put_shared(shared, buffer, PutMode::create()).ok());
    auto shared_got = store->get(shared);
    ASSERT_TRUE(shared_got.ok()) << shared_got.error().message;
    EXPECT_EQ(shared_got->bytes, *buffer);
    auto again = store->put_shared(shared, std::make_shared<const std::string>("other"),
                                   PutMode::create());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
}

TEST_P(StoreConformance, CreateOnlyRaceHasOneWinner) {
    std::string k = key("race/obj");
    constexpr int kThreads = 8;
    std::vector<int> won(kThreads, 0);
    auto put = [&](int i) {
        auto r = store->put(k, "writer" + std::to_string(i), PutMode::create());
        if (r.ok()) {
            won[i] = 1;
        } else {
            EXPECT_EQ(r.error().kind, Kind::AlreadyExists) << r.error().message;
        }
    };
    if (GetParam().atomic_create_only) {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) threads.emplace_back(put, i);
        for (auto& t : threads) t.join();
    } else {
        for (int i = 0; i < kThreads; ++i) put(i);
    }
    int winner = -1;
    for (int i = 0; i < kThreads; ++i) {
        if (won[i]) {
            EXPECT_EQ(winner, -1) << "two create-only puts succeeded";
            winner = i;
        }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(store->get(k)->bytes, "writer" + std::to_string(winner));
}

TEST_P(StoreConformance, UpdateIfMatches) {
    std::string k = key("cas/obj");
    // No expectation writes whether or not the object exists.
    auto first = store->put(k, "v1", PutMode::update(std::nullopt, std::nullopt));
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(first->e_tag.has_value());
    auto second = store->put(k, "version 2", PutMode::update(first->e_tag, std::nullopt));
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(store->get(k)->bytes, "version 2");

    // The first tag is stale now.
    auto stale = store->put(k, "v3", PutMode::update(first->e_tag, std::nullopt));
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error().kind, Kind::Precondition);
    std::string prefix = "Request precondition failure for path " + k + ": ";
    EXPECT_EQ(stale.error().message.substr(0, prefix.size()), prefix);
    if (GetParam().exact_cas_message) {
        EXPECT_EQ(stale.error().message,
                  prefix + "CAS failed: expected e_tag=Some(\"" + *first->e_tag +
                      "\") version=None, found e_tag=Some(\"" + *second->e_tag +
                      "\") version=None");
    }
    EXPECT_EQ(store->get(k)->bytes, "version 2");

    // An expected tag on a missing object never matches.
    std::string absent = key("cas/absent");
    auto missing = store->put(absent, "x", PutMode::update("some-tag", std::nullopt));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, Kind::Precondition);
    if (GetParam().exact_cas_message) {
        EXPECT_EQ(missing.error().message,
                  "Request precondition failure for path " + absent +
                      ": CAS failed: expected e_tag=Some(\"some-tag\") version=None, "
                      "found e_tag=None version=None");
    }
    EXPECT_EQ(store->head(absent).error().kind, Kind::NotFound);

    if (!GetParam().reports_versions) {
        auto by_version = store->put(k, "v4", PutMode::update(std::nullopt, "1"));
        ASSERT_FALSE(by_version.ok());
        EXPECT_EQ(by_version.error().kind, Kind::Precondition);
    }
}

TEST_P(StoreConformance, RangedReads) {
    std::string k = key("range/obj");
    ASSERT_TRUE(store->put(k, "0123456789", PutMode::overwrite()).ok());
    struct Case {
        uint64_t start, end;
        const char* want;
    };
    for (const Case& c : {Case{0, 10, "0123456789"}, Case{2, 5, "234"}, Case{9, 10, "9"},
                          Case{7, 1000, "789"}, Case{0, 1, "0"}}) {
        auto r = store->get_range(k, {c.start, c.end});
        ASSERT_TRUE(r.ok()) << c.start << ".." << c.end << ": " << r.error().message;
        EXPECT_EQ(*r, c.want) << c.start << ".." << c.end;
    }
    auto several = store->get_ranges(k, {{5, 7}, {0, 2}});
    ASSERT_TRUE(several.ok());
    EXPECT_EQ(*several, (std::vector<std::string>{"56", "01"}));
    auto past = store->get_range(k, {11, 20});
    ASSERT_FALSE(past.ok());
    EXPECT_NE(past.error().kind, Kind::NotFound);
    // The shared-buffer read answers what get_opts answers, unpinned and pinned to the ETag (a
    // local store then reads a kept file), refusals included.
    auto head = store->head(k);
    ASSERT_TRUE(head.ok());
    for (const std::optional<std::string>& pin : {std::optional<std::string>(), head->e_tag}) {
        for (const ByteRange r : {ByteRange{2, 5}, ByteRange{7, 1000}, ByteRange{0, 10}, ByteRange{10, 10},
                                  ByteRange{11, 20}}) {
            const GetOptions o{r, pin, std::nullopt};
            auto plain = store->get_opts(k, o);
            auto shared = store->get_opts_shared(k, o);
            const std::string at = std::to_string(r.start) + ".." + std::to_string(r.end) + (pin ? " pinned" : "");
            ASSERT_EQ(plain.ok(), shared.ok()) << at;
            if (!plain.ok()) {
                EXPECT_EQ(plain.error().kind, shared.error().kind) << at;
                continue;
            }
            EXPECT_EQ(shared->bytes.view(), plain->bytes) << at;
            EXPECT_EQ(shared->range.start, plain->range.start) << at;
            EXPECT_EQ(shared->range.end, plain->range.end) << at;
            ASSERT_TRUE(shared->meta) << at;
            EXPECT_EQ(shared->meta->location, plain->meta.location) << at;
            EXPECT_EQ(shared->meta->size, plain->meta.size) << at;
            EXPECT_EQ(shared->meta->e_tag, plain->meta.e_tag) << at;
            EXPECT_EQ(shared->meta->version, plain->meta.version) << at;
        }
    }
    EXPECT_EQ(store->get_opts_shared(key("range/missing"), GetOptions{{0, 1}, std::nullopt, std::nullopt}).error().kind,
              Kind::NotFound);
}

TEST_P(StoreConformance, ListingByWholeParts) {
    for (const char* k : {"ls/p/a", "ls/p/b/c", "ls/p/b/d/e", "ls/p/bc", "ls/q/x", "ls/pz"}) {
        ASSERT_TRUE(store->put(key(k), k, PutMode::overwrite()).ok());
    }
    struct Case {
        std::string prefix;
        std::string want;
    };
    for (const Case& c : {Case{"ls/p", "ls/p/a;ls/p/b/c;ls/p/b/d/e;ls/p/bc;"},
                          Case{"ls/p/", "ls/p/a;ls/p/b/c;ls/p/b/d/e;ls/p/bc;"},
                          Case{"ls/p/b", "ls/p/b/c;ls/p/b/d/e;"},
                          Case{"ls/nothing", ""}}) {
        auto listed = store->list(key(c.prefix));
        ASSERT_TRUE(listed.ok()) << listed.error().message;
        std::string want;
        for (size_t at = 0; at < c.want.size();) {
            size_t semi = c.want.find(';', at);
            want += key(c.want.substr(at, semi - at)) + ";";
            at = semi + 1;
        }
        EXPECT_EQ(keys_of(*listed), want) << c.prefix;
        // The names-only listing answers the same keys in the same order.
        auto names = store->list_keys(key(c.prefix));
        ASSERT_TRUE(names.ok()) << names.error().message;
        EXPECT_EQ(joined(*names), want) << c.prefix;
    }
    auto after = store->list_after(key("ls/p"), key("ls/p/b/c"));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(keys_of(*after), key("ls/p/b/d/e") + ";" + key("ls/p/bc") + ";");
    auto level = store->list_with_delimiter(key("ls/p"));
    ASSERT_TRUE(level.ok()) << level.error().message;
    EXPECT_EQ(keys_of(level->objects), key("ls/p/a") + ";" + key("ls/p/bc") + ";");
    EXPECT_EQ(joined(level->common_prefixes), key("ls/p/b") + ";");
    auto top = store->list_with_delimiter(key("ls"));
    ASSERT_TRUE(top.ok());
    EXPECT_EQ(keys_of(top->objects), key("ls/pz") + ";");
    EXPECT_EQ(joined(top->common_prefixes), key("ls/p") + ";" + key("ls/q") + ";");
}

TEST_P(StoreConformance, MultipartCommitJoinsPartsInOrder) {
    std::string k = key("mp/commit");
    uint64_t part = std::max<uint64_t>(GetParam().min_part_size, 3);
    std::vector<std::string> parts = {std::string(part, 'a'), std::string(part, 'b'), "tail"};
    auto upload = store->put_multipart(k);
    ASSERT_TRUE(upload.ok()) << upload.error().message;
    // Parts arrive out of order and concurrently; the index fixes their place.
    std::vector<std::thread> threads;
    for (int i = static_cast<int>(parts.size()) - 1; i >= 0; --i) {
        threads.emplace_back([&, i] {
            auto r = (*upload)->put_part(i, parts[i]);
            EXPECT_TRUE(r.ok()) << r.error().message;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->head(k).error().kind, Kind::NotFound);  // nothing visible before complete
    auto done = (*upload)->complete();
    ASSERT_TRUE(done.ok()) << done.error().message;
    auto got = store->get(k);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_TRUE(got->bytes == parts[0] + parts[1] + parts[2]);
    EXPECT_EQ(store->head(k)->size, 2 * part + 4);
}

TEST_P(StoreConformance, MultipartAbortLeavesNothing) {
    std::string k = key("mp/abort");
    auto upload = store->put_multipart(k);
    ASSERT_TRUE(upload.ok()) << upload.error().message;
    ASSERT_TRUE((*upload)->put_part(0, std::string(GetParam().min_part_size, 'z')).ok());
    ASSERT_TRUE((*upload)->abort().ok());
    EXPECT_EQ(store->head(k).error().kind, Kind::NotFound);
    EXPECT_EQ(keys_of(*store->list(key("mp"))), "");
}

// Create-only completion: onto an absent key it lands; onto an existing one it is refused with
// the create-only put's error, the old bytes stay, and the aborted upload leaves nothing.
TEST_P(StoreConformance, MultipartCreateOnlyCompletion) {
    uint64_t part = std::max<uint64_t>(GetParam().min_part_size, 3);
    std::vector<std::string> parts = {std::string(part, 'p'), "tail"};
    auto run = [&](const std::string& k) -> StoreResult<PutResult> {
        auto upload = store->put_multipart(k);
        if (!upload.ok()) return err(upload.error());
        for (size_t i = 0; i < parts.size(); ++i) {
            auto r = (*upload)->put_part(i, parts[i]);
            if (!r.ok()) return err(r.error());
        }
        auto done = (*upload)->complete(CompleteMode::Create);
        if (!done.ok()) {
            EXPECT_TRUE((*upload)->abort().ok()) << k;
        }
        return done;
    };
    std::string fresh = key("mpc/fresh"), taken = key("mpc/taken");
    auto landed = run(fresh);
    ASSERT_TRUE(landed.ok()) << landed.error().message;
    EXPECT_TRUE(store->get(fresh)->bytes == parts[0] + parts[1]);
    EXPECT_EQ(store->head(fresh)->e_tag, landed->e_tag);

    ASSERT_TRUE(store->put(taken, "old", PutMode::overwrite()).ok());
    for (const std::string& k : {fresh, taken}) {
        std::string before = store->get(k)->bytes;
        auto refused = run(k);
        ASSERT_FALSE(refused.ok()) << k;
        EXPECT_EQ(refused.error().kind, Kind::AlreadyExists) << refused.error().message;
        std::string prefix = "Object at location " + k + " already exists: ";
        EXPECT_EQ(refused.error().message.substr(0, prefix.size()), prefix);
        if (GetParam().exact_cas_message) {
            EXPECT_EQ(refused.error().message, store->put(k, "x", PutMode::create()).error().message);
        }
        EXPECT_TRUE(store->get(k)->bytes == before) << k;
    }
    EXPECT_EQ(keys_of(*store->list(key("mpc"))), fresh + ";" + taken + ";");
    auto level = store->list_with_delimiter(key("mpc"));
    ASSERT_TRUE(level.ok()) << level.error().message;
    EXPECT_EQ(joined(level->common_prefixes), "");
}

// A file with `bytes` then `extra` bytes: anonymous (a local store may link it) or a named file
// already unlinked (it can only be copied).
fs::UniqueFd body_file(const std::string& bytes, size_t extra, bool anonymous) {
    const std::string dir = std::filesystem::temp_directory_path().string();
    int fd = -1;
    if (anonymous) {
        fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE, 0600);
    } else {
        std::string templ = dir + "/korvel-put-file-XXXXXX";
        fd = ::mkstemp(templ.data());
        if (fd >= 0) ::unlink(templ.c_str());
    }
    if (fd < 0) return fs::UniqueFd();
    const std::string all = bytes + std::string(extra, '~');
    if (fs::write_all(fd, all) != 0) return fs::UniqueFd();
    return fs::UniqueFd(fd);
}

// put_file stores exactly the first `len` bytes of the file whatever its position and length, as
// a create-only put: a taken key is refused and keeps its bytes; a file shorter than the length
// stores nothing. Small bodies, bodies past a part, linkable files and ones that are not.
TEST_P(StoreConformance, PutFileStoresTheFilesLeadingBytes) {
    struct Case {
        const char* name;
        size_t len;
        size_t extra;
        bool anonymous;
    };
    const Case cases[] = {
        {"empty", 0, 0, true},
        {"small", 5000, 0, true},
        {"longer file", 5000, 77, true},
        {"unlinked file", 70000, 3, false},
        {"past one part", 6 * 1024 * 1024 + 5, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes(c.len, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
        const std::string k = key("pf/" + std::string(c.name));
        {
            fs::UniqueFd file = body_file(bytes, c.extra, c.anonymous);
            ASSERT_TRUE(file.valid());
            auto put = store->put_file(k, file.get(), c.len, PutMode::create());
            ASSERT_TRUE(put.ok()) << put.error().message;
        }  // the caller closes its file; the object stays
        auto got = store->get(k);
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_TRUE(got->bytes == bytes);

        fs::UniqueFd again = body_file("other", 0, c.anonymous);
        auto refused = store->put_file(k, again.get(), 5, PutMode::create());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, Kind::AlreadyExists) << refused.error().message;
        EXPECT_TRUE(store->get(k)->bytes == bytes);
    }
    const std::string short_key = key("pf/short");
    fs::UniqueFd short_file = body_file("four", 0, true);
    auto short_put = store->put_file(short_key, short_file.get(), 5, PutMode::create());
    ASSERT_FALSE(short_put.ok());
    EXPECT_EQ(store->head(short_key).error().kind, Kind::NotFound);
    auto all = store->list(key("pf"));
    ASSERT_TRUE(all.ok()) << all.error().message;
    std::vector<std::string> want;
    for (const Case& c : cases) want.push_back(key("pf/" + std::string(c.name)));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys_of(*all), joined(want));
}

TEST_P(StoreConformance, RemoveCopyRename) {
    std::string a = key("cp/a"), b = key("cp/b"), c = key("cp/c");
    ASSERT_TRUE(store->put(a, "alpha", PutMode::overwrite()).ok());
    ASSERT_TRUE(store->put(b, "beta", PutMode::overwrite()).ok());
    auto onto = store->copy(a, b, CopyMode::Create);
    ASSERT_FALSE(onto.ok());
    EXPECT_EQ(onto.error().kind, Kind::AlreadyExists);
    EXPECT_EQ(store->get(b)->bytes, "beta");
    ASSERT_TRUE(store->copy(a, b, CopyMode::Overwrite).ok());
    EXPECT_EQ(store->get(b)->bytes, "alpha");
    ASSERT_TRUE(store->rename(b, c, CopyMode::Create).ok());
    EXPECT_EQ(store->head(b).error().kind, Kind::NotFound);
    EXPECT_EQ(store->get(c)->bytes, "alpha");
    ASSERT_TRUE(store->remove(c).ok());
    EXPECT_EQ(store->remove(c).error().kind, Kind::NotFound);
    EXPECT_EQ(keys_of(*store->list(key("cp"))), a + ";");
}


// A fixed-seed run of mixed operations, checked step by step against a plain map.
TEST_P(StoreConformance, RandomOperationsMatchAModel) {
    const std::vector<std::string> keys = {"m/a", "m/b", "m/c/d", "m/c/e", "m/f/g/h", "m/fz"};
    struct Entry {
        std::string bytes;
        std::optional<std::string> e_tag;
        std::set<std::string> old_tags;
    };
    std::map<std::string, Entry> model;
    std::mt19937 rng(20261214);
    auto pick = [&] { return keys[rng() % keys.size()]; };
    auto refresh_tag = [&](const std::string& k) {
        auto& e = model[k];
        if (e.e_tag) e.old_tags.insert(*e.e_tag);
        auto head = store->head(key(k));
        ASSERT_TRUE(head.ok()) << k << ": " << head.error().message;
        e.e_tag = head->e_tag;
    };
    for (int step = 0; step < 120; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        std::string k = pick();
        // Every write has its own size, so no two versions of a key can share an e-tag.
        std::string payload(static_cast<size_t>(step) + 1, static_cast<char>('a' + step % 26));
        bool present = model.count(k) > 0;
        switch (rng() % 7) {
            case 0: {
                ASSERT_TRUE(store->put(key(k), payload, PutMode::overwrite()).ok());
                model[k].bytes = payload;
                refresh_tag(k);
                break;
            }
            case 1: {
                auto r = store->put(key(k), payload, PutMode::create());
                ASSERT_EQ(r.ok(), !present);
                if (!present) {
                    model[k].bytes = payload;
                    refresh_tag(k);
                } else {
                    EXPECT_EQ(r.error().kind, Kind::AlreadyExists);
                }
                break;
            }
            case 2: {
                if (!present) break;
                auto r = store->put(key(k), payload, PutMode::update(model[k].e_tag, std::nullopt));
                ASSERT_TRUE(r.ok()) << r.error().message;
                model[k].bytes = payload;
                refresh_tag(k);
                break;
            }
            case 3: {
                if (!present || model[k].old_tags.empty()) break;
                auto stale = *model[k].old_tags.begin();
                auto r = store->put(key(k), payload, PutMode::update(stale, std::nullopt));
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error().kind, Kind::Precondition);
                break;
            }
            case 4: {
                auto r = store->remove(key(k));
                ASSERT_EQ(r.ok(), present);
                model.erase(k);
                break;
            }
            case 5: {
                std::string to = pick();
                if (to == k) break;
                bool create = rng() % 2;
                auto r = store->copy(key(k), key(to), create ? CopyMode::Create : CopyMode::Overwrite);
                bool want = present && !(create && model.count(to));
                ASSERT_EQ(r.ok(), want) << k << " -> " << to;
                if (want) {
                    model[to].bytes = model[k].bytes;
                    refresh_tag(to);
                }
                break;
            }
            default: {
                auto got = store->get(key(k));
                ASSERT_EQ(got.ok(), present);
                if (present) {
                    EXPECT_TRUE(got->bytes == model[k].bytes);
                }
                break;
            }
        }
        std::string want_all;
        for (const auto& [mk, e] : model) want_all += key(mk) + ";";
        auto all = store->list(key("m"));
        ASSERT_TRUE(all.ok());
        ASSERT_EQ(keys_of(*all), want_all);
    }
    std::vector<ObjectMeta> metas;
    for (const auto& [mk, e] : model) metas.push_back({key(mk), e.bytes.size(), {}, {}, 0});
    for (std::string prefix : {"m", "m/c", "m/f"}) {
        auto level = store->list_with_delimiter(key(prefix));
        ASSERT_TRUE(level.ok());
        std::set<std::string> want_prefixes;
        std::string want_objects;
        for (const auto& m : metas) {
            std::string_view rest = m.location;
            std::string under = key(prefix) + "/";
            if (rest.substr(0, under.size()) != under) continue;
            rest.remove_prefix(under.size());
            size_t slash = rest.find('/');
            if (slash == std::string_view::npos) {
                want_objects += m.location + ";";
            } else {
                want_prefixes.insert(key(prefix) + "/" + std::string(rest.substr(0, slash)));
            }
        }
        EXPECT_EQ(keys_of(level->objects), want_objects) << prefix;
        EXPECT_EQ(joined(level->common_prefixes),
                  joined(std::vector<std::string>(want_prefixes.begin(), want_prefixes.end())))
            << prefix;
    }
}

}  // namespace
}  // namespace korvel::testing
