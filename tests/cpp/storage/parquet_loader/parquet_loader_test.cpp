// The loader's failure paths that Python cannot reach: a commit that fails part-way through a
// load, and the roll-back of a load over writes the caller staged before it.
#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <parquet/arrow/writer.h>

#include <cmath>
#include <filesystem>

#include "storage/flush/check_counter.h"
#include "storage/ingest/session_fixture.h"
#include "storage/parquet_loader/parquet_loader.h"

namespace korvel {
namespace {

using testing::memtable_of;
using testing::node_n;
using testing::SessionTest;
using testing::StoreOp;

using ParquetLoaderTest = SessionTest;

// A node file of `rows` rows (ids node_n(0..rows-1)) with a vector column "v" of two floats,
// whose element 1 in row `nan_row` (if any) is NaN.
std::string node_file(int64_t rows, std::optional<int64_t> nan_row = std::nullopt) {
    arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(16));
    auto values = std::make_shared<arrow::FloatBuilder>();
    arrow::FixedSizeListBuilder vectors(arrow::default_memory_pool(), values, 2);
    for (int64_t r = 0; r < rows; ++r) {
        EXPECT_TRUE(ids.Append(node_n(static_cast<uint64_t>(r)).bytes.data()).ok());
        EXPECT_TRUE(vectors.Append().ok());
        EXPECT_TRUE(values->Append(1.0f).ok());
        EXPECT_TRUE(values->Append(nan_row == r ? std::nanf("") : 2.0f).ok());
    }
    auto table = arrow::Table::Make(
        arrow::schema({arrow::field("node_id", arrow::fixed_size_binary(16)),
                       arrow::field("v", arrow::fixed_size_list(arrow::float32(), 2))}),
        {ids.Finish().ValueOrDie(), vectors.Finish().ValueOrDie()});
    const std::string path = testing::fresh_dir() + ".parquet";
    auto out = arrow::io::FileOutputStream::Open(path).ValueOrDie();
    // The Arrow schema is stored, as pyarrow does: without it the vector column reads back as
    // a variable-size list.
    auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
    EXPECT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, rows,
                                           parquet::default_writer_properties(), arrow_props)
                    .ok());
    EXPECT_TRUE(out->Close().ok());
    testing::made_dirs().push_back(path);
    return path;
}

// The second commit of a load loses its pointer's answer: the load fails with the commit's own
// error and leaves that batch staged for the retry that publishes it once; the first stays.
TEST_P(ParquetLoaderTest, AFailedCommitIsLeftAsTheCommitLeavesIt) {
    auto s = open_session();
    ASSERT_TRUE(s);
    const std::string path = node_file(2500);
    faulty->fail(StoreOp::Put,
                 ns.paths.manifest_pointer_path(s->manifest_state().pointer.version + 2));
    auto r = parquet_loader::load_nodes(*s, "P", path, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<storage_error::CommitOutcomeUnknown>()) << r.error().message();
    EXPECT_EQ(memtable_of(*s)->size(), 1000u);
    EXPECT_EQ(s->staged().size(), 1000u);
    faulty->rule = nullptr;
    commit(*s);
    EXPECT_EQ(memtable_of(*s)->size(), 2000u);
    EXPECT_EQ(s->staged().size(), 0u);
}

// A value the store refuses, found while staging: the load takes back every row it staged and
// the caller's own staged writes (and their unique claims) are exactly as before; LSNs move on.
TEST_P(ParquetLoaderTest, ARefusedValueTakesBackTheLoadAndKeepsTheCallersWrites) {
    for (uint64_t commit_every : {uint64_t{0}, uint64_t{1000}}) {
        SCOPED_TRACE(commit_every);
        SetUp();
        auto s = open_session();
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->reserve_unique_keys("P", {{"n", Value::i64(7)}}, std::nullopt).ok());
        put(*s, 90'000, {"P"});  // n = 90000
        const auto records = s->staged().encode_records();
        const uint64_t lsn = s->versions().next_lsn();
        auto r = parquet_loader::load_nodes(*s, "P", node_file(2500, 1500), commit_every);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message().find("invariant violation"), std::string::npos)
            << r.error().message();
        if (commit_every == 0) {
            ASSERT_EQ(s->staged().encode_records().size(), records.size());
            EXPECT_EQ(s->staged().encode_records()[0].payload, records[0].payload);
            EXPECT_EQ(memtable_of(*s)->size(), 0u);
        } else {
            // The first batch of 1000 committed with the caller's write; the second is gone.
            EXPECT_EQ(s->staged().size(), 0u);
            EXPECT_EQ(memtable_of(*s)->size(), 1001u);
        }
        EXPECT_GT(s->versions().next_lsn(), lsn + 1000);
        const UniqueConstraintKey c{"P", {"n"}};
        auto probe = s->constraints().probe(c, UniqueKey{{UniqueKeyPart::integer(90'000)}},
                                            std::nullopt);
        ASSERT_TRUE(probe.ok());
        EXPECT_EQ(probe->kind, UniqueProbe::Kind::Taken);
        TearDown();
    }
}

// A load cancelled at any of its checks takes back every row it staged since its last commit and
// keeps what it committed and what the caller staged before it; the session stays usable, and a
// load that runs to its end leaves every row for a reopen. With commits inside the load, its
// commits' checks are among the cut points.
TEST_P(ParquetLoaderTest, ACancelAtEveryCheckKeepsOnlyWholeCommits) {
    constexpr int64_t kRows = 7000;
    for (uint64_t commit_every : {uint64_t{0}, uint64_t{3000}}) {
        SCOPED_TRACE("commit every " + std::to_string(commit_every));
        SetUp();
        const std::string path = node_file(kRows);
        auto s = open_session();
        ASSERT_TRUE(s);
        put(*s, 90'000, {"P"});
        const std::string callers = std::string(s->staged().encode_records().at(0).payload);
        const testing::CountedChecksOnly counted;
        uint64_t cancelled = 0;
        for (uint64_t at = 1;; ++at) {
            SCOPED_TRACE("cancelled at check " + std::to_string(at));
            StorageResult<uint64_t> r = uint64_t{0};
            {
                CancelToken token;
                testing::CheckCounter counter(token, at);
                const query_deadline::CancelScope scope(token);
                r = parquet_loader::load_nodes(*s, "P", path, commit_every);
            }
            if (r.ok()) break;
            ASSERT_TRUE(r.error().is<storage_error::Cancelled>()) << r.error().message();
            ++cancelled;
            ASSERT_FALSE(s->committer().poisoned());
            // Staged: the caller's write alone, until a commit of the load took it with it.
            const auto staged = s->staged().encode_records();
            ASSERT_LE(staged.size(), 1u);
            if (staged.size() == 1) {
                ASSERT_EQ(std::string(staged[0].payload), callers);
            }
            const uint64_t committed_rows = memtable_of(*s)->size() - (staged.empty() ? 1 : 0);
            if (commit_every == 0) {
                ASSERT_EQ(committed_rows, 0u);
            } else {
                ASSERT_EQ(committed_rows % commit_every, 0u) << committed_rows;
            }
            ASSERT_LT(at, 1000u) << "the load never ends";
        }
        EXPECT_GT(cancelled, commit_every == 0 ? 2u : 6u);
        commit(*s);
        s.reset();
        auto again = open_session();
        for (uint64_t n : {uint64_t{0}, uint64_t{2999}, uint64_t{3000}, uint64_t{6999}, uint64_t{90'000}}) {
            auto got = again->snapshot().lookup_node_by_id(node_n(n));
            ASSERT_TRUE(got.ok() && got->has_value()) << n;
        }
        EXPECT_EQ(memtable_of(*again)->size(), static_cast<uint64_t>(kRows) + 1);
        TearDown();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, ParquetLoaderTest, ::testing::Values(testing::backends()[0]),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace korvel
