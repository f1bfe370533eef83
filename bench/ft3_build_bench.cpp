// Builds one full-text version 3 object from a corpus file, as a compaction would under one
// memory share, and reports documents per second and peak resident memory. Driven by
// bench/fulltext_build_bench.py, which writes the corpus (one document a line: author, tab,
// flag, tab, text) and runs the peers on the same file.
//
//   ft3_build_bench --corpus FILE [--share BYTES] [--digest 1]
//
// Prints one line: "ft3 docs N seconds S push_seconds P docs_per_s D peak_rss_mib R object_mib O runs U load L",
// and with --digest 1 a second one, "ft3 object_xxh3 H", so a builder change can be checked to
// leave the stored bytes as they were.
#include <cstdio>
#include <string>

#include "bench_util.h"
#include "core/xxh3_stream.h"
#include "storage/sst/text/v3/builder.h"

using namespace korvel;

int main(int argc, char** argv) {
    bench::program() = "ft3_build_bench";
    const std::string corpus = bench::text_flag(argc, argv, "--corpus");
    bench::check(!corpus.empty(), "--corpus FILE");
    const uint64_t share = bench::flag(argc, argv, "--share", 256ull << 20);

    const auto start = bench::Clock::now();
    auto builder = compaction_input::new_text_v3_builder(TextIndexDescriptor{"bench", "Doc", {"body"}}, {}, share);
    bench::check(builder.ok(), "create the builder");
    bool failed = false;
    uint64_t n = 0;
    const uint64_t docs = bench::for_each_corpus_line(corpus, [&](const bench::CorpusLine& l) {
        auto r = builder->push_text(bench::node(++n), l.text);
        if (!r.ok()) {
            std::fprintf(stderr, "push: %s\n", r.error().message().c_str());
            failed = true;
        }
        return !failed;
    });
    if (failed) return 1;
    const double push_seconds = bench::ms_since(start) / 1000.0;
    auto finished = text_v3_external::finish_blocking(std::move(*builder));
    if (!finished.ok()) {
        std::fprintf(stderr, "finish: %s\n", finished.error().message().c_str());
        return 1;
    }
    const double seconds = bench::ms_since(start) / 1000.0;
    const double object_mib = *finished ? static_cast<double>((*finished)->length) / (1 << 20) : 0.0;
    const uint64_t runs = *finished ? (*finished)->counters.runs_written : 0;
    std::printf("ft3 docs %llu seconds %.3f push_seconds %.3f docs_per_s %.0f peak_rss_mib %.1f object_mib %.1f runs %llu load %.2f\n",
                static_cast<unsigned long long>(docs), seconds, push_seconds, static_cast<double>(docs) / seconds,
                bench::peak_rss_mib(), object_mib, static_cast<unsigned long long>(runs),
                bench::load_average());
    if (bench::flag(argc, argv, "--digest", 0) && *finished) {
        Xxh3Stream digest;
        constexpr uint64_t kChunk = 1 << 20;
        uint64_t offset = 0;
        while (offset < (*finished)->length) {
            auto chunk = (*finished)->file.read_at(offset, std::min(kChunk, (*finished)->length - offset));
            bench::check(chunk.ok() && !chunk->empty(), "read the built object");
            digest.update(*chunk);
            offset += chunk->size();
        }
        std::printf("ft3 object_xxh3 %016llx\n", static_cast<unsigned long long>(digest.digest()));
    }
    return 0;
}
