// Proves Arrow and Parquet from the pyarrow wheel link and load at run time.
#include <arrow/api.h>
#include <arrow/io/api.h>
#include <gtest/gtest.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>

#include <filesystem>

// A three-row table goes through a file in the temporary directory and must come back equal, so
// code of both the writer and the reader runs. ValueOrDie ends the whole process on an error,
// whereas a failed ASSERT ends only this test.
TEST(ParquetLink, WritesAndReadsOneFile) {
    arrow::Int64Builder b;
    ASSERT_TRUE(b.AppendValues({1, 2, 3}).ok());
    auto arr = b.Finish().ValueOrDie();
    auto table = arrow::Table::Make(arrow::schema({arrow::field("x", arrow::int64())}), {arr});

    auto path = std::filesystem::temp_directory_path() / "korvel_parquet_link_test.parquet";
    {
        auto out = arrow::io::FileOutputStream::Open(path.string()).ValueOrDie();
        ASSERT_TRUE(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), out, 1024).ok());
        // Close must come before reading: it completes the file and reports late write errors.
        ASSERT_TRUE(out->Close().ok());
    }
    auto in = arrow::io::ReadableFile::Open(path.string()).ValueOrDie();
    auto reader = parquet::arrow::OpenFile(in, arrow::default_memory_pool()).ValueOrDie();
    auto back = reader->ReadTable().ValueOrDie();
    EXPECT_TRUE(back->Equals(*table));
    std::filesystem::remove(path);
}
