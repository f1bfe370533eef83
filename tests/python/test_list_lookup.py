"""`WHERE n.p IN list` on an indexed or unique property seeks each listed value through the index
instead of scanning the label. Whatever the list holds (duplicates, nulls, values of another
type, nested lists, no list at all) and however the nodes are stored (flushed, rewritten or
deleted in the memtable, written only to the memtable), the seek must find exactly the rows the
scan with the same predicate finds, in the same order, in both executors, the write executor and
the hop counts that start from it. The reference query hides the IN inside a comparison, which
no index seek takes."""
import uuid

import pytest

import korvel


def nid(n):
    return str(uuid.UUID(int=n))


LISTS = [
    ["a"],
    ["a", "a", "b"],
    ["a", None],
    [None],
    [],
    ["zz"],
    ["c", "z", "gone"],
    ["a", 7],
    [7.0],
    [7, 7.0],
    [True],
    [[1, 2]],
    ["a", [1, 2], None],
    "a",
    None,
]

SHAPES = [
    "MATCH (n:P) WHERE {pred} RETURN n.n AS n",
    "MATCH (n:U) WHERE {pred} RETURN n.n AS n",
    "MATCH (n) WHERE {pred} RETURN n.n AS n",
    "MATCH (n:P) WHERE {pred} AND n.n > 2 RETURN n.n AS n",
    "MATCH (n:P) WHERE {pred} RETURN n.n AS n LIMIT 2",
    "MATCH (n:P)-[:R]->(m)-[:R]->(k) WHERE {pred} RETURN count(*) AS n",
    "MATCH (k)-[:R]->(n:U) WHERE {pred} RETURN k.n AS n",
]


def fill(c, start, names):
    """Nodes start.. with the given `name`s (a missing one left out), labelled P, and U with the
    same value under the unique `key` when the value is a string."""
    for i, name in enumerate(names, start):
        props = {"n": i}
        if name is not None:
            props["name"] = name
        labels = ["P"]
        if isinstance(name, str):
            labels.append("U")
            props["key"] = name
        c.upsert_node_with_labels(labels, nid(i), props)
    c.commit()


def ring(c, count):
    for i in range(1, count + 1):
        c.upsert_edge("R", nid(i), nid(i % count + 1), {})
        c.upsert_edge("R", nid(i), nid((i * 7) % count + 1), {})
    c.commit()


def rows(c, q, value):
    return [r["n"] for r in c.cypher(q, {"v": value}).rows()]


def states(c):
    """Yields a name for each storage state the namespace passes through."""
    c.cypher("CREATE INDEX ON :P(name)")
    c.cypher("CREATE CONSTRAINT FOR (u:U) REQUIRE u.key IS UNIQUE")
    fill(c, 1, ["a", "b", "a2", 7, 7.0, [1, 2], None, True, "c"])
    ring(c, 9)
    yield "memtable only"
    c.flush()
    yield "flushed"
    fill(c, 10, ["a3", "z", 8])
    # Rewritten and deleted in the memtable over their flushed versions.
    c.upsert_node_with_labels(["P", "U"], nid(2), {"n": 2, "name": "a", "key": "a0"})
    c.upsert_node("P", nid(3), {"n": 3, "name": "b"})
    c.tombstone_node("P", nid(9))
    c.commit()
    yield "memtable over flushed"
    c.flush()
    yield "flushed twice"


@pytest.mark.parametrize("factorised", [False, True], ids=["walker", "factorised"])
def test_seeks_find_the_rows_of_the_scan(monkeypatch, factorised):
    monkeypatch.setenv("KORVEL_FACTORIZE", "1" if factorised else "0")
    c = korvel.Client(f"memory://list-lookup-{uuid.uuid4()}")
    for state in states(c):
        for shape in SHAPES:
            seek = shape.format(pred="n.name IN $v" if ":U" not in shape else "n.key IN $v")
            scan = shape.format(pred="(n.name IN $v) = true" if ":U" not in shape else "(n.key IN $v) = true")
            for value in LISTS:
                assert rows(c, seek, value) == rows(c, scan, value), (state, shape, value)


def test_writes_through_a_seek_touch_the_rows_of_the_scan():
    c = korvel.Client(f"memory://list-lookup-{uuid.uuid4()}")
    for state in states(c):
        for value in LISTS:
            touched = []
            for pred in ("n.name IN $v", "(n.name IN $v) = true"):
                q = f"MATCH (n:P) WHERE {pred} SET n.hits = coalesce(n.hits, 0) + 1 RETURN n.n AS n"
                touched.append(rows(c, q, value))
            assert touched[0] == touched[1], (state, value)
            # Both statements wrote every node they returned.
            got = {r["n"]: r["h"] for r in c.cypher("MATCH (n:P) RETURN n.n AS n, n.hits AS h").rows()}
            assert all(got[n] is not None and got[n] >= 2 for n in touched[0]), (state, value)


def test_a_list_parameter_that_is_missing_fails_like_the_scan():
    c = korvel.Client(f"memory://list-lookup-{uuid.uuid4()}")
    for _ in states(c):
        for q in ("MATCH (n:P) WHERE n.name IN $nope RETURN n", "MATCH (n:P) WHERE (n.name IN $nope) = true RETURN n"):
            with pytest.raises(RuntimeError, match=r"parameter `\$nope` not provided"):
                c.cypher(q, {})
