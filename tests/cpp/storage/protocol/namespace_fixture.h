// A namespace "acme" over each store back end (memory and local directory), reached through a
// FaultyStore so that tests can inject failures and rival writers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "storage/protocol/faulty_store.h"
#include "storage/namespace_store.h"
#include "storage/protocol/writer_claim.h"
#include "storage/store/local_store.h"
#include "storage/store/memory_store.h"

namespace korvel::testing {

struct Backend {
    std::string name;
    std::function<StoreHandle()> make;
};

inline std::string PrintToString(const Backend& b) { return b.name; }

// Directories made for file stores; removed when the test ends, or at the latest when the test
// process that made them exits (not a forked child, whose parent may still use them).
inline std::vector<std::string>& made_dirs() {
    static struct Dirs {
        pid_t owner = ::getpid();
        std::vector<std::string> list;
        ~Dirs() {
            if (::getpid() != owner) return;
            std::error_code ignored;
            for (const auto& dir : list) std::filesystem::remove_all(dir, ignored);
        }
    } dirs;
    return dirs.list;
}

inline std::string fresh_dir() {
    static std::atomic<uint64_t> counter{0};
    const char* base = std::getenv("KORVEL_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    auto dir = root / ("ns-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir);
    made_dirs().push_back(dir.string());
    return dir.string();
}

inline std::vector<Backend> backends() {
    return {
        Backend{"memory", [] { return make_memory_store(); }},
        Backend{"file",
                [] {
                    auto opened = LocalFileObjectStore::open(fresh_dir());
                    EXPECT_TRUE(opened.ok());
                    return StoreHandle(opened.value());
                }},
    };
}

class NamespaceTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        inner = GetParam().make();
        faulty = std::make_shared<FaultyStore>(inner);
        ns = NamespaceStore{faulty, NamespacePaths("", "acme")};
        // A second handle on the same objects, without faults: another process's view.
        plain = NamespaceStore{inner, NamespacePaths("", "acme")};
    }

    // The next version of `base`, same epoch, from a fresh writer.
    static Manifest successor(const LoadedManifest& base) {
        Manifest next = base.manifest;
        next.version = base.manifest.version + 1;
        next.writer_id = uuid::new_v7();
        next.created_at = Timestamp::now();
        return next;
    }

    // Bootstraps, then commits plain successors up to version `v`, the last one at epoch `e`.
    LoadedManifest advance_to(uint64_t v, uint64_t e = 0) {
        auto base = manifest::bootstrap(plain, uuid::new_v7());
        EXPECT_TRUE(base.ok()) << base.error().message();
        LoadedManifest cur = base.value();
        while (cur.manifest.version < v) {
            Manifest next = successor(cur);
            if (next.version == v) next.epoch = e;
            auto r = manifest::commit(plain, WriterIdentity{uuid::new_v7(), e}, cur, next);
            EXPECT_TRUE(r.ok()) << r.error().message();
            cur = r.value();
        }
        return cur;
    }

    void TearDown() override {
        for (const auto& dir : made_dirs()) std::filesystem::remove_all(dir);
        made_dirs().clear();
    }

    std::string read(const std::string& key) {
        auto got = inner->get(key);
        EXPECT_TRUE(got.ok()) << key;
        return got.ok() ? got->bytes : std::string();
    }
    bool exists(const std::string& key) { return inner->head(key).ok(); }
    void write(const std::string& key, std::string_view bytes) {
        ASSERT_TRUE(inner->put(key, bytes, PutMode::overwrite()).ok()) << key;
    }
    std::vector<std::string> keys(const std::string& prefix = "acme") {
        std::vector<std::string> out;
        auto listed = inner->list(prefix);
        EXPECT_TRUE(listed.ok());
        if (listed.ok()) {
            for (const auto& m : *listed) out.push_back(m.location);
        }
        return out;
    }

    StoreHandle inner;
    std::shared_ptr<FaultyStore> faulty;
    NamespaceStore ns{nullptr, NamespacePaths("", "acme")};
    NamespaceStore plain{nullptr, NamespacePaths("", "acme")};
};

}  // namespace korvel::testing
