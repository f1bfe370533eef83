"""Cypher write statements from Python: each is committed whole before `cypher` returns, or
leaves nothing (earlier staged direct writes included)."""
import uuid

import pytest

import korvel

A = "00000000-0000-0000-0000-000000000001"


def nid(n):
    return str(uuid.UUID(int=n))


@pytest.fixture
def c():
    return korvel.Client("memory://cypher-write")


def test_create_with_a_given_id(c):
    r = c.cypher("CREATE (n:Person {name: 'A', _id: $id}) RETURN n", {"id": A})
    assert r.columns == ["n"]
    assert r.first()["n"] == {"_kind": "node", "id": A, "label": "Person", "labels": ["Person"],
                              "properties": {"name": "A"}}
    assert c.lookup_node("Person", A)["schema_version"] == 1
    with pytest.raises(RuntimeError) as e:
        c.cypher("CREATE (n:Person {name: 'A', _id: $id}) RETURN n", {"id": A})
    assert str(e.value) == ("Cypher execution error: constraint violation: CREATE with _id "
                            "00000000-0000-0000-0000-000000000001 conflicts with an existing node")


def test_set_null_semantics(c):
    c.cypher("CREATE (:Person {name: 'A', _id: $id})", {"id": A})
    c.cypher("MATCH (n:Person {name:'A'}) SET n.p = null")
    assert c.lookup_node("Person", A)["properties"] == {"name": "A", "p": None}
    c.cypher("MATCH (n:Person {name:'A'}) SET n += {p: null}")
    assert c.lookup_node("Person", A)["properties"] == {"name": "A"}
    with pytest.raises(RuntimeError) as e:
        c.cypher("MATCH (n:Person {name:'A'}) SET n = 5")
    assert str(e.value) == ("Cypher execution error: runtime: SET n = requires a map, node, or "
                            "relationship, got INTEGER")


def test_unique_constraint_through_cypher(c):
    c.cypher("CREATE CONSTRAINT FOR (u:User) REQUIRE u.email IS UNIQUE")
    c.cypher("CREATE (:User {email:'a@x'})")
    with pytest.raises(RuntimeError) as e:
        c.cypher("CREATE (:User {email:'a@x'})")
    # The value is quoted as Cypher writes it.
    assert str(e.value) == ("Cypher execution error: constraint violation: User.email = 'a@x' "
                            "already exists (unique constraint)")
    assert c.cypher("MATCH (u:User) RETURN count(u) AS n").rows() == [{"n": 1}]


def test_a_failing_write_discards_earlier_staged_direct_writes(c):
    c.upsert_node("L", nid(12), {})
    with pytest.raises(RuntimeError) as e:
        c.cypher("UNWIND 1 AS x CREATE (:Q)")
    assert str(e.value) == "Cypher execution error: runtime: UNWIND requires a list; got INTEGER"
    assert c.commit() is None
    assert c.lookup_node("L", nid(12)) is None
    c.upsert_node("L", nid(12), {})
    c.cypher("CREATE (:Q)")
    assert c.lookup_node("L", nid(12)) is not None


def test_delete_guard_and_detach(c):
    c.cypher("CREATE (a:P {k:1})-[:KNOWS]->(b:P {k:2})")
    a_id = c.cypher("MATCH (a:P {k:1}) RETURN a").first()["a"]["id"]
    with pytest.raises(RuntimeError) as e:
        c.cypher("MATCH (a:P {k:1}) DELETE a")
    assert str(e.value) == ("Cypher execution error: runtime: cannot DELETE a node that still has "
                            "relationships (found KNOWS); use DETACH DELETE to remove the node and its "
                            "relationships")
    c.cypher("MATCH (a:P {k:1}) DETACH DELETE a")
    assert c.out_edges("KNOWS", a_id) == []


def test_foreach(c):
    with pytest.raises(RuntimeError) as e:
        c.cypher("FOREACH (x IN 1 | CREATE (:F))")
    assert str(e.value) == "Cypher execution error: runtime: FOREACH requires a list; got INTEGER"
    c.cypher("CREATE (:Person {name: 'A'})")
    c.cypher("MATCH (n:Person {name:'A'}) SET n.c = 0")
    c.cypher("MATCH (n:Person {name:'A'}) FOREACH (x IN [1,2,3] | SET n.c = n.c + x)")
    assert c.cypher("MATCH (n:Person {name:'A'}) RETURN n.c AS c").rows() == [{"c": 6}]


def test_merge_is_idempotent(c):
    q = "MERGE (p:Person {email:$e}) ON CREATE SET p.created = true ON MATCH SET p.seen = true RETURN p"
    c.cypher(q, {"e": "m@x"})
    second = c.cypher(q, {"e": "m@x"}).first()["p"]["properties"]
    assert second == {"created": True, "email": "m@x", "seen": True}
    assert c.cypher("MATCH (p:Person) RETURN count(p) AS n").rows() == [{"n": 1}]
    c.cypher("CREATE CONSTRAINT FOR (u:User) REQUIRE u.email IS UNIQUE")
    c.cypher("CREATE (:User {email:'a@x'})")
    with pytest.raises(RuntimeError) as e:
        c.cypher("MERGE (:User {email:'a@x', name:'Z'})")
    assert "already exists (unique constraint)" in str(e.value)


@pytest.mark.parametrize("chunk", ["2", None, "+64"])
def test_correlated_merge(monkeypatch, chunk):
    if chunk is None:
        monkeypatch.delenv("KORVEL_CORRELATED_WRITE_CHUNK_ROWS", raising=False)
    else:
        monkeypatch.setenv("KORVEL_CORRELATED_WRITE_CHUNK_ROWS", chunk)
    c = korvel.Client("memory://correlated")
    c.cypher("CREATE CONSTRAINT FOR (u:User) REQUIRE u.email IS UNIQUE")
    rows = [{"e": "k1"}, {"e": "k1"}, {"e": "k2"}, {"e": "k1"}, {"e": "k3"}]
    c.cypher("UNWIND $rows AS r MERGE (u:User {email: r.e}) ON CREATE SET u.n = 1 "
             "ON MATCH SET u.n = u.n + 1", {"rows": rows})
    got = c.cypher("MATCH (u:User) RETURN u.email AS e, u.n AS n ORDER BY e").rows()
    assert got == [{"e": "k1", "n": 3}, {"e": "k2", "n": 1}, {"e": "k3", "n": 1}]


def test_vector_index_dimension(c):
    c.cypher("CREATE VECTOR INDEX v ON :Doc(emb) METRIC cosine DIMENSION 3")
    c.cypher("CREATE (:Doc {emb: [1, 2.5, 3], _id: $id})", {"id": A})
    assert c.lookup_node("Doc", A)["properties"]["emb"] == [1.0, 2.5, 3.0]
    with pytest.raises(RuntimeError) as e:
        c.cypher("CREATE (:Doc {emb: [1, 2]})")
    assert str(e.value) == ("Cypher execution error: constraint violation: Doc.emb embedding has dim 2 "
                            "but vector index `v` declares 3 (dimension constraint)")
