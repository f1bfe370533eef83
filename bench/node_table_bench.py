"""Node-table write and full read against pyarrow in one run.

Runs build/cpp/node_table_bench (ours: NodeSstWriter from node rows, and the full read), then
reads the table it wrote with pyarrow (checking the exact schema), and times
pyarrow.parquet.write_table / read_table of that same Arrow table with the same writer settings.
Prints medians and ratios (ours / pyarrow).

Usage: python bench/node_table_bench.py [binary] [rows] [reps]
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time

import pyarrow as pa
import pyarrow.parquet as pq


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/cpp/node_table_bench"
    rows = sys.argv[2] if len(sys.argv) > 2 else "1000000"
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory() as d:
        measure(binary, rows, reps, d + "/ours.parquet")


def measure(binary, rows, reps, out):
    run = subprocess.run([binary, rows, str(reps), out], check=True, capture_output=True, text=True)
    print(run.stdout.strip())
    ours = json.loads(run.stdout.strip().splitlines()[-1])

    meta = pq.read_metadata(out)
    assert list(meta.metadata.keys()) == [b"ARROW:schema"], meta.metadata.keys()
    table = pq.read_table(out)
    expected = pa.schema([
        pa.field("node_id", pa.binary(16), nullable=False),
        pa.field("tombstone", pa.bool_(), nullable=False),
        pa.field("lsn", pa.uint64(), nullable=False),
        pa.field("__labels", pa.list_(pa.field("item", pa.uint32())), nullable=False),
        pa.field("prop_age", pa.int64()),
        pa.field("prop_score", pa.float64()),
        pa.field("prop_name", pa.string()),
        pa.field("prop_active", pa.bool_()),
        pa.field("prop_born", pa.date32()),
        pa.field("__overflow_json", pa.string()),
        pa.field("__schema_version", pa.uint64(), nullable=False),
    ])
    assert table.schema.remove_metadata().equals(expected, check_metadata=True), table.schema
    assert all(f.metadata is None for f in table.schema), table.schema
    assert meta.schema.to_arrow_schema().remove_metadata().equals(expected)
    for rg in range(meta.num_row_groups):
        for c in range(meta.num_columns):
            st = meta.row_group(rg).column(c).statistics
            assert st is not None and st.has_null_count, (rg, c)
            all_null = st.null_count == meta.row_group(rg).num_rows
            assert all_null or st.has_min_max, (rg, c)
    print("pyarrow reads the exact schema, only ARROW:schema metadata, statistics on every chunk")

    write_s, read_s = [], []
    with tempfile.TemporaryDirectory() as d:
        path = d + "/peer.parquet"
        for _ in range(reps):
            t = time.perf_counter()
            pq.write_table(table, path, compression="zstd", compression_level=6, row_group_size=131072,
                           data_page_version="2.0", use_dictionary=True, write_statistics=True)
            write_s.append(time.perf_counter() - t)
            t = time.perf_counter()
            pq.read_table(path)
            read_s.append(time.perf_counter() - t)
    pw, pr = statistics.median(write_s), statistics.median(read_s)
    print(f"pyarrow write {pw:.3f} s, read {pr:.3f} s")
    print(f"ratio write {ours['write_s'] / pw:.2f} (goal <= 1.5), read {ours['read_s'] / pr:.2f} (goal <= 1.2)")


if __name__ == "__main__":
    main()
