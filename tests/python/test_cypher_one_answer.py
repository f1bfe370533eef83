"""One question, one answer: a node bound through a zero-length hop, a label test or a procedure is
the whole node (reads see all of it, writes keep what they do not change); unique lookups answer
as `=` does; a uniqueness constraint refuses what its index would fold together; the edge count
skips edges whose endpoint is gone."""
import math
import uuid

import pytest

import korvel


def nid(n):
    return str(uuid.UUID(int=n))


def client(name):
    return korvel.Client(f"memory://one-answer-{name}-{uuid.uuid4()}")


def nodes(c):
    """Every live node as (labels, properties), sorted by its `name`."""
    rows = c.cypher("MATCH (n) RETURN labels(n) AS l, properties(n) AS p").rows()
    return sorted(((sorted(r["l"]), r["p"]) for r in rows), key=lambda lp: lp[1].get("name", ""))


@pytest.fixture
def chain():
    # (s:Start {name, keep})-[:NEXT {w: 1}]->(m:Mid {name}), as in the report.
    c = client("chain")
    c.cypher("CREATE (s:Start {name: 's', keep: 1})-[:NEXT {w: 1}]->(m:Mid {name: 'm'})")
    return c


def test_a_zero_length_hop_reads_the_whole_node(chain):
    assert chain.cypher("MATCH (s:Start)-[:NEXT*0..1]->(t) RETURN t.name AS n ORDER BY n").rows() == [
        {"n": "m"}, {"n": "s"}]
    assert chain.cypher("MATCH (s:Start)-[:NEXT*0..1]->(t) WHERE t.keep = 1 RETURN t.name AS n").rows() == [
        {"n": "s"}]
    whole = chain.cypher("MATCH (s:Start)-[:NEXT*0..0]->(t) RETURN t").first()["t"]
    assert whole["labels"] == ["Start"] and whole["properties"] == {"keep": 1, "name": "s"}
    # The same through a parameter minimum, and with the source first carried by WITH.
    assert chain.cypher("MATCH (s:Start)-[:NEXT*$lo..1]->(t) RETURN t.name AS n ORDER BY n",
                        {"lo": 0}).rows() == [{"n": "m"}, {"n": "s"}]
    assert chain.cypher("MATCH (s:Start) WITH s MATCH (s)-[:NEXT*0..1]->(t) RETURN t.name AS n ORDER BY n"
                        ).rows() == [{"n": "m"}, {"n": "s"}]
    # A source whose labels alone were tested by the hop that reached it.
    assert chain.cypher("MATCH (s)-[:NEXT]->(m:Mid) MATCH (m)-[*0..1]->(t) RETURN t.name AS n").rows() == [
        {"n": "m"}]
    # A procedure's bare node as the source.
    assert chain.cypher("CALL algo.degree() YIELD node_id MATCH (node_id)-[:NEXT*0..0]->(t:Start) "
                        "RETURN t.name AS n").rows() == [{"n": "s"}]


# Each write reaches the Start node through a binding a read may have stripped; the node keeps
# its other labels and properties. (statement, Start's labels after, Start's properties after)
WRITES_THROUGH_STRIPPED_BINDINGS = [
    ("MATCH (s:Start)-[:NEXT*0..1]->(t) SET t.seen = true",
     ["Start"], {"keep": 1, "name": "s", "seen": True}),
    ("MATCH (s:Start)-[:NEXT*0..1]->(t) SET t += {seen: 1}",
     ["Start"], {"keep": 1, "name": "s", "seen": 1}),
    ("MATCH (s:Start)-[:NEXT*0..1]->(t) SET t:Seen",
     ["Seen", "Start"], {"keep": 1, "name": "s"}),
    ("MATCH (s:Start)-[:NEXT*0..1]->(t) REMOVE t.name",
     ["Start"], {"keep": 1}),
    ("MATCH (s:Start)-[:NEXT*$lo..1]->(t) SET t.seen = true",
     ["Start"], {"keep": 1, "name": "s", "seen": True}),
    ("MATCH (s:Start) WITH s MATCH (s)-[:NEXT*0..1]->(t) SET t.seen = true",
     ["Start"], {"keep": 1, "name": "s", "seen": True}),
    ("MATCH (s:Start)-[:NEXT*0..1]->(t) FOREACH (i IN [1] | SET t.seen = i)",
     ["Start"], {"keep": 1, "name": "s", "seen": 1}),
    ("MATCH (s:Start)-[:NEXT*0..0]->(t) MERGE (t)-[:NEXT]->(m:Mid {name: 'm'}) ON MATCH SET t.seen = 2",
     ["Start"], {"keep": 1, "name": "s", "seen": 2}),
    # The scan reads only `keep` for its filter; the SET goes through the zero-length copy.
    ("MATCH (s:Start)-[:NEXT*0..1]->(t) WHERE s.keep = 1 SET t.seen = true",
     ["Start"], {"keep": 1, "name": "s", "seen": True}),
    # A procedure names nodes by id alone.
    ("CALL algo.degree() YIELD node_id, degree SET node_id.deg = degree",
     ["Start"], {"deg": 1, "keep": 1, "name": "s"}),
    ("CALL algo.degree() YIELD node_id SET node_id:Seen",
     ["Seen", "Start"], {"keep": 1, "name": "s"}),
    ("CALL algo.degree() YIELD node_id REMOVE node_id.name",
     ["Start"], {"keep": 1}),
    # A target whose labels alone were tested, reached again by a zero-length hop.
    ("MATCH (x:Mid)<-[:NEXT]-(s:Start) MATCH (s)-[*0..0]->(t) SET t.seen = true",
     ["Start"], {"keep": 1, "name": "s", "seen": True}),
]


@pytest.mark.parametrize("statement,labels,properties", WRITES_THROUGH_STRIPPED_BINDINGS)
def test_a_write_through_a_stripped_binding_keeps_the_rest_of_the_node(chain, statement, labels, properties):
    chain.cypher(statement, {"lo": 0})
    start = [lp for lp in nodes(chain) if lp[1].get("name", "s") == "s" and "Mid" not in lp[0]]
    assert start == [(labels, properties)], statement
    # The relationship's own property is untouched.
    assert chain.cypher("MATCH (:Start)-[r:NEXT]->(:Mid) RETURN r.w AS w").rows() == [{"w": 1}]


def test_a_write_to_a_procedure_node_that_does_not_exist_fails():
    # algo.degree names the missing endpoint of a dangling edge; a SET must not make it up.
    c = client("ghost")
    c.upsert_node("A", nid(1), {"k": 1})
    c.upsert_edge("T", nid(1), nid(9), {})
    c.commit()
    with pytest.raises(RuntimeError) as e:
        c.cypher("CALL algo.degree() YIELD node_id, degree SET node_id.deg = degree")
    assert str(e.value) == ("Cypher execution error: runtime: write target `node_id` is node "
                            f"{nid(9)}, which does not exist")
    assert nodes(c) == [(["A"], {"k": 1})]


def test_set_on_a_relationship_keeps_its_other_properties(chain):
    chain.cypher("MATCH (a)-[r:NEXT]->(b) SET r.v = 2")
    assert chain.cypher("MATCH ()-[r:NEXT]->() RETURN properties(r) AS p").rows() == [{"p": {"v": 2, "w": 1}}]


@pytest.mark.parametrize("flushed", [False, True])
def test_unique_lookups_answer_as_equality(flushed, monkeypatch):
    c = client("unique")
    c.cypher("CREATE CONSTRAINT FOR (u:U) REQUIRE u.x IS UNIQUE")
    # 1 and 1.0 are two keys of the index, and both equal 1.
    c.cypher("CREATE (:U {x: 1, n: 'int'}), (:U {x: 1.0, n: 'float'}), (:U {x: 2.5, n: 'other'})")
    if flushed:
        c.flush()
    for value in (1, 1.0):
        for factorized in ("0", "1"):
            monkeypatch.setenv("KORVEL_FACTORIZE", factorized)
            direct = c.cypher("MATCH (u:U) WHERE u.x = $v RETURN u.n AS n ORDER BY n", {"v": value}).rows()
            computed = c.cypher("MATCH (u:U) WHERE u.x + 0 = $v RETURN u.n AS n ORDER BY n", {"v": value}).rows()
            assert direct == computed == [{"n": "float"}, {"n": "int"}], (value, factorized)
    monkeypatch.delenv("KORVEL_FACTORIZE")
    # The write path's lookup finds both as well.
    c.cypher("MATCH (u:U) WHERE u.x = 1 SET u.hit = true")
    assert c.cypher("MATCH (u:U) WHERE u.hit RETURN u.n AS n ORDER BY n").rows() == [{"n": "float"}, {"n": "int"}]
    c.cypher("UNWIND [1.0] AS v MATCH (u:U) WHERE u.x = v SET u.again = true")
    assert c.cypher("MATCH (u:U) WHERE u.again RETURN count(*) AS n").rows() == [{"n": 2}]


@pytest.mark.parametrize("values,duplicate", [
    ([0.0, -0.0], "x=F64(-0.0)"),
    ([-0.0, 0.0], "x=F64(0.0)"),
    ([1, 1.0], None),       # two keys
    ([math.nan, math.nan], None),  # NaN has no key
    ([1, "1"], None),
])
def test_create_constraint_refuses_what_the_index_folds(values, duplicate):
    c = client("constraint")
    for i, v in enumerate(values):
        c.upsert_node("U", nid(i + 1), {"x": v})
    c.commit()
    if duplicate is None:
        c.cypher("CREATE CONSTRAINT FOR (u:U) REQUIRE u.x IS UNIQUE")
        return
    with pytest.raises(RuntimeError) as e:
        c.cypher("CREATE CONSTRAINT FOR (u:U) REQUIRE u.x IS UNIQUE")
    assert str(e.value) == ("korvel storage error: precondition failed: cannot create unique constraint on "
                            f"U(x): duplicate ({duplicate}) already exists")
    # Without the constraint both nodes stay found by `=`.
    assert c.cypher("MATCH (u:U) WHERE u.x = 0.0 RETURN count(*) AS n").rows() == [{"n": 2}]


@pytest.mark.parametrize("flushed", [False, True])
def test_the_edge_count_skips_edges_of_missing_nodes(flushed):
    c = client("count")
    for i in (1, 2, 3):
        c.upsert_node("A", nid(i), {})
    c.upsert_edge("T", nid(1), nid(2), {})
    c.upsert_edge("T", nid(1), nid(3), {})
    c.upsert_edge("T", nid(2), nid(2), {})   # a self-loop
    c.upsert_edge("T", nid(2), nid(9), {})   # to a node never written
    c.commit()
    if flushed:
        c.flush()
    c.tombstone_node("A", nid(3))
    c.commit()
    shortcut = c.cypher("MATCH ()-[r:T]->() RETURN count(r) AS c").rows()
    general = c.cypher("MATCH ()-[r:T]->() RETURN count(r) AS c, count(*) AS n").rows()
    assert shortcut == [{"c": 2}]
    assert general == [{"c": 2, "n": 2}]
    assert c.cypher("MATCH ()-[r:T]->() RETURN count(*) AS c").rows() == [{"c": 2}]
