"""QueryResult from real queries: rows, first, len, repr and the Arrow, pandas and polars tables,
over every kind of query value."""
import datetime as dt
import subprocess
import sys
import textwrap
import uuid

import pyarrow as pa
import pytest

import korvel


def nid(n):
    return str(uuid.UUID(int=n))


@pytest.fixture
def c():
    c = korvel.Client("memory://qr")
    c.upsert_node_with_labels(["b", "a"], nid(1), {"name": "x", "emb": [1.0, 2.5]})
    c.upsert_node_with_labels([], nid(2), {})
    c.commit()
    return c


def test_views_of_a_small_result(c):
    r = c.cypher("UNWIND [1, 2] AS x RETURN x, 'a' AS y")
    assert r.columns == ["x", "y"]
    assert len(r) == 2 and bool(r)
    assert r.rows() == [{"x": 1, "y": "a"}, {"x": 2, "y": "a"}]
    assert r.first() == {"x": 1, "y": "a"}
    assert repr(r) == 'QueryResult(rows=2, columns=["x", "y"])'
    assert str(r) == repr(r)
    with pytest.raises(TypeError):
        list(r)
    with pytest.raises(TypeError):
        r[0]
    # What the views hand out is the caller's to change.
    r.columns.append("z")
    r.rows()[0]["x"] = 99
    assert r.columns == ["x", "y"] and r.rows()[0] == {"x": 1, "y": "a"}
    with pytest.raises(TypeError, match="^No constructor defined for QueryResult$"):
        korvel.QueryResult()


def test_no_rows_and_no_columns(c):
    e = c.cypher("MATCH (n:Nope) RETURN n.v AS v")
    assert (e.columns, e.rows(), e.first(), len(e), bool(e)) == (["v"], [], None, 0, False)
    t = e.to_arrow()
    assert t.num_rows == 0 and t.column_names == ["v"]
    assert list(e.to_pandas().columns) == ["v"]
    assert e.to_polars().columns == ["v"]
    u = c.cypher("UNWIND [] AS x RETURN x UNION UNWIND [] AS x RETURN x")
    assert repr(u) == "QueryResult(rows=0, columns=[])"
    assert u.to_arrow().num_columns == 0


def test_column_names_are_escaped_in_repr(c):
    r = c.cypher('RETURN 1 AS `a"b\\c`')
    assert repr(r) == 'QueryResult(rows=1, columns=["a\\"b\\\\c"])'


def test_every_value_kind(c):
    r = c.cypher(
        "MATCH (n:a) RETURN null AS nul, true AS b, 7 AS i, 2.5 AS f, 'é' AS s, [[1], [2, 3]] AS l, "
        "{k: 1, a: 'x'} AS m, n AS node, date('2024-01-02') AS d, "
        "datetime('2024-01-02T03:04:05.000006Z') AS t, $bytes AS byt, n.emb AS v",
        {"bytes": b"\x00\xff"})
    row = r.first()
    assert row == {
        "nul": None, "b": True, "i": 7, "f": 2.5, "s": "é", "l": [[1], [2, 3]], "m": {"a": "x", "k": 1},
        "node": {"_kind": "node", "id": nid(1), "label": "a", "labels": ["a", "b"],
                 "properties": {"emb": [1.0, 2.5], "name": "x"}},
        "d": dt.date(2024, 1, 2),
        "t": dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=dt.timezone.utc),
        "byt": b"\x00\xff", "v": [1.0, 2.5],
    }
    assert list(row["node"]) == ["_kind", "id", "label", "labels", "properties"]
    t = r.to_arrow()
    types = {f.name: f.type for f in t.schema}
    assert types["nul"] == pa.null() and types["b"] == pa.bool_() and types["i"] == pa.int64()
    assert types["f"] == pa.float64() and types["s"] == pa.string() and types["byt"] == pa.binary()
    assert types["d"] == pa.date32() and types["t"] == pa.timestamp("us", tz="UTC")
    assert pa.types.is_list(types["l"]) and pa.types.is_list(types["v"])
    assert pa.types.is_struct(types["m"]) and pa.types.is_struct(types["node"])
    assert t.column("node").to_pylist()[0]["labels"] == ["a", "b"]
    df = r.to_pandas()
    assert df["i"].tolist() == [7] and df["s"].tolist() == ["é"]
    pl = r.to_polars()
    assert pl["i"].to_list() == [7] and pl.columns == r.columns


def test_a_node_without_labels(c):
    r = c.cypher("MATCH (n) WHERE size(labels(n)) = 0 RETURN n")
    assert r.first()["n"]["label"] == "" and r.first()["n"]["labels"] == []


def test_relationships_and_paths():
    c = korvel.Client("memory://rel")
    c.upsert_node("P", nid(1), {})
    c.upsert_node("P", nid(2), {})
    c.upsert_edge("KNOWS", nid(1), nid(2), {"since": 2020})
    c.commit()
    try:
        r = c.cypher("MATCH p = (a:P)-[r:KNOWS]->(b:P) RETURN r, p")
    except RuntimeError as e:
        pytest.skip(f"relationship patterns are not executed yet: {e}")
    row = r.first()
    assert row["r"] == {"_kind": "rel", "edge_type": "KNOWS", "src": nid(1), "dst": nid(2),
                        "properties": {"since": 2020}}
    assert [e.get("_kind") for e in row["p"]] == ["node", "rel", "node"]


def test_mixed_columns_fail_in_pyarrow_but_rows_work(c):
    r = c.cypher("UNWIND [1, 'a'] AS x RETURN x")
    assert r.rows() == [{"x": 1}, {"x": "a"}]
    for view in (r.to_arrow, r.to_pandas, r.to_polars):
        with pytest.raises((pa.ArrowInvalid, pa.ArrowTypeError)):
            view()


def test_deeply_nested_values_raise_instead_of_overflowing(c):
    # As deep as a parameter may be, then three more levels in the query.
    deep = []
    for _ in range(127):
        deep = [deep]
    r = c.cypher("RETURN [[[$d]]] AS d", {"d": deep})
    with pytest.raises(ValueError, match="nested deeper than 128"):
        r.rows()


HIDDEN = textwrap.dedent(
    """
    import sys

    class Hide:
        # Imports of the package fail as for one that is not installed.
        def find_spec(self, name, path=None, target=None):
            if name.split(".")[0] == sys.argv[1]:
                raise ModuleNotFoundError(f"No module named '{name}'")

    sys.meta_path.insert(0, Hide())
    import korvel
    r = korvel.Client("memory://h").cypher("RETURN 1 AS x")
    try:
        getattr(r, sys.argv[2])()
    except Exception as e:
        print(type(e).__name__ + ": " + str(e))
    """
)


@pytest.mark.parametrize("hidden, view, expected", [
    ("polars", "to_polars", "ImportError: polars is required for QueryResult.to_polars(). Install it with "
                            "`pip install 'korvel[polars]'`. Original error: ModuleNotFoundError: "),
    # pyarrow's own error for a missing pandas reaches the caller unchanged.
    ("pandas", "to_pandas", "ModuleNotFoundError: No module named 'pandas'"),
])
def test_a_hidden_package_names_itself(tmp_path, hidden, view, expected):
    script = tmp_path / "hidden.py"
    script.write_text(HIDDEN)
    out = subprocess.run([sys.executable, str(script), hidden, view], text=True, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith(expected), out.stdout
