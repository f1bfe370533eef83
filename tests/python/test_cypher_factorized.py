"""KORVEL_FACTORIZE and KORVEL_WCOJ through Client.cypher: the switch's spellings, the switches
read once when a client opens, and the multi-way join counting what the walker counts."""
import random
import uuid

import pytest

import korvel


def nid(n):
    return str(uuid.UUID(int=n))


CYCLE = "MATCH (a:P)-[:T|U]->(b:P)-[:T|U]->(a) RETURN a.n AS a, b.n AS b"
TRIANGLES = "MATCH (a:P)-[:T]->(b:P)-[:T]->(c:P)-[:T]->(a) RETURN count(*) AS c"


@pytest.fixture
def switches(monkeypatch):
    def set_(factorize, wcoj="1"):
        for name, value in (("KORVEL_FACTORIZE", factorize), ("KORVEL_WCOJ", wcoj)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
    return set_


def cycle_client(name):
    # 1 reaches 3 by T and 2 by U: the walker lists the partners type by type, the multi-way join
    # (planned only for the factorised executor) in ascending order.
    c = korvel.Client(f"memory://{name}")
    for n in (1, 2, 3):
        c.upsert_node("P", nid(n), {"n": n})
    for t, s, d in (("T", 1, 3), ("T", 3, 1), ("U", 1, 2), ("U", 2, 1)):
        c.upsert_edge(t, nid(s), nid(d), {})
    c.commit()
    return c


FACTORISED = [{"a": 1, "b": 2}, {"a": 1, "b": 3}]
WALKED = [{"a": 1, "b": 3}, {"a": 1, "b": 2}]


@pytest.mark.parametrize("value, on", [
    (" Yes ", True), ("1", True), ("TRUE", True), ("on", True),
    ("2", False), ("enabled", False), ("", False), (None, False),
])
def test_the_switch_chooses_the_executor(switches, value, on):
    switches(value)
    c = cycle_client("factorize-switch")
    assert c.cypher(CYCLE).rows()[:2] == (FACTORISED if on else WALKED)


def test_switches_are_read_when_the_client_opens(switches):
    # Requests run without the GIL: they never read os.environ, which Python may be changing.
    switches("0")
    walker = cycle_client("switch-read-once-walker")
    switches("1")
    factor = cycle_client("switch-read-once-factor")
    assert walker.cypher(CYCLE).rows()[:2] == WALKED
    assert factor.cypher(CYCLE).rows()[:2] == FACTORISED
    switches("0")
    assert factor.cypher(CYCLE).rows()[:2] == FACTORISED


def test_triangle_counts_agree_with_the_walker(switches, tmp_path):
    rng = random.Random(46)
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    for n in range(60):
        c.upsert_node("P", nid(n), {"n": n})
    for i in range(400):
        c.upsert_edge("T", nid(rng.randrange(60)), nid(rng.randrange(60)), {})
        if i == 200:
            c.flush()
    c.commit()
    del c

    def count(factorize, wcoj):
        # The switches are read when a client opens: one client per setting.
        switches(factorize, wcoj)
        return korvel.Client(f"file://{tmp_path}?ns=acme").cypher(TRIANGLES).first()["c"]
    walked = count("0", "1")
    assert count("1", "1") == walked
    assert walked > 0
    assert count("1", "0") == walked
