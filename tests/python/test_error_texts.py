"""The texts of the errors a user meets first: what went wrong on the first line, then (for
Cypher text) where, naming the text found there, with the line and a caret under it."""
import datetime as dt
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel

ID = "00000000-0000-0000-0000-000000000001"
PROPERTY_KINDS = "(expected None, bool, int, float, str, bytes or a list of numbers)"
PARAM_KINDS = ("expected None, bool, int, float, str, bytes, list, dict, datetime.date or an aware "
               "datetime.datetime")

# (query, exception, first line, location line or None, the caret line or None)
CYPHER = [
    ("MATCH (n:Person foo) RETURN n", ValueError,
     "Cypher parse error [UnexpectedToken]: expected `)`, found `identifier` at [16..19)",
     "line 1, column 17, near `foo`:", "                  ^^^"),
    ("MATCH (n)\nWHERE n.age > 30 AND\nRETURN n", ValueError,
     "Cypher parse error [UnexpectedToken]: expected expression, found `RETURN` at [31..37)",
     "line 3, column 1, near `RETURN`:", "  ^^^^^^"),
    ("MATCH (n) RETURN n ORDER BY", ValueError,
     "Cypher parse error [UnexpectedEof]: expected expression at [27..27)",
     "line 1, column 28, at the end of the query:", "                             ^"),
    ("PROFILE MATCH (n) RETURN n", ValueError,
     "Cypher parse error [UnsupportedFeature]: PROFILE is not supported: run the query without it at [0..7)",
     "line 1, column 1, near `PROFILE`:", "  ^^^^^^^"),
    ("MATCH (p) RETURN p{.name}", ValueError,
     "Cypher parse error [UnsupportedFeature]: map projection `p{...}` is not supported: return p.key AS "
     "key for each property, or properties(p) at [17..19)",
     "line 1, column 18, near `p{`:", "                   ^^"),
    ("MATCH (n) RETURN COUNT { (n)-->() } AS c", ValueError,
     "Cypher parse error [UnsupportedFeature]: `COUNT { ... }` subqueries are not supported: count the "
     "rows of a MATCH with count() instead at [17..24)",
     "line 1, column 18, near `COUNT {`:", "                   ^^^^^^^"),
    ("MATCH (n) RETURN exists((n)-->()) AS e", ValueError,
     "Cypher lower error: UnsupportedFeature: `exists(...)` outside WHERE is not supported: filter with it "
     "in a WHERE clause at [17..33)",
     "line 1, column 18, near `exists((n)-->())`:", "                   ^^^^^^^^^^^^^^^^"),
    ("MATCH (n)\nWITH n, EXISTS { MATCH (n)-->() } AS e\nRETURN e", ValueError,
     "Cypher lower error: UnsupportedFeature: `EXISTS { ... }` outside WHERE is not supported: filter with "
     "it in a WHERE clause at [18..43)",
     "line 2, column 9, near `EXISTS { MATCH (n)-->() }`:", "          " + "^" * 25),
    ("MATCH (n) WITH n RETURN m", ValueError,
     "Cypher lower error: BindingNotFound: binding `m` is not in scope at [24..25)",
     "line 1, column 25, near `m`:", "                          ^"),
    # An unknown function is refused before anything runs, wherever it sits.
    ("RETURN foo(1) AS x", ValueError,
     "Cypher lower error: UnsupportedFeature: function `foo` is not supported at [7..13)",
     "line 1, column 8, near `foo(1)`:", "         ^^^^^^"),
    ("MATCH (n)\nWHERE n.name = 'a'\nSET n.x = My.Fn(n.name)", ValueError,
     "Cypher lower error: UnsupportedFeature: function `my.fn` is not supported at [39..52)",
     "line 3, column 11, near `My.Fn(n.name)`:", "            " + "^" * 13),
    # Found only while running: no location, the construct named.
    ("MATCH (n) WHERE count(n) > 1 RETURN n", RuntimeError,
     "Cypher execution error: aggregate function `count` is not supported here: use it in a RETURN or WITH item",
     None, None),
    ("MATCH (n) SET n.x = exists((n)-->())", RuntimeError,
     "Cypher execution error: EvalError: `exists(...)` and `EXISTS { ... }` are not supported here: filter "
     "with them in a WHERE clause at [20..36)", None, None),
    # Procedures that take only projection options name the option and list the accepted ones.
    ("CALL algo.wcc({weight: 'cost'})", RuntimeError,
     "Cypher execution error: algo.wcc accepts only projection options (labels, edge_types, direction); "
     "unknown option `weight`", None, None),
]


@pytest.fixture
def client():
    c = korvel.Client("memory://error-texts")
    c.cypher("CREATE (:P {name: 'a'})-[:K]->(:P {name: 'b'})")
    return c


@pytest.mark.parametrize("query,exc,first,where,caret", CYPHER, ids=[row[0][:40] for row in CYPHER])
def test_cypher_error_texts(client, query, exc, first, where, caret):
    with pytest.raises(exc) as e:
        client.cypher(query)
    lines = str(e.value).split("\n")
    assert lines[0] == first
    if where is None:
        assert len(lines) == 1, lines
        return
    # The location, the offending line of the query, and the caret under the span.
    assert lines[1:] == [where, "  " + query.split("\n")[int(where.split()[1].rstrip(",")) - 1], caret]
    # The client stays usable.
    assert client.cypher("MATCH (n:P) RETURN count(n) AS n").rows() == [{"n": 2}]


def test_an_unknown_function_refuses_the_statement_before_any_of_it_runs(client):
    # A write that ran up to the call would drop the batch with it; refused up front, the CREATE
    # never runs and the write staged before stays.
    client.upsert_node("X", ID, {})
    with pytest.raises(ValueError, match="function `nope` is not supported"):
        client.cypher("CREATE (:Y) WITH 1 AS one RETURN nope(one) AS x")
    client.commit()
    assert client.cypher("MATCH (x:X) RETURN count(x) AS n").rows() == [{"n": 1}]
    assert client.cypher("MATCH (y:Y) RETURN count(y) AS n").rows() == [{"n": 0}]


# (call, exception, text): arguments and parameters are named, with the type Python must give.
CONVERSIONS = [
    (lambda c: c.upsert_node("P", uuid.UUID(ID), {}), TypeError,
     "argument 'id': 'UUID' object cannot be converted to 'str'"),
    (lambda c: c.upsert_node_with_labels("P", ID, {}), TypeError,
     "argument 'labels': 'str' object cannot be converted to 'list of str' (give a list, e.g. ['Person'])"),
    (lambda c: c.upsert_node("P", ID, {"when": dt.date(2024, 1, 1)}), ValueError,
     f"unsupported Python value: date for property `when` {PROPERTY_KINDS}"),
    (lambda c: c.merge_nodes("P", [{"id": ID, "x": {1, 2}}]), ValueError,
     f"unsupported Python value: set for property `x` {PROPERTY_KINDS}"),
    (lambda c: c.merge_edges("K", [{"src": uuid.UUID(ID), "dst": ID}]), TypeError,
     "row #0 'src': 'UUID' object cannot be converted to 'str' (a UUID string)"),
    (lambda c: c.cypher("RETURN $id AS id", {"id": uuid.UUID(ID)}), ValueError,
     f"unsupported Python value for Cypher parameter: UUID (in `$id`; {PARAM_KINDS})"),
    (lambda c: c.cypher("RETURN $rows AS r", {"rows": [{"at": (1, 2)}]}), ValueError,
     f"unsupported Python value for Cypher parameter: tuple (in `$rows`; {PARAM_KINDS})"),
    (lambda c: c.cypher("RETURN $t AS t", {"t": dt.datetime(2024, 1, 2, 3, 4, 5)}), ValueError,
     "naive datetime for parameter `$t`: give it a tzinfo, e.g. timezone.utc"),
    (lambda c: c.cypher("RETURN 1", ["x"]), TypeError,
     "argument 'params': 'list' object cannot be converted to 'dict'"),
]


@pytest.mark.parametrize("call,exc,text", CONVERSIONS)
def test_conversion_error_texts(client, call, exc, text):
    with pytest.raises(exc) as e:
        call(client)
    assert type(e.value) is exc and str(e.value) == text
    assert client.commit() is None


PARQUET = [
    ({"node_id": pa.array([ID])},
     "column 'node_id' has type string, expected fixed_size_binary[16] (a UUID as its 16 bytes)"),
    ({"id": pa.array([uuid.UUID(ID).bytes], pa.binary(16))},
     "the schema has no column 'node_id', expected one of type fixed_size_binary[16] (a UUID as its 16 bytes)"),
    ({"node_id": pa.array([uuid.UUID(ID).bytes], pa.binary(16)), "n": pa.array([1], pa.uint64())},
     "column 'n' has type uint64, expected one of bool, int8, int16, int32, int64, uint8, uint16, uint32, "
     "float, double, date32[day], timestamp[us], string, large_string, binary, large_binary or "
     "fixed_size_list<float>"),
]


@pytest.mark.parametrize("columns,text", PARQUET)
def test_parquet_error_texts(tmp_path, client, columns, text):
    path = str(tmp_path / "people.parquet")
    pq.write_table(pa.table(columns), path)
    with pytest.raises(RuntimeError) as e:
        client.load_parquet_nodes("Person", path)
    assert str(e.value) == f"korvel storage error: precondition failed: parquet file '{path}': {text}"
    assert "invariant" not in str(e.value)
    assert client.commit() is None
