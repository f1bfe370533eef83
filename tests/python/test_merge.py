"""Client.merge_nodes and Client.merge_edges: row conversion, its errors, and what is staged."""
import json
import uuid

import pyarrow.parquet as pq
import pytest

import korvel

ID = "0190a8f0-0000-7000-8000-000000000001"
ID2 = "0190a8f0-0000-7000-8000-000000000002"
ID3 = "0190a8f0-0000-7000-8000-000000000003"


def wal_bodies(ns):
    return b"".join(p.read_bytes() for p in sorted((ns / "wal").iterdir()))


def node_rows(ns):
    """(id, lsn, labels, properties) of every row of the newest flush's Nodes table."""
    pointer = json.loads(sorted((ns / "manifest" / "pointer").iterdir())[-1].read_text())
    manifest = json.loads((ns.parent / pointer["manifest_path"]).read_text())
    [sst] = [s for s in manifest["ssts"] if s["kind"] == "Nodes"]
    t = pq.read_table(ns / sst["path"]).to_pylist()
    return [(str(uuid.UUID(bytes=r["node_id"])), r["lsn"], r["__labels"],
             json.loads(r["__overflow_json"] or "{}")) for r in t]


def test_merge_nodes_stages_one_upsert_per_row_in_order(tmp_path):
    ns = tmp_path / "acme"
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    assert c.merge_nodes("Person", []) == 0
    assert c.commit() is None  # an empty list stages nothing

    class Row(dict):
        pass

    rows = [{"id": ID2, "name": "Bob", "age": 41},
            Row(id=ID, name="Ada"),
            {"name": "Ada again", "id": ID}]  # the same id later in the list wins
    assert c.merge_nodes(label="Person", rows=rows) == 3
    assert c.commit() == 3
    c.flush()
    assert node_rows(ns) == [(ID, 3, [0], {"name": "Ada again"}),
                             (ID2, 1, [0], {"age": 41, "name": "Bob"})]


def test_merge_nodes_replaces_whole_records(tmp_path):
    ns = tmp_path / "acme"
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    c.upsert_node_with_labels(["A", "B"], ID, {"x": 1, "y": 2})
    c.merge_nodes("C", [{"id": ID, "y": 3}])
    c.flush()
    # Label set and properties are exactly those of the last write.
    assert node_rows(ns) == [(ID, 2, [2], {"y": 3})]


def test_merge_edges_stages_one_upsert_per_row(tmp_path):
    ns = tmp_path / "acme"
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    assert c.merge_edges("KNOWS", []) == 0
    assert c.commit() is None
    # End nodes that name no node are staged all the same.
    rows = [{"src": ID, "dst": ID2, "since": 2020}, {"dst": ID3, "src": ID2, "weight": 0.5}, {"src": ID, "dst": ID3}]
    assert c.merge_edges("KNOWS", rows) == 3
    assert c.commit() == 3
    body = wal_bodies(ns)
    for fragment in [b'"since":2020', b'"weight":0.5', b"KNOWS"]:
        assert fragment in body, fragment
    for key in [b'"src"', b'"dst"']:
        assert key not in body, key
    c.flush()  # and they make the edge tables
    pointer = json.loads(sorted((ns / "manifest" / "pointer").iterdir())[-1].read_text())
    manifest = json.loads((tmp_path / pointer["manifest_path"]).read_text())
    assert [(s["kind"], s["scope"], s["row_count"]) for s in manifest["ssts"]] == [
        ("EdgesFwd", "KNOWS", 3), ("EdgesInv", "KNOWS", 3)]


# `message` is the start of the exception's text.
@pytest.mark.parametrize(
    "method,rows,exc,message",
    [
        ("merge_nodes", [{"id": ID}, [("id", ID)]], ValueError, "row #1 is not a dict"),
        ("merge_nodes", [{"id": ID}, {"id": ID2}, {"name": "x"}], ValueError,
         "row #2 is missing the required 'id' key (UUID string)"),
        ("merge_nodes", [{"id": 5}], ValueError, "row #0 'id' is not a string"),
        ("merge_nodes", [{"id": ID}, {"id": "nope"}], ValueError, "invalid UUID 'nope': "),
        ("merge_nodes", [{"id": ID, 7: "x"}], TypeError,
         "'int' object cannot be converted to 'str' (dict keys must be str)"),
        ("merge_nodes", [{"id": ID, "x": object()}], ValueError,
         "unsupported Python value: object for property `x` (expected None, bool, int, float, str, bytes or a list of numbers)"),
        ("merge_edges", [{"src": ID, "dst": ID2}, 3], ValueError, "row #1 is not a dict"),
        ("merge_edges", [{"dst": ID2}], ValueError, "row #0 is missing 'src'"),
        ("merge_edges", [{"src": ID}], ValueError, "row #0 is missing 'dst'"),
        ("merge_edges", [{}], ValueError, "row #0 is missing 'src'"),
        # Wrong kinds of the end nodes are TypeErrors naming the row and the key, src first.
        ("merge_edges", [{"src": 1, "dst": 2}], TypeError,
         "row #0 'src': 'int' object cannot be converted to 'str' (a UUID string)"),
        ("merge_edges", [{"src": ID, "dst": ID2}, {"src": ID, "dst": b"x"}], TypeError,
         "row #1 'dst': 'bytes' object cannot be converted to 'str' (a UUID string)"),
        ("merge_edges", [{"src": "bad", "dst": "worse"}], ValueError, "invalid UUID 'bad': "),
        ("merge_edges", [{"src": ID, "dst": ID2, None: 1}], TypeError,
         "'NoneType' object cannot be converted to 'str' (dict keys must be str)"),
    ],
)
def test_row_errors_stage_nothing(method, rows, exc, message):
    c = korvel.Client("memory://acme")
    with pytest.raises(exc) as e:
        getattr(c, method)("T", rows)
    assert str(e.value).startswith(message)
    assert c.commit() is None


@pytest.mark.parametrize("method", ["merge_nodes", "merge_edges"])
def test_merge_argument_kinds(method):
    c = korvel.Client("memory://acme")
    first = "label" if method == "merge_nodes" else "edge_type"
    with pytest.raises(TypeError) as e:
        getattr(c, method)("L", ({"id": ID},))
    assert str(e.value) == "argument 'rows': 'tuple' object cannot be converted to 'list'"
    with pytest.raises(TypeError) as e:
        getattr(c, method)(1, "not even a list")
    assert str(e.value) == f"argument '{first}': 'int' object cannot be converted to 'str'"
    with pytest.raises(TypeError):
        getattr(c, method)("L")

    class Rows(list):
        pass

    assert getattr(c, method)("L", Rows()) == 0


def test_plain_and_general_row_conversions_store_the_same_values():
    """Plain dicts of plain values take a shorter conversion; a dict subclass takes the general
    one. Both must store the same values, including the edges of the plain kinds."""
    import enum

    class Row(dict):
        pass

    class Small(enum.IntEnum):
        three = 3

    class Text(str):
        pass

    cases = [  # (value in the row, value read back)
        (7, 7), (-(2**63), -(2**63)), (2**63 - 1, 2**63 - 1),
        (2**63, float(2**63)), (-(2**70), float(-(2**70))),  # past 64 bits: a float
        (True, True), (False, False), (1.5, 1.5), (-0.0, -0.0),
        ("héllo ✓", "héllo ✓"), ("", ""), (None, None),
        (Small.three, 3), (Text("t"), "t"), ([1, 2.5], [1.0, 2.5]),
    ]
    props = {f"p{i:02}": v for i, (v, _) in enumerate(cases)}
    expected = {f"p{i:02}": want for i, (_, want) in enumerate(cases)}
    c = korvel.Client("memory://acme")
    c.merge_nodes("L", [{"id": ID, **props}, Row(id=ID2, **props)])
    c.merge_edges("E", [{"src": ID, "dst": ID2, **props}, Row(src=ID2, dst=ID, **props)])
    c.commit()
    for node in (ID, ID2):
        got = c.lookup_node("L", node)["properties"]
        assert {k: v for k, v in got.items() if v is not None} == {
            k: v for k, v in expected.items() if v is not None}, node
    edges = c.out_edges("E", ID) + c.out_edges("E", ID2)
    assert [e["properties"] for e in edges][0] == [e["properties"] for e in edges][1]
    # A str that is not valid text fails the same way on both paths.
    for row in ({"id": ID3, "bad": "\udc80"}, Row(id=ID3, bad="\udc80")):
        with pytest.raises(ValueError) as e:
            c.merge_nodes("L", [row])
        assert str(e.value) == "unsupported Python value: str for property `bad`" + \
            " (expected None, bool, int, float, str, bytes or a list of numbers)"


def test_a_batch_too_large_to_hold_commits_whole_and_reopens(tmp_path):
    # Several MiB of rows: the commit writes the segment through a spool file, not memory.
    ns = tmp_path / "acme"
    rows = [{"id": str(uuid.UUID(int=i + 1)), "blob": chr(97 + i % 26) * 300_000} for i in range(20)]
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    assert c.merge_nodes("Doc", rows) == 20
    assert c.commit() == 20
    [segment] = list((ns / "wal").iterdir())
    assert segment.stat().st_size > 6_000_000
    del c
    again = korvel.Client(f"file://{tmp_path}?ns=acme")
    for r in rows:
        assert again.lookup_node("Doc", r["id"])["properties"]["blob"] == r["blob"]
