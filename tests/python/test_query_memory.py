"""The memory budget of a Cypher request (KORVEL_QUERY_MEMORY_BYTES, read when a Client opens):
a request whose rows or paths outgrow it fails naming the operator and the budget, stages
nothing, and leaves the client usable."""
import pytest

import korvel

BUDGET = 1 << 20


def refusal(op, budget=BUDGET):
    return (f"Cypher execution error: query exceeded its memory budget of {budget} bytes in {op} "
            "(set KORVEL_QUERY_MEMORY_BYTES to change the budget)")


# Both read executors charge what they hold: the row walker and the factorised one.
@pytest.fixture(params=["walker", "factorised"])
def c(tmp_path, monkeypatch, request):
    uri = f"file://{tmp_path}/store?ns=budget"
    monkeypatch.delenv("KORVEL_QUERY_MEMORY_BYTES", raising=False)
    if request.param == "factorised":
        monkeypatch.setenv("KORVEL_FACTORIZE", "1")
    else:
        monkeypatch.delenv("KORVEL_FACTORIZE", raising=False)
    build = korvel.Client(uri)
    build.cypher("UNWIND range(0, 59) AS i CREATE (:N {i: i, name: 'node ' + toString(i)})")
    for step in (1, 7, 11):
        build.cypher("MATCH (a:N), (b:N) WHERE b.i = (a.i + $s) % 60 CREATE (a)-[:R]->(b)", {"s": step})
    del build
    monkeypatch.setenv("KORVEL_QUERY_MEMORY_BYTES", str(BUDGET))
    c = korvel.Client(uri)
    # Read once, when the client opens.
    monkeypatch.setenv("KORVEL_QUERY_MEMORY_BYTES", "1")
    return c


@pytest.mark.parametrize("query, op", [
    # Paths multiply by three per hop.
    ("MATCH (a:N)-[*1..6]->(b) RETURN a.name, b.name", "Expand"),
    ("MATCH p = (a:N)-[*1..6]->(b) RETURN length(p) AS n", "Expand"),
    # 216,000 rows of three nodes each.
    ("MATCH (a:N), (b:N), (c:N) RETURN a, b, c", "CrossProduct"),
    ("MATCH (a:N), (b:N), (c:N) CREATE (:X)", "CrossProduct"),
])
def test_a_request_past_its_budget_fails_and_stages_nothing(c, query, op):
    c.upsert_node("X", "00000000-0000-0000-0000-0000000000aa", {})
    with pytest.raises(RuntimeError) as e:
        c.cypher(query)
    assert str(e.value) == refusal(op)
    # The request staged nothing. A failing write statement drops the staged batch, the earlier
    # upsert with it; a failing read leaves it staged.
    c.commit()
    assert c.cypher("MATCH (n:X) RETURN count(n) AS c").first()["c"] == (0 if "CREATE" in query else 1)
    assert c.cypher("MATCH (a:N {i: 0})-[:R]->(b) RETURN b.i AS i ORDER BY i").rows() == [
        {"i": 1}, {"i": 7}, {"i": 11}]


def test_counting_paths_holds_none_of_them(c):
    # 60 sources, 3 + 9 + ... + 729 paths each: counted within the budget the rows would break.
    assert c.cypher("MATCH (a:N)-[*1..6]->(b) RETURN count(*) AS c").first()["c"] == 60 * 1092


def test_the_default_budget_lets_ordinary_requests_through(monkeypatch):
    monkeypatch.delenv("KORVEL_QUERY_MEMORY_BYTES", raising=False)
    c = korvel.Client("memory://default-budget")
    assert c.cypher("UNWIND range(1, 100000) AS i RETURN count(i) AS c").first()["c"] == 100000
