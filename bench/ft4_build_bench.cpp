// Builds one full-text version 4 base segment from a corpus file and reports documents per
// second and peak resident memory. Driven by bench/fulltext_build_bench.py, which writes the
// corpus (one document a line: author, tab, flag, tab, text) and runs the peers on the same file.
//
//   ft4_build_bench --corpus FILE [--budget BYTES] [--spool DIR] [--digest 1]
//
// Prints one line: "ft4 docs N seconds S push_seconds P docs_per_s D peak_rss_mib R object_mib O load L",
// and with --digest 1 a second one, "ft4 object_xxh3 H", so a builder change can be checked to
// leave the stored bytes as they were.
#include <cstdio>
#include <unistd.h>
#include <string>

#include "bench_util.h"
#include "core/xxh3_stream.h"
#include "storage/spool/index_build_settings.h"
#include "storage/sst/text/v4/builder.h"

using namespace korvel;
using namespace korvel::text_v4;

int main(int argc, char** argv) {
    bench::program() = "ft4_build_bench";
    const std::string corpus = bench::text_flag(argc, argv, "--corpus");
    bench::check(!corpus.empty(), "--corpus FILE");
    TextV4ExternalSettings config;
    config.memory_budget = bench::flag(argc, argv, "--budget", 64ull << 20);
    if (std::string dir = bench::text_flag(argc, argv, "--spool"); !dir.empty()) config.spool_dir = dir;
    config.cardinality_limits[0] = 4096;
    config.cardinality_limits[1] = 256;
    config.cardinality_limits[2] = 128;
    config.extra = 3;

    SearchLsmState state;
    state.index_name = "bench";
    state.kind = SearchIndexKind::Text;
    state.generation_id[0] = 1;
    TextV4BuildContext context;
    context.event_ranges = {{0, 1}};
    context.complete_filter_properties = {"author", "flag"};
    context.segment_id[15] = 1;

    const auto start = bench::Clock::now();
    auto builder = TextV4ExternalBuilder::create(state, context, config, false, {});
    bench::check(builder.ok(), "create the builder");
    bool failed = false;
    uint64_t n = 0;
    const uint64_t docs = bench::for_each_corpus_line(corpus, [&](const bench::CorpusLine& l) {
        TextV4Payload p;
        p.filters.entries.emplace("author", search_delta::FilterValue::of_str(std::string(l.author)));
        p.filters.entries.emplace("flag", search_delta::FilterValue::of_bool(l.flag == "1"));
        p.text = std::string(l.text);
        ++n;
        auto r = builder->push_mutation({bench::node(n), n, std::nullopt, std::move(p)});
        if (!r.ok()) {
            std::fprintf(stderr, "push: %s\n", r.error().message().c_str());
            failed = true;
        }
        return !failed;
    });
    if (failed) return 1;
    const double push_seconds = bench::ms_since(start) / 1000.0;
    auto finished = std::move(*builder).finish();
    if (!finished.ok()) {
        std::fprintf(stderr, "finish: %s\n", finished.error().message().c_str());
        return 1;
    }
    const double seconds = bench::ms_since(start) / 1000.0;
    const double object_mib = *finished ? static_cast<double>((*finished)->segment.length) / (1 << 20) : 0.0;
    std::printf("ft4 docs %llu seconds %.3f push_seconds %.3f docs_per_s %.0f peak_rss_mib %.1f object_mib %.1f load %.2f\n",
                static_cast<unsigned long long>(docs), seconds, push_seconds, static_cast<double>(docs) / seconds,
                bench::peak_rss_mib(), object_mib, bench::load_average());
    if (bench::flag(argc, argv, "--digest", 0) && *finished) {
        Xxh3Stream digest;
        std::string chunk(1 << 20, '\0');
        uint64_t offset = 0;
        for (;;) {
            const ssize_t got = ::pread((*finished)->segment.file.get(), chunk.data(), chunk.size(), static_cast<off_t>(offset));
            bench::check(got >= 0, "read the built object");
            if (got == 0) break;
            digest.update(std::string_view(chunk.data(), static_cast<size_t>(got)));
            offset += static_cast<uint64_t>(got);
        }
        bench::check(offset == (*finished)->segment.length, "the built object's length");
        std::printf("ft4 object_xxh3 %016llx\n", static_cast<unsigned long long>(digest.digest()));
    }
    return 0;
}
