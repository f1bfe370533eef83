"""`UNWIND $rows AS r CREATE (...)` whose rows are not returned stages its nodes in chunks; the
same statement with RETURN makes them row by row. Both must store the same nodes in the same
LSN order, or fail with the same error and store nothing. Then the client's plan cache: one
statement text run across schema changes and parameter types answers as a fresh plan would."""
import pytest

import korvel

CREATE = "UNWIND $rows AS r CREATE (n:P:Q {a: r.a, b: r.b})"
VECTOR_INDEX = "CREATE VECTOR INDEX v ON :P(emb) METRIC cosine DIMENSION 2"
UNIQUE_A = "CREATE CONSTRAINT FOR (p:P) REQUIRE p.a IS UNIQUE"


def ids(n):
    return f"00000000-0000-0000-0000-{n:012d}"


def stored(c):
    """Every node as (lsn, labels, properties), in LSN order; ids differ between clients."""
    out = []
    for row in c.cypher("MATCH (n) RETURN n").rows():
        n = c.lookup_node(row["n"]["label"], row["n"]["id"])
        out.append((n["lsn"], n["labels"], n["properties"]))
    return sorted(out, key=lambda t: t[0])


def run(c, statement, rows):
    try:
        c.cypher(statement, {"rows": rows})
        return None
    except (RuntimeError, ValueError) as e:
        return f"{type(e).__name__}: {e}"


# (case, schema statements, CREATE statement, rows, expected error text or None)
CASES = [
    ("across chunks", [], CREATE,
     [{"a": i, "b": None if i % 3 else f"s{i}"} for i in range(9000)], None),
    ("values of every kind", [], "UNWIND $rows AS r CREATE (:P {v: r.v})",
     [{"v": v} for v in (1, -2.5, "x", True, None, [1, 2], [1.5, 2.5], b"\x00\x01")], None),
    ("fields beside expressions", [],
     "UNWIND $rows AS r CREATE (:P {a: r.a, twice: r.a * 2, k: 'k', gone: r.missing, deep: r.m.x, id: r._id})",
     [{"a": 1, "m": {"x": [1]}}, {"a": None, "m": None}, 7, {"a": 2.5, "m": {"y": 1}}], None),
    ("expression error mid-batch", [], "UNWIND $rows AS r CREATE (:P {a: r.a - 1})",
     [{"a": 1}, {"a": 2}, {"a": "x"}, {"a": 4}], "cannot"),
    ("a scalar element", [], CREATE, [{"a": 1, "b": 1}, 7, {"a": 3, "b": 3}], None),
    ("vector dimension mid-batch", [VECTOR_INDEX], "UNWIND $rows AS r CREATE (:P {emb: r.e})",
     [{"e": [1.0, 0.0]}, {"e": [0, 1]}, {"e": [1.0, 2.0, 3.0]}, {"e": [1.0, 1.0]}], "dimension constraint"),
    ("vector lists stored as vectors", [VECTOR_INDEX], "UNWIND $rows AS r CREATE (:P {emb: r.e})",
     [{"e": [1.0, 0.0]}, {"e": [0, 1]}, {"e": None}], None),
    ("given ids", [], "UNWIND $rows AS r CREATE (:P {_id: r.id, a: r.a})",
     [{"id": ids(i), "a": i} for i in range(1, 5)], None),
    ("given id taken earlier in the batch", [], "UNWIND $rows AS r CREATE (:P {_id: r.id, a: r.a})",
     [{"id": ids(1), "a": 1}, {"id": ids(2), "a": 2}, {"id": ids(1), "a": 3}], "conflicts with an existing node"),
    ("unique key repeated mid-batch", [UNIQUE_A], CREATE,
     [{"a": 1, "b": 1}, {"a": 2, "b": 2}, {"a": 1, "b": 3}], "already exists (unique constraint)"),
    ("unique keys distinct", [UNIQUE_A], CREATE, [{"a": i, "b": i} for i in range(50)], None),
]


def both_paths(store, setup, statement, returning, rows, error):
    """Runs the statement as is (batched) and with RETURN (row by row), each on a fresh client of
    `store(path)` after `setup`; both must fail alike (with `error` in the text) or both succeed.
    The clients."""
    out = {}
    for path, text in (("batched", statement), ("row", statement + returning)):
        c = korvel.Client(store(path))
        for s in setup:
            c.cypher(s)
        out[path] = (c, run(c, text, rows))
    (batched, batched_error), (row, row_error) = out["batched"], out["row"]
    assert batched_error == row_error
    if error is None:
        assert batched_error is None
    else:
        assert error in batched_error
    return batched, row


@pytest.mark.parametrize("case,schema,statement,rows,error", CASES, ids=[c[0] for c in CASES])
def test_batched_create_stores_what_the_row_path_stores(tmp_path, case, schema, statement, rows, error):
    def store(path):
        return f"file://{tmp_path}/{path}?ns=t"

    # A committed node before the statement: a failure must leave it and add nothing.
    batched, row = both_paths(store, schema + ["CREATE (:Before {a: 0})"], statement, " RETURN 1 AS one",
                              rows, error)
    if error is None:
        assert len(stored(batched)) == len(rows) + 1
    else:
        assert [labels for _, labels, _ in stored(batched)] == [["Before"]]
    expected = stored(row)
    assert stored(batched) == expected
    # What a reopen reads (the WAL replayed), and then the tables a flush writes, are the same.
    del batched, row
    reopened = korvel.Client(store("batched"))
    assert stored(reopened) == expected
    reopened.flush()
    assert stored(reopened) == expected


def test_batched_create_after_direct_writes_in_the_same_batch():
    """Direct writes staged before the statement commit with it, and LSNs continue after them."""
    c = korvel.Client("memory://bulk-direct")
    c.upsert_node("Before", ids(9), {"a": 0})
    c.cypher(CREATE, {"rows": [{"a": 1, "b": 1}, {"a": 2, "b": 2}]})
    lsns = [lsn for lsn, _, _ in stored(c)]
    assert lsns == sorted(lsns) and len(set(lsns)) == 3
    assert [p for _, _, p in stored(c)] == [{"a": 0}, {"a": 1, "b": 1}, {"a": 2, "b": 2}]


MERGE = ("UNWIND $rows AS r MERGE (p:P {email: r.email}) ON CREATE SET p.n = r.n, p.tag = r.tag "
         "ON MATCH SET p.m = r.n - 1, p.seen = coalesce(p.seen, 0) + 1")
# (case, rows, expected error text or None); the store holds a@x and b@x first, emails unique
# and `tag` unique too.
MERGE_CASES = [
    ("new and existing keys, repeated in the batch",
     [{"email": e, "n": i, "tag": f"t{i}"} for i, e in enumerate(["a@x", "c@x", "c@x", "a@x", "d@x", "c@x"])], None),
    ("a SET item taking a unique value mid-batch",
     [{"email": "c@x", "n": 1, "tag": "t1"}, {"email": "d@x", "n": 2, "tag": "old"}], "already held by another node"),
    ("a SET item failing to evaluate mid-batch",
     [{"email": "c@x", "n": 1, "tag": "t1"}, {"email": "a@x", "n": "x", "tag": "t2"}], "cannot apply"),
]


@pytest.mark.parametrize("case,rows,error", MERGE_CASES, ids=[c[0] for c in MERGE_CASES])
def test_batched_merge_stores_what_the_row_path_stores(case, rows, error):
    setup = ["CREATE CONSTRAINT FOR (p:P) REQUIRE p.email IS UNIQUE",
             "CREATE CONSTRAINT FOR (p:P) REQUIRE p.tag IS UNIQUE",
             "UNWIND ['a@x', 'b@x'] AS e CREATE (:P {email: e, tag: CASE e WHEN 'b@x' THEN 'old' END})"]
    batched, row = both_paths(lambda path: f"memory://merge-{path}", setup, MERGE, " RETURN p.email AS e", rows, error)
    if error is not None:
        assert len(stored(batched)) == 2
    assert stored(batched) == stored(row)


# ---- The plan cache.

SIMILAR = "MATCH (n:D) RETURN n.name AS name ORDER BY cosine_similarity(n.emb, $q) DESC LIMIT 5"


def test_a_cached_plan_follows_index_changes():
    """With a vector index the ordered similarity query leaves out nodes without a vector; without
    one their null scores sort first. The same text must take the plan the schema gives now."""
    c = korvel.Client("memory://plans-vector")
    c.cypher("CREATE (:D {name: 'with', emb: [1.0, 0.0]}), (:D {name: 'without'})")
    q = {"q": [1.0, 0.0]}
    unindexed = [{"name": "without"}, {"name": "with"}]
    assert c.cypher(SIMILAR, q).rows() == unindexed
    c.cypher("CREATE VECTOR INDEX d ON :D(emb) METRIC cosine DIMENSION 2")
    assert c.cypher(SIMILAR, q).rows() == [{"name": "with"}]
    c.cypher("DROP VECTOR INDEX d")
    assert c.cypher(SIMILAR, q).rows() == unindexed


def test_a_cached_plan_follows_constraints_and_indexes():
    """A lookup planned before a property index or a unique constraint existed, and after: the
    same answers, for writes made between the runs too."""
    c = korvel.Client("memory://plans-unique")
    lookup = "MATCH (p:P {k: $k}) RETURN p.name AS name ORDER BY name"
    create = "CREATE (:P {k: $k, name: $name})"
    c.cypher(create, {"k": 1, "name": "a"})
    assert c.cypher(lookup, {"k": 1}).rows() == [{"name": "a"}]
    c.cypher("CREATE INDEX ON :P(k)")
    c.cypher(create, {"k": 2, "name": "b"})
    assert c.cypher(lookup, {"k": 2}).rows() == [{"name": "b"}]
    c.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.k IS UNIQUE")
    with pytest.raises(RuntimeError, match="already exists"):
        c.cypher(create, {"k": 2, "name": "c"})
    c.cypher(create, {"k": "2", "name": "c"})
    assert c.cypher(lookup, {"k": 2}).rows() == [{"name": "b"}]
    assert c.cypher(lookup, {"k": "2"}).rows() == [{"name": "c"}]


@pytest.mark.parametrize("unique", [False, True])
def test_one_text_across_parameter_types(unique):
    """One plan serves every parameter type: each answer equals a fresh client's."""
    values = [1, "1", 1.5, True, None, [1, 2], "x"]
    lookup = "MATCH (p:P {k: $k}) RETURN p.i AS i ORDER BY i"
    update = "MATCH (p:P {k: $k}) SET p.seen = coalesce(p.seen, 0) + 1"

    def client(name):
        c = korvel.Client(f"memory://{name}")
        if unique:
            c.cypher("CREATE CONSTRAINT FOR (p:P) REQUIRE p.k IS UNIQUE")
        c.cypher("UNWIND $rows AS r CREATE (:P {k: r.k, i: r.i})",
                 {"rows": [{"k": v, "i": i} for i, v in enumerate(values) if v is not None]})
        return c

    warm = client("types-warm")
    for k in values:
        warm.cypher(update, {"k": k})
        fresh = client("types-fresh")
        fresh.cypher(update, {"k": k})
        assert warm.cypher(lookup, {"k": k}).rows() == fresh.cypher(lookup, {"k": k}).rows(), k
    seen = warm.cypher("MATCH (p:P) RETURN p.i AS i, p.seen AS seen ORDER BY i").rows()
    assert seen == [{"i": i, "seen": 1} for i, v in enumerate(values) if v is not None]


def test_a_failing_text_is_not_cached_as_a_plan():
    """A text that fails to plan fails again with the same error; a schema statement run twice
    runs twice (IF NOT EXISTS makes the second a no-op, without it the second fails)."""
    c = korvel.Client("memory://plans-failures")
    texts = []
    for _ in range(2):
        with pytest.raises(ValueError) as e:
            c.cypher("MATCH (n) RETURN m")
        texts.append(str(e.value))
    assert texts[0] == texts[1]
    c.cypher("CREATE INDEX IF NOT EXISTS FOR (n:P) ON (n.k)")
    c.cypher("CREATE INDEX IF NOT EXISTS FOR (n:P) ON (n.k)")
    c.cypher("CREATE (:P {k: 1})")
    assert c.cypher("MATCH (p:P {k: 1}) RETURN count(p) AS c").rows() == [{"c": 1}]
