// Test driver: runs the engine's vector kernels and graph searches on inputs the Python tests
// write, and writes the raw result bits back for them to compare with NumPy.
//   vector_kernel_driver kernels IN OUT
//   vector_kernel_driver search GRAPH QUERIES OUT K EF [PROPERTY VALUE]
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ann/space.h"
#include "core/little_endian.h"
#include "storage/sst/vector/vector_graph.h"
#include "storage/sst/vector/vector_graph_search.h"

namespace {

using namespace korvel;

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Reader {
    std::string_view in;
    size_t at = 0;
    template <class T>
    T get() {
        if (at + sizeof(T) > in.size()) {
            std::cerr << "input truncated\n";
            std::exit(2);
        }
        T v = le::load<T>(in.data() + at);
        at += sizeof(T);
        return v;
    }
    float f32() { return std::bit_cast<float>(get<uint32_t>()); }
    std::vector<float> floats(uint32_t n) {
        std::vector<float> out(n);
        for (auto& x : out) x = f32();
        return out;
    }
};

[[noreturn]] void fail(const StorageError& e) {
    std::cerr << e.message() << "\n";
    std::exit(1);
}

template <class R>
auto value(R r) {
    if (!r) fail(r.error());
    return std::move(r).value();
}

// Each record: kind u8 (0 cosine, 1 euclidean, 2 int8 cosine, 3..5 exact cosine, dot,
// euclidean), the query (u32 n, f32s), the row (u32 n, f32s; int8: i8s then an f32 scale).
// Out: three u64 per record: the one-row kernel, and the batch form on 17 copies of the row
// (first and last copy: they take different lane groups).
int run_kernels(const char* in_path, const char* out_path) {
    const std::string data = read_file(in_path);
    Reader r{data};
    const uint32_t count = r.get<uint32_t>();
    std::string out;
    constexpr size_t kCopies = 17;
    std::vector<uint32_t> ordinals(kCopies);
    for (size_t i = 0; i < kCopies; ++i) ordinals[i] = static_cast<uint32_t>(i);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t kind = r.get<uint8_t>();
        const std::vector<float> q = r.floats(r.get<uint32_t>());
        const uint32_t vlen = r.get<uint32_t>();
        uint64_t single = 0, first = 0, last = 0;
        if (kind == 2) {
            std::vector<int8_t> codes(vlen);
            for (auto& c : codes) c = static_cast<int8_t>(r.get<uint8_t>());
            const float scale = r.f32();
            ann::GraphSpace s;
            s.kind = ann::GraphSpace::Kind::Int8;
            s.int8.width = vlen;
            for (size_t c = 0; c < kCopies; ++c) {
                s.int8.codes.insert(s.int8.codes.end(), codes.begin(), codes.end());
                s.int8.scales.push_back(scale);
            }
            s.row_norms = ann::space::int8_row_norms(s.int8);
            single = std::bit_cast<uint32_t>(value(ann::space::int8_cosine_distance(s.int8, q, 0)));
            std::vector<float> d(kCopies);
            if (auto ok = ann::space::BoundQuery(s, q).distances(ordinals.data(), kCopies, d.data()); !ok) fail(ok.error());
            first = std::bit_cast<uint32_t>(d[0]);
            last = std::bit_cast<uint32_t>(d[kCopies - 1]);
        } else {
            const std::vector<float> v = r.floats(vlen);
            ann::F32Rows rows;
            rows.width = vlen;
            rows.count = kCopies;
            for (size_t c = 0; c < kCopies; ++c) rows.values.insert(rows.values.end(), v.begin(), v.end());
            if (kind <= 1) {
                ann::GraphSpace s;
                s.kind = kind == 0 ? ann::GraphSpace::Kind::Cosine : ann::GraphSpace::Kind::Euclidean;
                s.f32 = rows;
                if (kind == 0) s.row_norms = ann::space::f32_row_norms(s.f32);
                single = std::bit_cast<uint32_t>(value(kind == 0 ? ann::space::cosine_distance(rows, q, 0)
                                                                 : ann::space::euclidean_distance(rows, q, 0)));
                std::vector<float> d(kCopies);
                if (auto ok = ann::space::BoundQuery(s, q).distances(ordinals.data(), kCopies, d.data()); !ok) fail(ok.error());
                first = std::bit_cast<uint32_t>(d[0]);
                last = std::bit_cast<uint32_t>(d[kCopies - 1]);
            } else {
                const auto metric = static_cast<ann::Metric>(kind - 3);
                single = std::bit_cast<uint64_t>(ann::space::exact_score(metric, v, q));
                std::vector<double> d(kCopies);
                ann::space::exact_scores(metric, rows.values.data(), vlen, kCopies, q, d.data());
                first = std::bit_cast<uint64_t>(d[0]);
                last = std::bit_cast<uint64_t>(d[kCopies - 1]);
            }
        }
        le::append_u64(out, single);
        le::append_u64(out, first);
        le::append_u64(out, last);
    }
    std::ofstream(out_path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return 0;
}

void write_hits(std::string& out, const std::vector<ann::ScoredVectorHit>& hits) {
    le::append_u32(out, static_cast<uint32_t>(hits.size()));
    for (const auto& h : hits) {
        out.append(h.id.as_bytes());
        le::append_u32(out, std::bit_cast<uint32_t>(h.score));
    }
}

// Queries: u32 count, u32 dim, f32s. Out per query: the top k, the whole list of L =
// max(k, ef) hits, and with a filter the filtered top k (u32 answered flag, u64 allowed count,
// hits). Hits: u32 count, then 16-byte id and f32 score each.
int run_search(int argc, char** argv) {
    const std::string object = read_file(argv[2]);
    const auto graph = value(sst::vector::decode_vector_graph(object));
    const std::string qdata = read_file(argv[3]);
    Reader r{qdata};
    const uint32_t count = r.get<uint32_t>(), dim = r.get<uint32_t>();
    const size_t k = std::stoul(argv[5]), ef = std::stoul(argv[6]);
    std::vector<NativeFilterTerm> filters;
    if (argc > 8) filters.push_back({argv[7], {Value::str(argv[8])}});
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<float> q = r.floats(dim);
        write_hits(out, value(sst::vector::search_graph_unrestricted(graph, q, k, ef)));
        const size_t list = std::max(k, ef);
        write_hits(out, value(sst::vector::search_graph_unrestricted(graph, q, list, list)));
        if (!filters.empty()) {
            auto f = value(sst::vector::search_graph_with_native_filters(graph, q, k, ef, filters));
            le::append_u32(out, f ? 1 : 0);
            le::append_u64(out, f ? f->allowed : 0);
            write_hits(out, f ? f->hits : std::vector<ann::ScoredVectorHit>{});
        }
    }
    std::ofstream(argv[4], std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "kernels") == 0) return run_kernels(argv[2], argv[3]);
    if ((argc == 7 || argc == 9) && std::strcmp(argv[1], "search") == 0) return run_search(argc, argv);
    std::cerr << "usage: vector_kernel_driver kernels IN OUT | search GRAPH QUERIES OUT K EF [PROPERTY VALUE]\n";
    return 2;
}
