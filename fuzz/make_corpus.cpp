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
#include "fuzz_objects.h"
#include "storage/cache/tier/disk_engine.h"
#include "storage/flush/flush_driver.h"
#include "storage/ingest/writer_session.h"
#include "storage/search_lsm/barrier_encoder.h"
#include "storage/sst/hll/hll_sketch.h"
#include "storage/sst/search_delta/footer_codec.h"
#include "storage/store/memory_store.h"

namespace korvel {
namespace {

// Files seeds under root_, one subdirectory per target. The seeding functions share one Corpus and
// report failure as a plain bool, so run() can stop at the first seed that could not be stored.
class Corpus {
public:
    explicit Corpus(std::filesystem::path root) : root_(std::move(root)) {}

    bool add(const std::string& target, std::string_view bytes) {
        // Does nothing if the directory is already there, so each call can ask for it. A second
        // run into the same root truncates and rewrites the seeds with the same names.
        std::filesystem::create_directories(root_ / target);
        std::ofstream out(root_ / target / ("seed-" + std::to_string(count_++)), std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open also leaves the stream in a failed state, so this one test covers both the
        // open and the write.
        return static_cast<bool>(out);
    }

private:
    std::filesystem::path root_;
    // One counter for all targets, so numbers within a target's directory can have gaps: the first
    // value_json seeds take 0 to 11, and the first json_reader seed is seed-12.
    uint64_t count_ = 0;
};

// One value of every kind, nested ones included.
PropertyMap sample_properties(uint64_t n) {
    // Puts a null inside a map, a place the top-level entries do not reach.
    PropertyMap inner{{"k", Value::str("v")}, {"n", Value::null()}};
    // n varies the scalars and the text; the bytes, vectors, list and map stay fixed. For n = 3, b
    // is false, i is -3000009 and f is 0.30000000000000004, which needs all 17 digits to read back
    // exactly. The text needs JSON escapes and holds a two-byte UTF-8 character. The bytes value
    // passes its length because it starts with a NUL, which would otherwise end the string at
    // once.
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
    // Once ok turns false, the && below skips every later add, and the failure reaches the caller.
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
    // Between them these cover a percent-encoded URL inside a query value, user info with a port
    // and a fragment, a bracketed IPv6 host, and an empty authority.
    for (const char* u : {"s3://bucket/ns/a?region=eu-west-1&endpoint=http%3A%2F%2F127.0.0.1%3A9000",
                          "gs://user:secret@bucket:8080/path/to?x=1#frag", "az://account/container/prefix",
                          "s3://[::1]:9000/b?sig=abc&token=t", "file:///tmp/ns"}) {
        ok = ok && c.add("url", u);
    }
    return ok;
}

bool seed_queries(Corpus& c) {
    bool ok = true;
    // cypher_fuzz prints and re-reads only the items of RETURN and WITH, so most of the variety
    // sits there: nested signs, comprehensions, CASE, reduce, EXISTS and a parenthesised NOT under
    // a comparison.
    for (const char* q :
         {"MATCH (n:Person {name: $name})-[r:KNOWS*1..3]->(m) WHERE n.age > 30 AND NOT m:Robot "
          "RETURN n.name AS name, -n.age - m.age, count(DISTINCT m) ORDER BY name SKIP 1 LIMIT 10",
          "WITH [x IN range(1, 10) WHERE x % 2 = 0 | x ^ 2] AS xs UNWIND xs AS x RETURN x, (-x) ^ 2, - -x",
          "MATCH p = shortestPath((a)-[*]-(b)) RETURN [(a)-->(c) | c.name], EXISTS { (a)-->(b) }, "
          "CASE WHEN a.x IS NULL THEN 'none' ELSE a.x END, reduce(s = 0, v IN [1.5, 2e3] | s + v)",
          "CREATE (n:A {k: 'it\\'s', v: [1, 2.5, true, null]}) SET n.w = {a: 1} RETURN (NOT n.k STARTS WITH 'i') = true",
          "CALL db.index.vector.queryNodes('idx', 5, $v) YIELD node, score RETURN node, score"}) {
        ok = ok && c.add("cypher", q);
    }
    return ok;
}

bool seed_sidecars(Corpus& c) {
    HllSketch sketch;
    // Multiplying by an odd constant modulo 2^64 maps distinct inputs to distinct outputs, so the
    // sketch receives 4999 different hashes, none of them zero.
    for (uint64_t h = 1; h < 5000; ++h) sketch.add_hash(h * 0x9E3779B97F4A7C15ull);
    // The first byte says what follows: 1 before a sketch here, 0 before a bloom filter in
    // seed_table_objects. The second sketch is encoded with no hash added.
    return c.add("sidecar", std::string(1, '\x01') + sketch.encode()) &&
           c.add("sidecar", std::string(1, '\x01') + HllSketch(4).encode());
}

// Block files of the disk tier, written by the engine with the settings disk_tier_fuzz opens.
bool seed_disk_tier(Corpus& c, const std::filesystem::path& root) {
    // A scratch directory beside the target directories; it is removed below so that only seeds
    // stay in the corpus.
    const std::filesystem::path dir = root / "disk-tier-work";
    std::filesystem::create_directories(dir);
    tier::DiskSettings s;
    s.directory = dir.string();
    // These sizes must change together with settings() in disk_tier_fuzz, which reopens the file
    // under its own copy of them.
    s.block_bytes = 16384;
    s.capacity_bytes = 8 * 16384;
    s.write_buffer_bytes = 8192;
    {
        // The inner scope destroys the engine before its file is read and its directory removed.
        auto engine = tier::DiskEngine::open(s);
        if (!engine.ok()) return false;
        // The length 300 + i is what disk_tier_fuzz demands of key i, so key5 holds 305 bytes. All
        // twelve values come to 3666 bytes, less than the 8192-byte write buffer, hence the flush
        // before the file is read.
        for (int i = 0; i < 12; ++i) (*engine)->insert("key" + std::to_string(i), std::string(300 + i, char('a' + i)));
        (*engine)->remove("key5");
        (*engine)->flush();
    }
    std::ifstream in(dir / tier::DiskEngine::kDataFile, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    // A data file that could not be opened reads as an empty string, so the emptiness test catches
    // that too.
    return !bytes.empty() && c.add("disk_tier", bytes);
}

// A segment's wire binding, a dictionary and a filter directory, and a version table header.
bool seed_search_footers(Corpus& c) {
    using namespace search_delta;
    SearchSegmentWireBinding b;
    b.generation_id.fill(7);
    b.index_name = "docs";
    b.catalog_signature = "search-lsm-v1:" + std::string(64, '0');
    b.segment.format = SearchSegmentFormat::TextV4;
    b.segment.event_ranges = {{0, 4}};
    b.segment.complete_filter_properties = {"kind"};
    // One statistic is a signed delta and the other absolute, so a single binding carries both
    // forms.
    b.segment.stats = SearchSegmentStats::text(SearchStatValue::of_delta(-1), SearchStatValue::of_absolute(9), 0);
    b.version_table.record_count = b.version_table.live_count = b.version_table.page_count = 1;
    // One reference serves the dictionary and both filter values; no block bytes exist behind it,
    // since only the directories are encoded.
    const SearchBlockRef block{8, 3, 5, 1, 2};
    const std::vector<TextV4DictionaryBlockRef> dictionary = {{"a", "b", 2, block}};
    // The two values differ in type and in posting kind: a string with sparse postings and a
    // double with dense ones.
    const std::vector<FilterPropertyRef> filters = {
        {"kind", 2, {{FilterValue::of_str("x"), 1, FilterPostingKind::Sparse, block},
                     {FilterValue::of_f64(1.5), 1, FilterPostingKind::Dense, block}}}};
    SearchVersionTableHeader h;
    h.record_count = h.live_count = h.page_count = 1;
    h.directory_offset = 208;
    h.directory_length = 80;
    h.min_lsn = h.max_lsn = 3;
    h.semantic_xxh3 = h.directory_xxh3 = 5;
    auto binding = footer_codec::encode_within(b, 1 << 20);
    auto dict = footer_codec::encode_within(dictionary, 1 << 20);
    auto filter = footer_codec::encode_within(filters, 1 << 20);
    // The ok() tests must come first, as the results are dereferenced further along the same
    // chain. The filter directory follows the dictionary directly in one seed.
    return binding.ok() && dict.ok() && filter.ok() && c.add("search_footer", *binding) &&
           c.add("search_footer", *dict + *filter) && c.add("search_footer", h.encode());
}

// Barrier objects of a bare state and of one with segments and coverage of every kind.
bool seed_barriers(Corpus& c) {
    SearchLsmState s;
    // Encoded before any field is set, so this is the default state.
    auto bare = search_lsm::encode_barrier_object(s);
    s.index_name = "docs";
    s.kind = SearchIndexKind::Text;
    s.catalog_signature = "search-lsm-v1:00";
    s.generation_id[0] = 1;
    s.status = SearchLsmStatus::Active;
    // The event ranges below meet end to end up to this 4: base {0, 2}, delta {2, 3}, proven empty
    // {3, 4}. base_frontier is 2, where the base's range ends and the delta's begins. Keep them in
    // step when changing one.
    s.next_event_seq = 4;
    s.base_frontier = 2;
    SearchSegmentRef base;
    base.role = SearchSegmentRole::Base;
    base.format = SearchSegmentFormat::TextV4;
    base.event_ranges = {{0, 2}};
    base.complete_filter_properties = {"a", "b"};
    base.stats = SearchSegmentStats::text(SearchStatValue::of_absolute(3), SearchStatValue::of_absolute(9), 0);
    // Copied once base is complete, so the format and filter properties carry over and only role,
    // range and statistics are replaced.
    SearchSegmentRef delta = base;
    delta.role = SearchSegmentRole::Delta;
    delta.event_ranges = {{2, 3}};
    delta.stats = SearchSegmentStats::text(SearchStatValue::of_delta(-1), SearchStatValue::of_delta(-4), 0);
    s.segments = {base, delta};
    s.proven_empty_event_ranges = {{3, 4}};
    // The three coverage entries reuse the ranges of the base, the empty stretch and the delta,
    // each with a different disposition.
    s.coverage.push_back(SearchCoverage{{}, 7, {{0, 2}}, CoverageDisposition::segment()});
    s.coverage.push_back(SearchCoverage{{}, 8, {{3, 4}}, CoverageDisposition::proven_empty(1, 5)});
    s.coverage.push_back(SearchCoverage{{}, 9, {{2, 3}}, CoverageDisposition::logical_rewrite(6)});
    s.compat_barrier_sst_id = uuid::Bytes{};
    auto full = search_lsm::encode_barrier_object(s);
    return bare.ok() && full.ok() && c.add("barrier", *bare) && c.add("barrier", *full);
}

// Which target reads an object, by its key.
const char* target_of(const std::string& key) {
    if (key.ends_with(".wal")) return "wal_frame";
    if (key.ends_with("memtable_snapshot.bin")) return "memtable_snapshot";
    // This matches "manifest" anywhere in the key, so it wins over the suffix tests below it; the
    // two tests above go first.
    if (key.find("manifest") != std::string::npos || key.ends_with(".json")) return "manifest_json";
    if (key.ends_with("-nodes.parquet")) return "node_table";
    if (key.ends_with(".nloc2")) return "paged_index";
    if (key.ends_with(".epidx")) return "edge_point";
    if (key.ends_with(".csr")) return "edge_table";
    if (key.ends_with(".slb")) return "barrier";
    // run() passes such objects over. Property pages (.npp) end here because seed_table_objects
    // stores them with their table's UUID in front.
    return nullptr;
}

// The objects whose readers are told what the manifest says of them: the UUID of the table
// (property pages, label index) and the per-label counts (label index) lead the seed.
bool seed_table_objects(Corpus& c, const StoreHandle& store, const std::string& prefix, const Manifest& manifest) {
    // Paths are relative to the namespace prefix. Any failed read comes back as nullopt, which the
    // callers below treat as a failure of the whole run.
    auto get = [&](const std::string& path) -> std::optional<std::string> {
        auto got = store->get(prefix + "/" + path);
        if (!got.ok()) return std::nullopt;
        return std::move(got->bytes);
    };
    for (const SstDescriptor& d : manifest.ssts) {
        if (d.kind != SstKind::Nodes) continue;
        // The raw bytes of the UUID, not its text form, because label_index_fuzz copies them
        // straight into its binding.
        const std::string id(reinterpret_cast<const char*>(d.id.data()), d.id.size());
        // Drops the last 8 characters, so "x-nodes.parquet" becomes "x-nodes" and its pages are
        // looked up as "x-nodes.npp".
        const std::string table = d.path.substr(0, d.path.size() - std::string_view(".parquet").size());
        if (auto pages = get(table + ".npp"); !pages || !c.add("node_props", id + *pages)) return false;
        // A bloom filter and a label index are optional: a table without one is no error, but one
        // that is named and cannot be read is.
        if (d.bloom) {
            if (auto bloom = get(d.bloom->path); !bloom || !c.add("sidecar", std::string(1, '\0') + *bloom))
                return false;
        }
        if (!d.label_index) continue;
        auto index = get(d.label_index->path);
        if (!index) return false;
        std::string seed = id;
        const auto& counts = d.label_index->per_label_counts;
        // Copies integers in the machine's own byte order, which matches the memcpy in
        // fuzz::Input. With two labels, 16 + 4 + 2 * 12 = 44 bytes come before the object.
        auto put = [&seed](const void* p, size_t n) { seed.append(static_cast<const char*>(p), n); };
        const uint32_t n = static_cast<uint32_t>(counts.size());
        put(&n, 4);
        for (const auto& [label, count] : counts) {
            put(&label, 4);
            put(&count, 8);
        }
        if (!c.add("label_index", seed + *index)) return false;
    }
    return true;
}

int run(const std::filesystem::path& root) {
    Corpus corpus(root);
    if (!seed_values(corpus) || !seed_urls(corpus) || !seed_queries(corpus) || !seed_sidecars(corpus) ||
        !seed_disk_tier(corpus, root) || !seed_search_footers(corpus) || !seed_barriers(corpus)) {
        return 1;
    }

    // run() keeps this handle so that it can read back what the session stored.
    StoreHandle store = make_memory_store();
    auto opened = WriterSession::open(NamespaceStore{store, NamespacePaths("", "seed")});
    if (!opened.ok()) {
        std::cerr << opened.error().message() << "\n";
        return 1;
    }
    WriterSession& s = **opened;
    // Each batch links node b to node b + 1, which the next batch writes; the last edge points at
    // node 7, which is never written. Node 1 is tombstoned in batch 4, after the flush, so its
    // removal is not in the flushed tables.
    for (uint64_t b = 0; b < 7; ++b) {
        bool staged = s.upsert_node(fuzz::seed_node(b), {"Seed", "L" + std::to_string(b % 3)}, sample_properties(b)).ok() &&
                      s.upsert_edge("LINK", fuzz::seed_node(b), fuzz::seed_node(b + 1), sample_properties(b + 100)).ok() &&
                      (b != 4 || s.tombstone_node(fuzz::seed_node(1)).ok());
        if (!staged || !s.commit_batch().ok()) return 1;
        // Flushes after the fourth commit, so batches 0 to 3 reach tables while 4 to 6 stay
        // unflushed.
        if (b == 3) {
            // The session supplies the frozen memtable and current manifest; the callback writes
            // the tables and hands back the manifest it committed.
            auto flushed = s.flush([&s](const LoadedManifest& cur, const uuid::Bytes&, const Memtable& frozen)
                                       -> StorageResult<LoadedManifest> {
                auto out = KORVEL_TRY(flush::flush_memtable(s.store(), s.identity(), cur, frozen));
                return std::move(out.committed);
            });
            if (!flushed.ok()) return 1;
        }
    }
    if (!seed_table_objects(corpus, store, s.store().paths.join({}), s.manifest_state().manifest)) return 1;
    auto objects = store->list("");
    if (!objects.ok()) return 1;
    for (const auto& meta : *objects) {
        const char* target = target_of(meta.location);
        if (target == nullptr) continue;
        auto got = store->get(meta.location);
        if (!got.ok() || !corpus.add(target, got->bytes)) return 1;
        // A manifest is JSON as well, so it seeds both targets. The string_view makes this compare
        // text rather than pointers.
        if (std::string_view(target) == "manifest_json" && !corpus.add("json_reader", got->bytes)) return 1;
    }
    return 0;
}

}  // namespace
}  // namespace korvel

// Exits with 2 on wrong usage, 1 when a seed could not be made or stored, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus dir>\n";
        return 2;
    }
    // Every batch leaves a memtable snapshot behind, so the snapshot target gets seeds too.
    setenv("KORVEL_MEMTABLE_SNAPSHOT_EVERY", "1", 1);
    return korvel::run(argv[1]);
}
