// Writes the fuzz targets' seed corpora from our own encoders: a writer session on an in-memory
// store commits a few batches of every value kind, takes memtable snapshots and flushes once;
// every object it stored becomes a seed of the target that reads its format. Usage:
//   korvel_fuzz_corpus <dir>   (creates <dir>/<target>/seed-N)
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "core/record_json.h"
#include "core/write_records.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/writer_session.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

class Corpus {
public:
    explicit Corpus(std::filesystem::path root) : root_(std::move(root)) {}

    bool add(const std::string& target, std::string_view bytes) {
        std::filesystem::create_directories(root_ / target);
        std::ofstream out(root_ / target / ("seed-" + std::to_string(count_++)), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(out);
    }

private:
    std::filesystem::path root_;
    uint64_t count_ = 0;
};

NodeId node(uint64_t n) {
    NodeId id;
    for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
    return id;
}

// One value of every kind, nested ones included.
PropertyMap sample_properties(uint64_t n) {
    PropertyMap inner{{"k", Value::str("v")}, {"n", Value::null()}};
    return PropertyMap{
        {"b", Value::boolean(n % 2 == 0)},
        {"i", Value::i64(-static_cast<int64_t>(n) * 1000003)},
        {"f", Value::f64(0.1 * static_cast<double>(n))},
        {"s", Value::str("text \"quoted\" \\ \xc3\xa9 " + std::to_string(n))},
        {"y", Value::bytes(std::string("\x00\xff\x10", 3))},
        {"v", Value::vec({1.5f, -2.0f, 0.0f})},
        {"q", Value::vec_i8({-128, 0, 127}, 0.25f)},
        {"d", Value::date(19000 + static_cast<int32_t>(n))},
        {"t", Value::date_time(1700000000000000 + static_cast<int64_t>(n))},
        {"l", Value::list({Value::i64(1), Value::str("x"), Value::list({})})},
        {"m", Value::map(inner)},
    };
}

bool seed_values(Corpus& c) {
    bool ok = true;
    for (const auto& [name, value] : sample_properties(3)) {
        std::string text;
        value.serialize(text);
        ok = ok && c.add("value_json", text);
    }
    std::string map_text;
    record_json::serialize_property_map(sample_properties(4), map_text);
    ok = ok && c.add("value_json", map_text) && c.add("json_reader", map_text);
    NodeWriteRecord node_record{sample_properties(5), 2, {0, 3}};
    EdgeWriteRecord edge_record{sample_properties(6), 1};
    return ok && c.add("value_json", node_record.to_json()) &&
           c.add("value_json", edge_record.to_json());
}

bool seed_urls(Corpus& c) {
    bool ok = true;
    for (const char* u : {"s3://bucket/ns/a?region=eu-west-1&endpoint=http%3A%2F%2F127.0.0.1%3A9000",
                          "gs://user:secret@bucket:8080/path/to?x=1#frag", "az://account/container/prefix",
                          "s3://[::1]:9000/b?sig=abc&token=t", "file:///tmp/ns"}) {
        ok = ok && c.add("url", u);
    }
    return ok;
}

// Which target reads an object, by its key.
const char* target_of(const std::string& key) {
    if (key.ends_with(".wal")) return "wal_frame";
    if (key.ends_with("memtable_snapshot.bin")) return "memtable_snapshot";
    if (key.find("manifest") != std::string::npos || key.ends_with(".json")) return "manifest_json";
    return nullptr;
}

int run(const std::filesystem::path& root) {
    Corpus corpus(root);
    if (!seed_values(corpus) || !seed_urls(corpus)) return 1;

    StoreHandle store = make_memory_store();
    auto opened = WriterSession::open(NamespaceStore{store, NamespacePaths("", "seed")});
    if (!opened.ok()) {
        std::cerr << opened.error().message() << "\n";
        return 1;
    }
    WriterSession& s = **opened;
    for (uint64_t b = 0; b < 7; ++b) {
        bool staged = s.upsert_node(node(b), {"Seed", "L" + std::to_string(b % 3)}, sample_properties(b)).ok() &&
                      s.upsert_edge("LINK", node(b), node(b + 1), sample_properties(b + 100)).ok() &&
                      (b != 4 || s.tombstone_node(node(1)).ok());
        if (!staged || !s.commit_batch().ok()) return 1;
        if (b == 3) {
            auto flushed = s.flush([&s](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                                       -> StorageResult<LoadedManifest> {
                auto out = KORVEL_TRY(flush::flush_memtable(s.store(), s.identity(), cur, frozen));
                return std::move(out.committed);
            });
            if (!flushed.ok()) return 1;
        }
    }
    auto objects = store->list("");
    if (!objects.ok()) return 1;
    for (const auto& meta : *objects) {
        const char* target = target_of(meta.location);
        if (target == nullptr) continue;
        auto got = store->get(meta.location);
        if (!got.ok() || !corpus.add(target, got->bytes)) return 1;
        if (std::string_view(target) == "manifest_json" && !corpus.add("json_reader", got->bytes)) return 1;
    }
    return 0;
}

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus dir>\n";
        return 2;
    }
    // Every batch leaves a memtable snapshot behind, so the snapshot target gets seeds too.
    setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", "1", 1);
    return korvel::run(argv[1]);
}
