"""Client.load_parquet_nodes and Client.load_parquet_edges over files written by pyarrow."""
import datetime
import decimal
import inspect
import math
import os
import pathlib
import struct
import threading
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel

def refused(path):
    """The start of every refusal of a file's content: it names the file."""
    return f"korvel storage error: precondition failed: parquet file '{path}': "


def unsupported(column, type_name):
    return (f"column '{column}' has type {type_name}, expected one of bool, int8, int16, int32, "
            "int64, uint8, uint16, uint32, float, double, date32[day], timestamp[us], string, "
            "large_string, binary, large_binary or fixed_size_list<float>")


def uid(n):
    return uuid.UUID(int=(0x0190A8F0_0000_7000_8000 << 48) | n)


def id_array(ns, nulls=()):
    return pa.array([None if n in nulls else uid(n).bytes for n in ns], pa.binary(16))


def write(path, columns, **kwargs):
    pq.write_table(pa.table(columns), path, **kwargs)
    return str(path)


def node_file(path, rows, nulls=(), row_group_size=None, **columns):
    return write(path, {"node_id": id_array(range(rows), nulls), **columns},
                 row_group_size=row_group_size)


def edge_file(path, rows, **columns):
    return write(path, {"src": id_array(range(rows)), "dst": id_array(range(1, rows + 1)),
                        **columns})


def version(ns):
    """The namespace's manifest version: the newest pointer object."""
    return max(int(p.name[1:-5], 16) for p in (ns / "manifest" / "pointer").glob("p*.json"))


@pytest.fixture
def store(tmp_path):
    """(namespace directory, URI, client)."""
    uri = f"file://{tmp_path}?ns=acme"
    return tmp_path / "acme", uri, korvel.Client(uri)


def count(client, label="P"):
    return len(client.scan_label(label))


def test_scenario_three_rows_and_the_texts_of_its_failures(tmp_path, store):
    _, uri, c = store
    f = node_file(tmp_path / "p.parquet", 3, age=pa.array([30, 41, 52], pa.int64()))
    assert c.load_parquet_nodes("P", f) == 3
    assert c.scan_label("P") == []
    c.commit()
    assert sorted(n["properties"]["age"] for n in c.scan_label("P")) == [30, 41, 52]
    assert c.lookup_node("P", str(uid(1)))["labels"] == ["P"]

    with pytest.raises(TypeError, match="commit_every"):
        c.load_parquet_nodes("P", f, commit_every=None)
    with pytest.raises(RuntimeError) as e:
        c.load_parquet_nodes("P", "/no/file.parquet")
    assert str(e.value).startswith(refused("/no/file.parquet") + "open: ")
    lsn = node_file(tmp_path / "lsn.parquet", 3, lsn=pa.array([1, 2, 3], pa.int64()))
    with pytest.raises(RuntimeError) as e:
        c.load_parquet_nodes("P", lsn)
    assert str(e.value) == refused(lsn) + "column 'lsn' collides with an engine-managed column: rename it"


# (Arrow array of two cells, the second null; the value the first becomes)
CONVERSIONS = [
    (pa.array([True, None]), True),
    (pa.array([-5, None], pa.int8()), -5),
    (pa.array([-300, None], pa.int16()), -300),
    (pa.array([-70000, None], pa.int32()), -70000),
    (pa.array([-2**62, None], pa.int64()), -2**62),
    (pa.array([255, None], pa.uint8()), 255),
    (pa.array([65535, None], pa.uint16()), 65535),
    (pa.array([2**32 - 1, None], pa.uint32()), 2**32 - 1),
    (pa.array([0.1, None], pa.float32()), struct.unpack("f", struct.pack("f", 0.1))[0]),
    (pa.array([-1.25, None], pa.float64()), -1.25),
    (pa.array([19723, None], pa.date32()), 19723),
    (pa.array([1_700_000_000_123_456, None], pa.timestamp("us")), 1_700_000_000_123_456),
    (pa.array([1_700_000_000_123_456, None], pa.timestamp("us", tz="Europe/Paris")),
     1_700_000_000_123_456),
    (pa.array(["héllo", None], pa.string()), "héllo"),
    (pa.array(["large", None], pa.large_string()), "large"),
    (pa.array([b"\x00\xff", None], pa.binary()), b"\x00\xff"),
    (pa.array([b"big\x00", None], pa.large_binary()), b"big\x00"),
    (pa.array([[1.0, 2.5, -3.0], None], pa.list_(pa.float32(), 3)), [1.0, 2.5, -3.0]),
    # The Parquet file keeps date64 as days, which load as Date32 does.
    (pa.array([datetime.date(2024, 1, 1), None], pa.date64()), 19723),
]


@pytest.mark.parametrize("kind", ["nodes", "edges"])
@pytest.mark.parametrize("cells,want", CONVERSIONS, ids=lambda v: str(getattr(v, "type", "")))
def test_each_arrow_type_becomes_its_value_and_null_cells_leave_it_out(tmp_path, store, kind,
                                                                        cells, want):
    _, _, c = store
    if kind == "nodes":
        f = node_file(tmp_path / "n.parquet", 2, x=cells)
        assert c.load_parquet_nodes("P", f) == 2
        c.commit()
        got = [c.lookup_node("P", str(uid(n)))["properties"] for n in range(2)]
    else:
        f = edge_file(tmp_path / "e.parquet", 2, x=cells)
        assert c.load_parquet_edges("E", f) == 2
        c.commit()
        got = [c.out_edges("E", str(uid(n)))[0]["properties"] for n in range(2)]
    assert got == [{"x": want}, {}]


REFUSED = [
    pa.array([1], pa.uint64()),
    pa.array([1.0], pa.float32()).cast(pa.float16()),
    pa.array([1], pa.time32("ms")),
    pa.array([1], pa.time64("us")),
    pa.array([1], pa.duration("s")),
    pa.array([1], pa.timestamp("ns")),
    pa.array([1], pa.timestamp("ms", tz="UTC")),
    pa.array([b"abcd"], pa.binary(4)),
    pa.array([[1]], pa.list_(pa.int64())),
    pa.array([[1.0]], pa.list_(pa.float32())),
    pa.array([[1]], pa.large_list(pa.int64())),
    pa.array([{"a": 1}], pa.struct([("a", pa.int64())])),
    pa.array([[("a", 1)]], pa.map_(pa.string(), pa.int64())),
    pa.array(["a"]).dictionary_encode(),
    pa.array([decimal.Decimal("1.5")], pa.decimal128(5, 2)),
    pa.array([decimal.Decimal("1.5")], pa.decimal256(40, 2)),
    pa.array(["a"], pa.string_view()),
    pa.array([b"a"], pa.binary_view()),
    pa.array([[1]], pa.list_view(pa.int64())),
]


@pytest.mark.parametrize("cells", REFUSED, ids=lambda a: str(a.type))
def test_refused_types_name_the_column_and_stage_nothing(tmp_path, store, cells):
    _, _, c = store
    f = node_file(tmp_path / "r.parquet", 1, ok=pa.array([1]), x=cells)
    read_type = pq.read_schema(f).field("x").type  # as the reader names it
    with pytest.raises(RuntimeError) as e:
        c.load_parquet_nodes("P", f)
    assert str(e.value) == refused(f) + unsupported("x", read_type)
    assert c.commit() is None
    # The same column holding only nulls loads, without the property.
    f = node_file(tmp_path / "n.parquet", 1, ok=pa.array([1]), x=pa.nulls(1, cells.type))
    assert c.load_parquet_nodes("P", f) == 1
    c.commit()
    assert c.lookup_node("P", str(uid(0)))["properties"] == {"ok": 1}


def test_a_null_typed_column_is_refused_though_it_only_holds_nulls(tmp_path, store):
    _, _, c = store
    for rows, row_group_size in ((2, None), (20000, 1000)):
        f = node_file(tmp_path / "n.parquet", rows, row_group_size=row_group_size,
                      ok=pa.array([1] * rows), x=pa.nulls(rows))
        e_file = edge_file(tmp_path / "e.parquet", rows, x=pa.nulls(rows))
        for load, path in ((c.load_parquet_nodes, f), (c.load_parquet_edges, e_file)):
            for commit_every in (0, 1000):
                with pytest.raises(RuntimeError) as e:
                    load("P", path, commit_every)
                assert str(e.value) == refused(path) + unsupported("x", "null")
    assert c.commit() is None
    assert c.scan_label("P") == []


def test_only_a_regular_file_is_opened(tmp_path, store):
    _, _, c = store
    fifo = tmp_path / "f.parquet"
    os.mkfifo(fifo)

    def late_writer():
        # Ends an open that waits for a writer, so a loader that blocks there fails this test
        # instead of hanging it.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    for path in (fifo, tmp_path, pathlib.Path("/dev/null")):
        for load in (c.load_parquet_nodes, c.load_parquet_edges):
            timer = threading.Timer(10, late_writer)
            timer.start()
            try:
                with pytest.raises(RuntimeError) as e:
                    load("P", str(path))
            finally:
                timer.cancel()
            assert str(e.value) == refused(path) + "open: not a regular file"
    assert c.commit() is None


IDS = id_array(range(1))
BAD_SCHEMAS = [
    ("nodes", {"id": IDS},
     "the schema has no column 'node_id', expected one of type fixed_size_binary[16] (a UUID as its 16 bytes)"),
    ("nodes", {"node_id": pa.array([str(uid(0))])},
     "column 'node_id' has type string, expected fixed_size_binary[16] (a UUID as its 16 bytes)"),
    ("nodes", {"node_id": pa.array([b"12345678"], pa.binary(8))},
     "column 'node_id' has type fixed_size_binary[8], expected fixed_size_binary[16] (a UUID as its 16 bytes)"),
    ("nodes", {"node_id": IDS, "a": pa.array([1]), "tombstone": pa.array([False])},
     "column 'tombstone' collides with an engine-managed column: rename it"),
    ("nodes", {"node_id": IDS, "v": pa.array([[1, 2]], pa.list_(pa.int32(), 2))},
     "column 'v' is a fixed_size_list of int32, expected fixed_size_list<float> (a vector of 32-bit floats)"),
    ("edges", {"dst": IDS},
     "the schema has no column 'src', expected one of type fixed_size_binary[16] (a UUID as its 16 bytes)"),
    ("edges", {"src": IDS},
     "the schema has no column 'dst', expected one of type fixed_size_binary[16] (a UUID as its 16 bytes)"),
    ("edges", {"src": IDS, "dst": pa.array([b"12345678"], pa.binary(8))},
     "column 'dst' has type fixed_size_binary[8], expected fixed_size_binary[16] (a UUID as its 16 bytes)"),
    ("edges", {"src": IDS, "dst": IDS, "lsn": pa.array([1])},
     "column 'lsn' collides with an engine-managed column: rename it"),
]


@pytest.mark.parametrize("kind,columns,message", BAD_SCHEMAS)
def test_bad_schemas(tmp_path, store, kind, columns, message):
    _, _, c = store
    f = write(tmp_path / "b.parquet", columns)
    load = c.load_parquet_nodes if kind == "nodes" else c.load_parquet_edges
    for commit_every in (0, 1):
        with pytest.raises(RuntimeError) as e:
            load("X", f, commit_every)
        assert str(e.value) == refused(f) + message
    assert c.commit() is None


def test_names_that_are_only_properties(tmp_path, store):
    _, _, c = store
    one = pa.array([1])
    f = node_file(tmp_path / "n.parquet", 1, LSN=one, __x=one, prop_y=one, Tombstone=one)
    assert c.load_parquet_nodes("P", f) == 1
    # In an edge file, "node_id" is a property like any other; a second "src" as well.
    g = pa.table([id_array([0]), id_array([1]), id_array([5]).cast(pa.binary()), pa.array([2])],
                 names=["src", "dst", "node_id", "src"])
    pq.write_table(g, tmp_path / "e.parquet")
    assert c.load_parquet_edges("E", str(tmp_path / "e.parquet")) == 1
    c.commit()
    assert c.lookup_node("P", str(uid(0)))["properties"] == {
        "LSN": 1, "__x": 1, "prop_y": 1, "Tombstone": 1}
    assert c.out_edges("E", str(uid(0)))[0]["properties"] == {"node_id": uid(5).bytes, "src": 2}


def test_arguments(tmp_path, store):
    _, _, c = store
    f = node_file(tmp_path / "n.parquet", 1)
    sig = inspect.signature(korvel.Client.load_parquet_nodes)
    assert list(sig.parameters) == ["self", "label", "path", "commit_every"]
    assert sig.parameters["commit_every"].default == 0
    assert list(inspect.signature(korvel.Client.load_parquet_edges).parameters) == [
        "self", "edge_type", "path", "commit_every"]
    assert korvel.Client.load_parquet_nodes.__doc__.startswith(
        "Bulk-load nodes from a Parquet file.")
    assert korvel.Client.load_parquet_edges.__doc__.startswith(
        "Bulk-load edges from a Parquet file.")

    class Index:
        def __index__(self):
            return 1

    cases = [
        ((), {}, TypeError, None),
        (("P",), {}, TypeError, None),
        (("P", f), {"bogus": 1}, TypeError, None),
        ((1, f), {}, TypeError, "label"),
        (("P", pathlib.Path(f)), {}, TypeError, "path"),
        (("P", f), {"commit_every": None}, TypeError, "commit_every"),
        (("P", f), {"commit_every": 1.0}, TypeError, "commit_every"),
        (("P", f), {"commit_every": -1}, OverflowError, None),
        (("P", f), {"commit_every": 2**64}, OverflowError, None),
    ]
    for args, kwargs, exc, names in cases:
        with pytest.raises(exc) as e:
            c.load_parquet_nodes(*args, **kwargs)
        if names:
            assert names in str(e.value)
    assert c.commit() is None  # nothing was loaded by any of them
    with pytest.raises(TypeError, match="edge_type"):
        c.load_parquet_edges(None, f)

    # Every argument by keyword; True and __index__ objects are counts.
    assert c.load_parquet_nodes(path=f, commit_every=True, label="P") == 1
    assert c.load_parquet_nodes("P", f, Index()) == 1
    assert c.commit() is None  # both committed their own batch


@pytest.mark.parametrize("rows,commit_every,commits,durable,row_group_size", [
    (2500, 1000, 2, 2000, None),
    (2500, 1000, 2, 2000, 700),  # batches cross row groups
    (20000, 10000, 1, 16384, None),
    (3, 0, 0, 0, None),
    (0, 1000, 0, 0, None),
])
def test_commits_fall_on_batch_boundaries(tmp_path, store, rows, commit_every, commits, durable,
                                          row_group_size):
    ns, uri, c = store
    f = node_file(tmp_path / "n.parquet", rows, n=pa.array(range(rows), pa.int64()),
                  row_group_size=row_group_size)
    before = version(ns)
    assert c.load_parquet_nodes("P", f, commit_every) == rows
    assert version(ns) == before + commits
    assert count(c) == durable
    # A reopened client sees only what the load committed (it fences this one).
    assert count(korvel.Client(uri)) == durable


def test_a_later_row_of_the_same_id_wins_and_edges_need_no_endpoints(tmp_path, store):
    _, _, c = store
    f = write(tmp_path / "n.parquet", {"node_id": id_array([7, 7]), "v": pa.array(["a", "b"])})
    assert c.load_parquet_nodes("P", f) == 2
    f = write(tmp_path / "e.parquet", {"src": id_array([7, 7]), "dst": id_array([9, 9]),
                                       "v": pa.array([1, 2])})
    assert c.load_parquet_edges("E", f) == 2
    c.commit()
    assert c.lookup_node("P", str(uid(7)))["properties"] == {"v": "b"}
    assert [e["properties"] for e in c.out_edges("E", str(uid(7)))] == [{"v": 2}]
    assert c.lookup_node("P", str(uid(9))) is None


# A failure found before staging: (commit_every, row of the file, row within its batch).
EARLY_ROWS = [(0, 8194, 2), (1000, 1002, 2)]


def failing_files(tmp_path, bad):
    """Node files of 9000 rows with one fault at file row `bad`, and the message each gives."""
    rows = 9000
    n = pa.array(range(rows), pa.int64())
    cells = [None] * rows
    cells[bad] = 5
    return [
        (node_file(tmp_path / "null.parquet", rows, nulls={bad}, n=n),
         "'node_id' is null; null ids are not allowed"),
        (node_file(tmp_path / "deep.parquet", rows, n=n, u=pa.array(cells, pa.uint64())),
         unsupported("u", "uint64")),
    ]


@pytest.mark.parametrize("commit_every,bad,row", EARLY_ROWS)
def test_a_file_refused_before_staging_leaves_nothing_of_itself(tmp_path, store, commit_every,
                                                                bad, row):
    ns, uri, c = store
    c.upsert_node("Q", str(uid(99_999)), {"mine": True})
    for f, message in failing_files(tmp_path, bad):
        before = version(ns)
        with pytest.raises(RuntimeError) as e:
            c.load_parquet_nodes("P", f, commit_every)
        assert str(e.value) == refused(f) + (f"row {row}: {message}" if "null" in message
                                             else message)
        assert version(ns) == before
    c.commit()
    for client in (c, korvel.Client(uri)):
        assert count(client) == 0
        assert client.lookup_node("Q", str(uid(99_999)))["properties"] == {"mine": True}


@pytest.mark.parametrize("commit_every,bad,row", EARLY_ROWS)
def test_a_null_edge_endpoint_is_refused_before_staging(tmp_path, store, commit_every, bad, row):
    ns, _, c = store
    rows = 9000
    f = write(tmp_path / "e.parquet", {"src": id_array(range(rows)),
                                       "dst": id_array(range(rows), nulls={bad})})
    with pytest.raises(RuntimeError) as e:
        c.load_parquet_edges("E", f, commit_every)
    assert str(e.value) == refused(f) + f"row {row}: edge 'src'/'dst' endpoints must be non-null"
    assert c.commit() is None


def test_a_value_the_store_refuses_rolls_back_to_the_loads_last_commit(tmp_path, store):
    ns, uri, c = store
    rows = 3500
    vectors = [[float(i), 1.0] for i in range(rows)]
    vectors[2005][1] = math.nan  # batch 3 (of 1000 rows)
    f = node_file(tmp_path / "nan.parquet", rows, v=pa.array(vectors, pa.list_(pa.float32(), 2)))
    c.upsert_node("Q", str(uid(99_999)), {"mine": True})
    before = version(ns)
    with pytest.raises(RuntimeError) as e:
        c.load_parquet_nodes("P", f, 1000)
    assert str(e.value).startswith("korvel storage error: ")
    assert version(ns) == before + 2
    assert c.commit() is None  # nothing of batch 3 stays staged
    for client in (c, korvel.Client(uri)):
        assert count(client) == 2000
        assert client.lookup_node("Q", str(uid(99_999))) is not None

    # Without commits along the way the whole file goes, and the caller's write stays staged.
    c = korvel.Client(f"file://{tmp_path}?ns=other")
    c.upsert_node("Q", str(uid(99_999)), {"mine": True})
    with pytest.raises(RuntimeError):
        c.load_parquet_nodes("P", f)
    assert c.commit() is not None
    assert count(c) == 0 and count(c, "Q") == 1


def test_a_null_element_inside_a_vector_refuses_the_row(tmp_path, store):
    ns, uri, c = store
    rows = 2500
    vectors = [[float(i), 1.0, 2.0] for i in range(rows)]
    vectors[1203][1] = None  # row 203 of batch 2 (of 1000 rows)
    vectors[7] = None  # a null cell is only a missing property
    f = node_file(tmp_path / "hole.parquet", rows, v=pa.array(vectors, pa.list_(pa.float32(), 3)))
    before = version(ns)
    with pytest.raises(RuntimeError) as e:
        c.load_parquet_nodes("P", f, 1000)
    assert str(e.value) == refused(f) + "column 'v': row 203 has a null FixedSizeList element 1"
    assert version(ns) == before + 1
    assert c.commit() is None
    for client in (c, korvel.Client(uri)):
        assert count(client) == 1000
        assert client.lookup_node("P", str(uid(5)))["properties"]["v"] == [5.0, 1.0, 2.0]
        assert "v" not in client.lookup_node("P", str(uid(7)))["properties"]


def test_rows_are_not_visible_before_commit(tmp_path, store):
    _, _, c = store
    f = node_file(tmp_path / "n.parquet", 3)
    assert c.load_parquet_nodes("P", f) == 3
    assert c.scan_label("P") == []
    assert c.commit() is not None
    assert count(c) == 3


def test_a_column_name_that_is_not_utf8_reaches_python_escaped(tmp_path, store):
    # A damaged file can name a column with bytes that are no text: the refusal quoting it is
    # still the loader's RuntimeError, its stray byte written as \x9a.
    _, _, c = store
    good = node_file(tmp_path / "g.parquet", 1, xq=pa.array([1], pa.uint64()))
    pq.write_table(pq.read_table(good), tmp_path / "s.parquet", store_schema=False)
    data = (tmp_path / "s.parquet").read_bytes()
    assert data.count(b"xq") == 2  # the schema and the column chunk
    bad = tmp_path / "b.parquet"
    bad.write_bytes(data.replace(b"xq", b"x\x9a"))
    with pytest.raises(RuntimeError) as e:
        c.load_parquet_nodes("P", str(bad))
    assert str(e.value) == refused(bad) + unsupported("x\\x9a", "uint64")


# Two faults in one record batch: a value the tables cannot hold (refused when staged) and a
# vector with a null element (refused when read). The first in row order is the one reported,
# and nothing of the file stays staged. (row of the long value, row of the null element, text)
TWO_FAULTS = [
    (1, 4, "encoded node property value exceeds 4096 bytes"),
    (4, 1, "column 'v': row 1 has a null FixedSizeList element 1"),
]


@pytest.mark.parametrize("long_at,null_at,message", TWO_FAULTS)
def test_the_first_fault_of_a_batch_in_row_order_is_reported(tmp_path, store, monkeypatch,
                                                              long_at, null_at, message):
    monkeypatch.setenv("KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES", "4096")
    _, uri, c = store
    rows = 6
    s = ["x" * (5000 if r == long_at else 3) for r in range(rows)]
    v = pa.FixedSizeListArray.from_arrays(
        pa.array([None if (r, k) == (null_at, 1) else float(k) for r in range(rows) for k in range(2)],
                 pa.float32()), 2)
    f = node_file(tmp_path / "two.parquet", rows, s=pa.array(s), v=v)
    with pytest.raises(RuntimeError) as e:
        c.load_parquet_nodes("P", f)
    assert message in str(e.value)
    c.commit()
    assert count(c) == 0
