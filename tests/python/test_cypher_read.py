"""Read queries through Client.cypher over flushed and unflushed nodes: filters, aggregation, row
order, DISTINCT and UNION, UNWIND, SKIP and LIMIT, joins and subqueries, lookups, SHOW; each run by
the walker and by the factorised executor, which must give the same rows in the same order."""
import math
import random

import pytest

import korvel


def nid(n):
    return f"0190a8f0-0000-7000-8000-{n:012x}"


PEOPLE = [  # id, name, age, city, score; the first two are flushed
    (1, "ann", 31, "Oslo", 2.5),
    (2, "bob", None, "Rome", 1.0),
    (3, "cat", 25, "Oslo", None),
    (4, "dan", 31, "Pisa", 4.0),
]


def props(**kw):
    return {k: v for k, v in kw.items() if v is not None}


@pytest.fixture(scope="module", params=["walker", "factorised"])
def c(request):
    # A client reads the executor switch when it opens.
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("KORVEL_FACTORIZE", "1" if request.param == "factorised" else "0")
        c = korvel.Client("memory://reads")
    for i, name, age, city, score in PEOPLE[:2]:
        c.upsert_node("Person", nid(i), props(name=name, age=age, city=city, score=score))
    # Equal numbers of two kinds, a null and a text, flushed, so pushed-down predicates meet them.
    for i, v in [(11, 1), (12, 1.0), (13, None), (14, "1"), (15, 2)]:
        c.upsert_node("Num", nid(i), props(v=v, k=i))
    c.commit()
    c.flush()
    for i, name, age, city, score in PEOPLE[2:]:
        c.upsert_node("Person", nid(i), props(name=name, age=age, city=city, score=score))
    c.upsert_node("Num", nid(16), {"v": 1, "k": 16})
    c.commit()
    return c


NAN = "0.0 / 0.0"


@pytest.mark.parametrize("query, expected", [
    # Without grouping keys no rows still aggregate to one row; after the aggregate, WHERE false
    # leaves none.
    ("MATCH (n) WHERE false RETURN count(*) AS c", [{"c": 0}]),
    ("MATCH (n) WITH count(*) AS c WHERE false RETURN c", []),
    ("MATCH (n:Nope) RETURN count(*) AS c, sum(n.x) AS s, avg(n.x) AS a, min(n.x) AS lo, max(n.x) AS hi, "
     "collect(n.x) AS l, stdev(n.x) AS d, percentileCont(n.x, 0.5) AS p",
     [{"c": 0, "s": 0, "a": None, "lo": None, "hi": None, "l": [], "d": None, "p": None}]),
    ("MATCH (n:Nope) RETURN n.x AS k, count(*) AS c", []),
    ("OPTIONAL MATCH (n:Missing) RETURN n", [{"n": None}]),
    # Groups come out in key order; avg skips nulls and gives null over none.
    ("MATCH (p:Person) RETURN p.city AS city, count(*) AS n, avg(p.age) AS age",
     [{"city": "Oslo", "n": 2, "age": 28.0}, {"city": "Pisa", "n": 1, "age": 31.0},
      {"city": "Rome", "n": 1, "age": None}]),
    ("MATCH (p:Person) RETURN count(p) AS a, count(*) AS b, count(p.age) AS c, count(DISTINCT p.age) AS d",
     [{"a": 4, "b": 4, "c": 3, "d": 2}]),
    ("MATCH (p:Person {city: 'Oslo'}) RETURN count(*) AS n", [{"n": 2}]),
    ("UNWIND [2, 4, 4, 4, 5, 5, 7, 9] AS x RETURN stdev(x) AS a, stdevp(x) AS b, percentileCont(x, 0.5) AS c, "
     "percentileDisc(x, 0.5) AS d", [{"a": 2.138089935299395, "b": 2.0, "c": 4.5, "d": 4}]),
    ("UNWIND [1, 2, 3, 4] AS x RETURN percentileCont(x, 0.5) AS c, percentileDisc(x, 0.5) AS d, "
     "percentileDisc(x, 0) AS lo, percentileDisc(x, 1) AS hi, stdev(x) - stdev(x) AS z",
     [{"c": 2.5, "d": 2, "lo": 1, "hi": 4, "z": 0.0}]),
    ("UNWIND [7] AS x RETURN stdev(x) AS a, stdevp(x) AS b", [{"a": 0.0, "b": 0.0}]),
    ("UNWIND [1, 1.0, 2, 2] AS x RETURN count(DISTINCT x) AS c", [{"c": 3}]),
    # 1 and 1.0 group apart (their keys differ); the groups come out in key order.
    ("UNWIND [1, 1.0] AS x RETURN x, count(*) AS n", [{"x": 1.0, "n": 1}, {"x": 1, "n": 1}]),
    ("UNWIND [1, 2.5] AS x RETURN sum(x) AS s", [{"s": 3.5}]),
    ("UNWIND [1, 2] AS x RETURN sum(x) AS s, avg(x) AS a", [{"s": 3, "a": 1.5}]),
    ("UNWIND [9223372036854775807, 1.0, 1] AS x RETURN sum(x) AS s", [{"s": 9.223372036854776e18}]),
    # min, max and percentiles follow the total order of ORDER BY: NaN above every number,
    # strings below numbers.
    (f"UNWIND [5, {NAN}, 3] AS x RETURN min(x) AS lo, toString(max(x)) AS hi", [{"lo": 3, "hi": "NaN"}]),
    ("UNWIND ['a', 1] AS x RETURN min(x) AS lo, max(x) AS hi", [{"lo": "a", "hi": 1}]),
    ("UNWIND [1, 1.0] AS x RETURN max(x) AS hi", [{"hi": 1.0}]),
    (f"UNWIND [3, {NAN}, 1] AS x RETURN percentileDisc(x, 0) AS lo, toString(percentileDisc(x, 1)) AS hi",
     [{"lo": 1, "hi": "NaN"}]),
    ("UNWIND [null] AS x RETURN percentileDisc(x, 1.5) AS p", [{"p": None}]),
])
def test_aggregation(c, query, expected):
    assert c.cypher(query).rows() == expected


@pytest.mark.parametrize("query, expected", [
    ("UNWIND [3, null, 1] AS x RETURN x ORDER BY x", [1, 3, None]),
    ("UNWIND [3, null, 1] AS x RETURN x ORDER BY x DESC", [None, 3, 1]),
    ("UNWIND [2, 1.5] AS x RETURN x ORDER BY x", [1.5, 2]),
    ("MATCH (p:Person) RETURN p.name AS name ORDER BY p.age DESC, p.name", ["bob", "ann", "dan", "cat"]),
    ("MATCH (p:Person) RETURN p.name AS name ORDER BY p.score DESC LIMIT 2", ["cat", "dan"]),
    ("MATCH (p:Person) RETURN p.name AS name ORDER BY p.score LIMIT 3", ["bob", "ann", "dan"]),
    ("UNWIND [3, 1, 2] AS x RETURN x ORDER BY x SKIP 1 LIMIT 1", [2]),
    ("UNWIND [1, 2, 3] AS x RETURN x SKIP 5 LIMIT 0", []),
    ("UNWIND [1, 2, 3] AS x RETURN x ORDER BY x SKIP 5", []),
    ("UNWIND [1, 2, 3] AS x RETURN x LIMIT 0", []),
    ("UNWIND [3, 1, 2] AS x RETURN x LIMIT 2", [3, 1]),
    # DISTINCT and UNION keep the first of rows with equal keys: 0.0 and -0.0 are one, 1 and 1.0 two.
    ("UNWIND [0.0, -0.0, 1, 1.0, 1] AS x RETURN DISTINCT x", [0.0, 1, 1.0]),
    ("UNWIND [1, 2] AS x RETURN x UNION UNWIND [2, 2, 3] AS x RETURN x", [1, 2, 3]),
    ("UNWIND [1, 1] AS x RETURN x UNION UNWIND [1, 1] AS x RETURN x", [1]),
    ("UNWIND [1, 1] AS x RETURN x UNION ALL UNWIND [1, 1] AS x RETURN x", [1, 1, 1, 1]),
    ("UNWIND null AS x RETURN x", []),
    ("UNWIND [] AS x RETURN x", []),
    ("UNWIND [1, null, 3] AS x WITH x WHERE x > 1 RETURN x", [3]),
])
def test_row_order_and_row_operators(c, query, expected):
    assert [next(iter(r.values())) for r in c.cypher(query).rows()] == expected


def test_mixed_kinds_sort_by_rank_with_nan_after_numbers(c):
    rows = c.cypher(f"UNWIND [3, {NAN}, 1, 'b', 'a', true, null, [2], 2.5] AS x RETURN x ORDER BY x").rows()
    got = [r["x"] for r in rows]
    assert got[:7] == [[2], "a", "b", True, 1, 2.5, 3]
    assert math.isnan(got[7]) and got[8] is None
    rows = c.cypher(f"UNWIND [3, {NAN}, 1, 'b', 'a', true, null, [2], 2.5] AS x RETURN x ORDER BY x DESC").rows()
    got = [r["x"] for r in rows]
    assert got[0] is None and math.isnan(got[1])
    assert got[2:] == [3, 2.5, 1, True, "b", "a", [2]]


def order_key(value):
    """The total order of ORDER BY over non-null values: lists (which tie among themselves), then
    strings, booleans and numbers, NaN after every number."""
    if isinstance(value, list):
        return (0, 0)
    if isinstance(value, str):
        return (1, value)
    if isinstance(value, bool):
        return (2, value)
    return (3, (1, 0) if math.isnan(value) else (0, value))


def cypher_literal(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and math.isnan(value):
        return "0.0 / 0.0"
    return repr(value)


def test_bounded_sort_equals_the_full_sort(c):
    # Random keys (nulls, NaN, mixed kinds, ties): the full sort is total and stable, nulls last
    # ascending and first descending, and ORDER BY ... LIMIT k gives its first k rows.
    rng = random.Random(44)
    pool = [None, float("nan"), 0, 1, 1.0, 2, -3, 2.5, "a", "b", "", True, False, [1], [0]]
    for _ in range(12):
        values = [rng.choice(pool) for _ in range(rng.randrange(1, 30))]
        items = ", ".join(map(cypher_literal, values))
        nulls = [i for i, v in enumerate(values) if v is None]
        present = [i for i, v in enumerate(values) if v is not None]
        for order, want in [
            ("", sorted(present, key=lambda i: order_key(values[i])) + nulls),
            # Python's reversed sort stays stable: ties keep their input order, as ours do.
            ("DESC", nulls + sorted(present, key=lambda i: order_key(values[i]), reverse=True)),
        ]:
            query = f"UNWIND range(0, {len(values) - 1}) AS i WITH i, [{items}][i] AS x RETURN i ORDER BY x {order}"
            full = [r["i"] for r in c.cypher(query).rows()]
            assert full == want, (values, order)
            for k in (0, 1, 3, len(values)):
                assert [r["i"] for r in c.cypher(f"{query} LIMIT {k}").rows()] == full[:k], (values, order, k)


@pytest.mark.parametrize("query, expected", [
    # A join on 1 and 1.0 matches as `=` does, and as the same test as a plain filter does.
    ("MATCH (a:Num), (b:Num) WHERE a.v = b.v RETURN a.k AS a, b.k AS b ORDER BY a, b",
     sorted([(a, b) for a in (11, 12, 16) for b in (11, 12, 16)] + [(14, 14), (15, 15)])),
    ("MATCH (a:Num), (b:Num) WHERE CASE WHEN a.v = b.v THEN true ELSE false END "
     "RETURN a.k AS a, b.k AS b ORDER BY a, b",
     sorted([(a, b) for a in (11, 12, 16) for b in (11, 12, 16)] + [(14, 14), (15, 15)])),
    # Pushed-down predicates keep the rows of the filter: 1 finds the stored 1.0 and the reverse.
    ("MATCH (n:Num) WHERE n.v = 1 RETURN n.k AS k ORDER BY k", [(11,), (12,), (16,)]),
    ("MATCH (n:Num) WHERE n.v = 1.0 RETURN n.k AS k ORDER BY k", [(11,), (12,), (16,)]),
    ("MATCH (n:Num) WHERE n.v >= 1 RETURN n.k AS k ORDER BY k", [(11,), (12,), (15,), (16,)]),
    # A text is never equal to a number, so it is unequal to 1; null is neither.
    ("MATCH (n:Num) WHERE n.v <> 1 RETURN n.k AS k ORDER BY k", [(14,), (15,)]),
    ("MATCH (n:Num {v: 1}) RETURN n.k AS k ORDER BY k", [(11,), (12,), (16,)]),
    ("MATCH (n:Num) WHERE n.v IS NULL RETURN n.k AS k", [(13,)]),
    # Semi and anti joins: rows with an equal age elsewhere, and those without; null never matches.
    ("MATCH (p:Person) WHERE EXISTS { MATCH (q:Person) WHERE q.age = p.age AND q.name <> p.name } "
     "RETURN p.name AS n ORDER BY n", [("ann",), ("dan",)]),
    ("MATCH (p:Person) WHERE NOT EXISTS { MATCH (q:Person) WHERE q.age = p.age AND q.name <> p.name } "
     "RETURN p.name AS n ORDER BY n", [("bob",), ("cat",)]),
    ("MATCH (a:Person), (b:Person) WHERE a.age = b.age AND a.name < b.name RETURN a.name AS a, b.name AS b",
     [("ann", "dan")]),
    # Correlated subqueries: an input row whose subquery is empty is dropped by CALL and gives an
    # empty list in a comprehension.
    ("UNWIND [0, 1, 2] AS x CALL { WITH x UNWIND range(1, x) AS y RETURN y } RETURN x, y",
     [(1, 1), (2, 1), (2, 2)]),
    ("UNWIND [0, 2] AS x RETURN x, [y IN range(1, x) | y] AS ys", [(0, []), (2, [1, 2])]),
    # A cross product with an empty side is empty; otherwise left-major.
    ("MATCH (a:Person {name: 'ann'}), (b:Person {name: 'zed'}) RETURN a.name AS a", []),
    ("UNWIND [1, 2] AS a UNWIND ['x', 'y'] AS b RETURN a, b", [(1, "x"), (1, "y"), (2, "x"), (2, "y")]),
    # Lookups by property value for many rows: a repeated key finds its node each time, a key
    # without a node does not shift the later ones, and non-text values are looked up alone.
    ("UNWIND ['ann', 'zed', 'ann', 'bob'] AS k MATCH (p:Person {name: k}) RETURN k, p.city AS city",
     [("ann", "Oslo"), ("ann", "Oslo"), ("bob", "Rome")]),
    ("UNWIND ['ann', null, 31, 'dan'] AS k MATCH (p:Person {name: k}) RETURN k", [("ann",), ("dan",)]),
    ("UNWIND [31, '31', null] AS k MATCH (p:Person {age: k}) RETURN p.name AS n", [("ann",), ("dan",)]),
])
def test_joins_filters_and_lookups(c, query, expected):
    assert [tuple(r.values()) for r in c.cypher(query).rows()] == expected


def test_lookup_by_id(c):
    assert c.cypher("MATCH (p:Person {_id: $id}) RETURN p.name AS n", {"id": nid(3)}).rows() == [{"n": "cat"}]
    # A node without the label, and an id no node has, give no row.
    assert c.cypher("MATCH (p:Num {_id: $id}) RETURN p", {"id": nid(3)}).rows() == []
    assert c.cypher("MATCH (p:Person {_id: $id}) RETURN p", {"id": nid(99)}).rows() == []
    for value, message in [
        (None, "NodeId must be a UUID string or Node, got NULL"),
        (7, "NodeId must be a UUID string or Node, got INTEGER"),
        ("zz", "invalid NodeId `zz`: "),
    ]:
        with pytest.raises(RuntimeError) as e:
            c.cypher("MATCH (p:Person {_id: $id}) RETURN p", {"id": value})
        assert message in str(e.value), (value, str(e.value))


@pytest.mark.parametrize("query, params, message", [
    ("UNWIND 5 AS x RETURN x", {}, "Cypher execution error: runtime: UNWIND requires a list; got INTEGER"),
    ("UNWIND [9223372036854775807, 1] AS x RETURN sum(x)", {},
     "Cypher execution error: runtime: integer overflow in sum(); cast an operand with" + " " * 30
     + "toFloat() to aggregate beyond 64-bit range"),
    ("UNWIND ['a'] AS x RETURN sum(x)", {}, "Cypher execution error: runtime: sum/avg requires numeric values, got STRING"),
    ("UNWIND ['a'] AS x RETURN stdev(x)", {}, "Cypher execution error: runtime: stdev() requires numeric values, got STRING"),
    ("UNWIND [1, 2] AS x RETURN percentileDisc(x, 1.5)", {},
     "Cypher execution error: runtime: percentile must be between 0.0 and 1.0, got 1.5"),
    ("UNWIND [1, 2] AS x RETURN percentileCont(x, 'a')", {},
     "Cypher execution error: runtime: percentile must be a number between 0.0 and 1.0, got STRING"),
    ("UNWIND [1, 2] AS x RETURN x LIMIT $n", {}, "Cypher execution error: runtime: LIMIT parameter `$n` not provided"),
    ("UNWIND [1, 2] AS x RETURN x LIMIT $n", {"n": 2.5},
     "Cypher execution error: runtime: LIMIT parameter `$n` must be an integer, got FLOAT"),
    ("UNWIND [1, 2] AS x RETURN x SKIP $n", {"n": -1},
     "Cypher execution error: runtime: SKIP parameter `$n` must be non-negative"),
    ("MATCH (a:Person)-[:KNOWS*1..$m]->(b) RETURN b", {"m": 4294967296},
     "Cypher execution error: runtime: variable-length bound `$m` must be at most 4294967295"),
    ("MATCH (a:Person)-[:KNOWS*$m..2]->(b) RETURN b", {"m": "1"},
     "Cypher execution error: runtime: variable-length bound `$m` must be an integer, got STRING"),
    ("MATCH (a:Person)-[:KNOWS*$m..2]->(b) RETURN b", {"m": -1},
     "Cypher execution error: runtime: variable-length bound `$m` must be non-negative"),
    ("MATCH (a:Person)-[:KNOWS*$m..2]->(b) RETURN b", {"m": 3},
     "Cypher execution error: runtime: variable-length range resolves to *3..2 (max < min)"),
])
def test_execution_errors(c, query, params, message):
    with pytest.raises(RuntimeError) as e:
        c.cypher(query, params)
    assert str(e.value) == message


def test_limit_and_ranges_from_parameters(c):
    assert c.cypher("UNWIND [1, 2, 3] AS x RETURN x SKIP $s LIMIT $n", {"s": 1, "n": 0}).rows() == []
    assert c.cypher("UNWIND [1, 2, 3] AS x RETURN x SKIP $s LIMIT $n", {"s": 1, "n": 1}).rows() == [{"x": 2}]
    # Equal bounds are a valid range; the largest 32-bit bound is accepted.
    for m in (2, 4294967295):
        assert c.cypher("MATCH (a:Person)-[:KNOWS*2..$m]->(b) RETURN b", {"m": m}).rows() == []


def test_unknown_procedure_namespace(c):
    with pytest.raises(RuntimeError) as e:
        c.cypher("CALL db.labels()")
    assert str(e.value) == ("Cypher execution error: unknown procedure namespace `db` "
                            "(supported: `algo`, `search`, `db.index.vector`)")


def test_show_statements():
    c = korvel.Client("memory://show")
    for statement in ["SHOW INDEXES", "SHOW CONSTRAINTS"]:
        empty = c.cypher(statement)
        assert (empty.columns, empty.rows()) == (["name", "type", "entityType", "labelsOrTypes", "properties"], [])
    c.cypher("CREATE VECTOR INDEX vec ON :Doc(emb) METRIC cosine DIMENSION 3")
    c.cypher("CREATE INDEX ON :User(email)")
    c.cypher("CREATE FULLTEXT INDEX a_idx ON :Doc(title, body)")
    rows = c.cypher("SHOW INDEXES").rows()
    assert [(r["name"], r["type"], r["entityType"], r["labelsOrTypes"], r["properties"]) for r in rows] == [
        # A full-text index keeps its properties sorted.
        ("a_idx", "FULLTEXT", "NODE", ["Doc"], ["body", "title"]),
        ("index_User_email", "RANGE", "NODE", ["User"], ["email"]),
        ("vec", "VECTOR", "NODE", ["Doc"], ["emb"]),
    ]
    c.cypher("CREATE CONSTRAINT FOR (p:Person) REQUIRE p.email IS UNIQUE")
    c.cypher("CREATE CONSTRAINT FOR (a:Account) REQUIRE (a.bank, a.number) IS UNIQUE")
    rows = c.cypher("SHOW CONSTRAINTS").rows()
    assert [(r["name"], r["type"], r["labelsOrTypes"], r["properties"]) for r in rows] == [
        ("uniq_Account_bank_number", "UNIQUENESS", ["Account"], ["bank", "number"]),
        ("uniq_Person_email", "UNIQUENESS", ["Person"], ["email"]),
    ]


def test_counts_agree_with_scans_over_writes_and_tombstones():
    # The count of a label is answered without a scan; it must equal the scan's row count over
    # flushed rows, later overwrites, tombstones and a label change.
    c = korvel.Client("memory://counts")
    for i in range(1, 31):
        c.upsert_node("P", nid(i), {"i": i})
    c.commit()
    c.flush()
    for i in range(1, 11):
        c.tombstone_node("P", nid(i))
    for i in range(25, 36):
        c.upsert_node("P", nid(i), {"i": -i})
    c.upsert_node("Q", nid(20), {})
    c.commit()
    scanned = len(c.cypher("MATCH (p:P) RETURN p.i AS i").rows())
    assert scanned == 30 - 10 - 1 + 5
    for query in ["MATCH (p:P) RETURN count(*) AS n", "MATCH (p:P) RETURN count(p) AS n",
                  "MATCH (p:P) RETURN count(p.i) AS n"]:
        assert c.cypher(query).rows() == [{"n": scanned}], query
    assert c.cypher("MATCH (n) RETURN count(*) AS n").rows() == [{"n": scanned + 1}]
