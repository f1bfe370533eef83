"""Relationship patterns through Client.cypher: optional hops, named paths, pattern predicates,
shortest paths, and LIMIT and DISTINCT over expansions, over flushed and memtable edges."""
import pytest

import korvel


def nid(n):
    return f"0190a8f0-0000-7000-8000-{n:012x}"


A, B1, B2, B3, T = nid(1), nid(2), nid(3), nid(4), nid(5)


@pytest.fixture(params=["0", "1"])
def c(request, monkeypatch):
    """A knows B1, B2 and B3 (two of them flushed); B1 knows B2; B3 is tagged T."""
    monkeypatch.setenv("KORVEL_ADJACENCY", request.param)
    client = korvel.Client("memory://expand")
    for id_, name in [(A, "A"), (B1, "B1"), (B2, "B2"), (B3, "B3")]:
        client.upsert_node("Person", id_, {"name": name})
    client.upsert_node("Tag", T, {"name": "T"})
    client.upsert_edge("KNOWS", A, B1, {"since": 1})
    client.upsert_edge("KNOWS", A, B3, {"since": 3})
    client.commit()
    client.flush()
    client.upsert_edge("KNOWS", A, B2, {"since": 2})
    client.upsert_edge("KNOWS", B1, B2, {})
    client.upsert_edge("TAGGED", B3, T, {})
    client.commit()
    return client


def rows(client, query, **params):
    return client.cypher(query, params or None).rows()


@pytest.mark.parametrize("query, expected", [
    ("MATCH (a:Person {name: 'A'})-[r:KNOWS]->(b) RETURN b.name AS b, r.since AS s",
     [{"b": "B1", "s": 1}, {"b": "B2", "s": 2}, {"b": "B3", "s": 3}]),
    ("MATCH (a:Person {name: 'A'})-[r:KNOWS*0..1]->(b) RETURN b.name AS b, size(r) AS n",
     [{"b": "A", "n": 0}, {"b": "B1", "n": 1}, {"b": "B2", "n": 1}, {"b": "B3", "n": 1}]),
    # Only the first hop exists: both later variables are null.
    ("MATCH (a:Person {name: 'B3'}) OPTIONAL MATCH (a)-->(b)-->(c) RETURN b, c", [{"b": None, "c": None}]),
    ("MATCH (a:Person {name: 'B2'}) OPTIONAL MATCH p = (a)-[:KNOWS]->(b) RETURN p", [{"p": None}]),
    ("MATCH (a:Person {name: 'B2'}) OPTIONAL MATCH p = (a)-[:KNOWS*]->(b) RETURN p", [{"p": None}]),
    ("MATCH p = (a:Person {name: 'A'})-[*0..1]->(b:Person {name: 'B1'})-[*0..1]->(c:Person {name: 'B2'}) "
     "RETURN length(p) AS l, [n IN nodes(p) | n.name] AS names", [{"l": 2, "names": ["A", "B1", "B2"]}]),
    ("MATCH (n:Person), (m:Person) WHERE (n)-->(m) RETURN n.name AS n, m.name AS m ORDER BY n, m",
     [{"n": "A", "m": "B1"}, {"n": "A", "m": "B2"}, {"n": "A", "m": "B3"}, {"n": "B1", "m": "B2"}]),
    ("MATCH (a)-->(b) WHERE NOT (b:Person) RETURN b.name AS b", [{"b": "T"}]),
    ("MATCH (a)-[r]->(b:Tag) RETURN [x IN [1] | b.name] AS names", [{"names": ["T"]}]),
    ("MATCH (a:Person {name: 'A'}), (c:Person {name: 'B2'}) MATCH p = shortestPath((a)-[*..3]->(c)) "
     "RETURN length(p) AS l", [{"l": 1}]),
    ("MATCH (a:Person {name: 'A'}), (c:Person {name: 'B2'}) MATCH p = allShortestPaths((a)-[*..3]->(c)) "
     "RETURN length(p) AS l", [{"l": 1}]),
    ("MATCH (a:Person)-[:KNOWS*1..3]->(b) RETURN DISTINCT b.name AS b ORDER BY b",
     [{"b": "B1"}, {"b": "B2"}, {"b": "B3"}]),
    ("MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b LIMIT 2",
     [{"a": "A", "b": "B1"}, {"a": "A", "b": "B2"}]),
])
def test_patterns(c, query, expected):
    assert rows(c, query) == expected


def test_a_missing_range_parameter_fails_with_its_name(c):
    with pytest.raises(RuntimeError, match=r"variable-length bound parameter `\$m` not provided"):
        rows(c, "MATCH (a)-[:KNOWS*1..$m]->(b) RETURN DISTINCT b.name AS b")
    assert rows(c, "MATCH (a:Person {name: 'B1'})-[:KNOWS*1..$m]->(b) RETURN DISTINCT b.name AS b", m=2) == [
        {"b": "B2"}]
