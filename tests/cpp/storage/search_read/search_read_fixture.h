// A snapshot over a manifest and a store the test fills, wrapped in a FaultyStore so reads can
// be failed by operation and key.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "storage/protocol/faulty_store.h"
#include "storage/read/snapshot.h"
#include "storage/sst/search_delta/finished_segment.h"
#include "storage/store/fs_util.h"
#include "storage/store/memory_store.h"

namespace korvel::search_read_test {

struct SnapshotFixture {
    StoreHandle inner = make_memory_store();
    std::shared_ptr<testing::FaultyStore> faulty = std::make_shared<testing::FaultyStore>(inner);

    Snapshot snapshot(Manifest m) const {
        auto loaded = manifest::build_sst_level_index(ManifestPointer{}, std::nullopt, std::nullopt, std::move(m));
        return Snapshot(std::move(loaded), std::make_shared<const Memtable>(),
                        NamespaceStore{faulty, NamespacePaths("root", "acme")});
    }
    // The store key of a path below the namespace.
    static std::string key(const std::string& relative) { return "root/acme/" + relative; }
    // What the test wrote, by relative path.
    std::map<std::string, std::string> written;

    void put(const std::string& relative, std::string_view bytes) {
        ASSERT_TRUE(inner->put(key(relative), bytes, PutMode{}));
        written[relative] = std::string(bytes);
    }
    // Rewrites the object with one bit of byte `at` flipped.
    void flip(const std::string& relative, size_t at) {
        std::string bytes = written.at(relative);
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        put(relative, bytes);
    }
    void remove(const std::string& relative) const { ASSERT_TRUE(inner->remove(key(relative))); }

    // Writes a built segment object, lists it in `m` as `descriptor` (its size set to the
    // object's), and appends the segment's reference to `state`.
    void add_segment(Manifest& m, SearchLsmState& state, SstDescriptor descriptor,
                     const search_delta::FinishedSearchSegment& segment) {
        std::string object;
        if (fs::pread_full(segment.file.get(), 0, segment.length, object) != 0)
            throw std::runtime_error("cannot read the built segment");
        descriptor.size_bytes = object.size();
        put(descriptor.path, object);
        m.ssts.push_back(std::move(descriptor));
        state.segments.push_back(segment.segment);
    }
};

}  // namespace korvel::search_read_test
