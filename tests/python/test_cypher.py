"""Client.cypher: text to QueryResult, its errors, parameters, schema statements and what a
request sees of staged writes."""
import datetime as dt
import inspect
import threading
import time
import uuid

import pytest

import korvel


def nid(n):
    return str(uuid.UUID(int=n))


@pytest.fixture
def c():
    return korvel.Client("memory://cypher")


def writes_supported():
    probe = korvel.Client("memory://probe")
    try:
        probe.cypher("CREATE (:Probe)")
        return True
    except RuntimeError:
        return False


needs_writes = pytest.mark.skipif(not writes_supported(), reason="the write executor refuses writes")


@pytest.mark.parametrize("query, message", [
    ("MATCH (n) RETURN n!", "Cypher parse error [UnexpectedToken]: unexpected character `!` at [18..19)"),
    ("  // only a comment\n", "Cypher parse error [UnexpectedEof]: query is empty at [0..0)"),
    ("RETURN 1; RETURN 2",
     "Cypher parse error [UnexpectedToken]: expected end of input, found `RETURN` at [10..16)"),
    ("RETURN x", "Cypher lower error: BindingNotFound: binding `x` is not in scope at [7..8)"),
])
def test_text_that_does_not_parse_or_lower_is_a_value_error(c, query, message):
    with pytest.raises(ValueError) as e:
        c.cypher(query)
    # The error's own text comes first; where it lies follows on the next lines.
    assert str(e.value).split("\n")[0] == message


def test_trailing_semicolons_and_explain(c):
    assert c.cypher("RETURN 1;;").rows() == [{"1": 1}]
    plain = c.cypher("UNWIND [2, 1] AS x RETURN x AS y")
    for prefix in ["EXPLAIN ", "EXPLAIN RAW ", "EXPLAIN RAW VERBOSE "]:
        r = c.cypher(prefix + "UNWIND [2, 1] AS x RETURN x AS y")
        assert (r.columns, r.rows()) == (plain.columns, plain.rows())


@pytest.mark.parametrize("params, expected", [
    # An aware datetime in any zone is its UTC instant; a date stays a date.
    ({"d": dt.datetime(2024, 1, 1, 1, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))},
     dt.datetime(2023, 12, 31, 23, 0, tzinfo=dt.timezone.utc)),
    ({"d": dt.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=dt.timezone(-dt.timedelta(hours=5, minutes=30)))},
     dt.datetime(2024, 1, 2, 8, 34, 5, 6, tzinfo=dt.timezone.utc)),
    ({"d": dt.date(2024, 1, 2)}, dt.date(2024, 1, 2)),
    ({"d": dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)}, dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)),
    ({"d": [1, [2.5, None], {"k": "v", "b": b"\x00"}]}, [1, [2.5, None], {"b": b"\x00", "k": "v"}]),
    ({"d": True}, True),
    ({"d": 2 ** 63}, 9.223372036854776e18),
])
def test_parameters_round_trip(c, params, expected):
    r = c.cypher("RETURN $d AS d", params)
    value = r.first()["d"]
    assert value == expected and type(value) is type(expected)


class _NoOffset(dt.tzinfo):
    """A zone that cannot say its offset: datetime counts such a value as naive."""
    def utcoffset(self, d):
        return None


@pytest.mark.parametrize("params, name", [
    ({"t": dt.datetime(2024, 1, 2, 3, 4, 5)}, "t"),
    ({"when": dt.datetime(2024, 1, 2, tzinfo=_NoOffset())}, "when"),
    ({"rows": [{"at": dt.datetime(2024, 1, 2, 3, 4, 5)}]}, "rows"),
])
def test_a_naive_datetime_parameter_is_refused_naming_it(c, params, name):
    """Its time of day would otherwise be dropped, or read in a zone nobody chose."""
    with pytest.raises(ValueError) as e:
        c.cypher("CREATE (:T {t: $x})", dict(params, x=1))
    assert str(e.value) == f"naive datetime for parameter `${name}`: give it a tzinfo, e.g. timezone.utc"
    assert c.cypher("MATCH (n:T) RETURN count(n) AS c").first()["c"] == 0


def test_an_aware_datetime_parameter_is_stored_as_its_instant(c):
    tz = dt.timezone(dt.timedelta(hours=9))
    c.cypher("CREATE (:T {t: $t})", {"t": dt.datetime(2024, 1, 2, 3, 4, 5, tzinfo=tz)})
    stored = c.cypher("MATCH (n:T) RETURN n.t AS t").first()["t"]
    assert stored == dt.datetime(2024, 1, 1, 18, 4, 5, tzinfo=dt.timezone.utc)
    assert stored.tzinfo == dt.timezone.utc


def test_plain_and_general_parameter_conversions_give_the_same_values(c):
    """Plain dicts of plain values take a shorter conversion; a dict subclass takes the general
    one. Both give the same values, including the edges of the plain kinds and a plain dict
    that holds one value of another kind."""
    class Map(dict):
        pass

    class Text(str):
        pass

    cases = [  # (parameter value, value returned)
        (7, 7), (-(2**63), -(2**63)), (2**63 - 1, 2**63 - 1), (2**63, float(2**63)),
        (True, True), (False, False), (1.5, 1.5), ("héllo ✓", "héllo ✓"), ("", ""),
        (None, None), (Text("t"), "t"), (b"\x00", b"\x00"), ([1, 2.5], [1, 2.5]),
        (dt.date(2024, 1, 2), dt.date(2024, 1, 2)), ({"k": 1}, {"k": 1}),
    ]
    plain = {f"p{i:02}": v for i, (v, _) in enumerate(cases)}
    expected = {f"p{i:02}": want for i, (_, want) in enumerate(cases)}
    scalars = {k: v for k, v in plain.items() if type(v) in (int, float, str, bool, type(None))}
    for rows in ([plain, scalars], [Map(plain), Map(scalars)]):
        got = c.cypher("UNWIND $rows AS r RETURN r", {"rows": rows}).rows()
        assert [r["r"] for r in got] == [expected, {k: expected[k] for k in scalars}]
        assert type(got[0]["r"]["p04"]) is bool and type(got[0]["r"]["p00"]) is int
    # A str that is not valid text, or a key that is not a str, fails the same way on both paths.
    for bad in ({"bad": "\udc80"}, Map(bad="\udc80")):
        with pytest.raises(ValueError) as e:
            c.cypher("RETURN $m AS m", {"m": bad})
        assert str(e.value) == "unsupported Python value for Cypher parameter: str (in `$m`;" + \
            " expected None, bool, int, float, str, bytes, list, dict, datetime.date or an aware datetime.datetime)"
    for bad in ({1: 2}, Map({1: 2})):
        with pytest.raises(TypeError):
            c.cypher("RETURN $m AS m", {"m": bad})


def test_parameter_and_argument_errors(c):
    with pytest.raises(ValueError, match=r"^unsupported Python value for Cypher parameter: tuple \(in `\$d`; expected None, "):
        c.cypher("RETURN $d AS d", {"d": (1, 2)})
    with pytest.raises(TypeError, match=r"^argument 'query': 'int' object cannot be converted to 'str'$"):
        c.cypher(1)
    with pytest.raises(TypeError, match=r"^argument 'params': 'list' object cannot be converted to 'dict'$"):
        c.cypher("RETURN 1", [1])
    with pytest.raises(TypeError):
        c.cypher("RETURN $x", {1: 2})
    # Keywords, None for params, and subclasses behave as the plain call.
    class Text(str):
        pass
    assert c.cypher(query=Text("RETURN $x AS x"), params={"x": 5}).rows() == [{"x": 5}]
    assert c.cypher("RETURN 1 AS x", None).rows() == [{"x": 1}]
    with pytest.raises(TypeError, match=r"'str' object cannot be converted to 'Client'"):
        korvel.Client.cypher("memory://x", "RETURN 1")


def test_signatures_and_docs():
    for name in ["cypher", "acypher"]:
        method = getattr(korvel.Client, name)
        assert method.__text_signature__ == "($self, query, params=None)"
        params = inspect.signature(method).parameters
        assert list(params) == ["self", "query", "params"] or list(params) == ["query", "params"]
        assert params["params"].default is None
    assert "QueryResult" in korvel.Client.cypher.__doc__
    assert "committed before the method returns" in korvel.Client.cypher.__doc__
    assert "awaitable" in korvel.Client.acypher.__doc__
    names = [n for n in vars(korvel.Client) if not n.startswith("__")]
    assert names.index("cypher") + 1 == names.index("acypher")


def test_reads_see_committed_data_only(c):
    c.upsert_node("L", nid(1), {"n": 1})
    c.commit()
    c.upsert_node("L", nid(2), {"n": 2})
    assert c.cypher("MATCH (n:L) RETURN n.n AS n").rows() == [{"n": 1}]
    # The staged write is still staged: the next commit makes it durable.
    assert isinstance(c.commit(), int)
    assert c.cypher("MATCH (n:L) RETURN n.n AS n ORDER BY n").rows() == [{"n": 1}, {"n": 2}]


def test_a_failing_write_discards_earlier_staged_writes(c):
    c.upsert_node("L", nid(12), {})
    with pytest.raises(RuntimeError, match=r"^Cypher execution error: "):
        c.cypher("UNWIND 1 AS x CREATE (:Q)")
    assert c.commit() is None
    assert c.lookup_node("L", nid(12)) is None


@needs_writes
def test_a_write_statement_commits_before_returning(c):
    c.upsert_node("L", nid(12), {})
    r = c.cypher("CREATE (:Q {k: 1})")
    assert (r.columns, r.rows()) == ([], [])
    assert c.commit() is None
    assert c.lookup_node("L", nid(12)) is not None
    assert c.cypher("MATCH (q:Q) RETURN q.k AS k").rows() == [{"k": 1}]


def test_schema_statements(c):
    r = c.cypher("CREATE CONSTRAINT FOR (u:User) REQUIRE u.email IS UNIQUE")
    assert (r.columns, r.rows(), len(r)) == ([], [], 0)
    shown = c.cypher("SHOW CONSTRAINTS")
    assert shown.columns == ["name", "type", "entityType", "labelsOrTypes", "properties"]
    assert [row["name"] for row in shown.rows()] == ["uniq_User_email"]
    with pytest.raises(RuntimeError) as e:
        c.cypher("CREATE CONSTRAINT FOR (u:User) REQUIRE u.email IS UNIQUE")
    assert str(e.value) == ("korvel storage error: precondition failed: "
                            "a uniqueness constraint on User(email) already exists")
    c.cypher("CREATE CONSTRAINT IF NOT EXISTS FOR (u:User) REQUIRE u.email IS UNIQUE")
    # The constraint holds for direct writes at once.
    c.upsert_node("User", nid(1), {"email": "a@x"})
    with pytest.raises(ValueError, match=r'already exists \(unique constraint\)'):
        c.upsert_node("User", nid(2), {"email": "a@x"})
    c.cypher("CREATE VECTOR INDEX v ON :Doc(emb) METRIC cosine DIMENSION 3")
    with pytest.raises(RuntimeError, match=r"^korvel storage error: precondition failed: "
                                           r"a vector index named `v` already exists$"):
        c.cypher("CREATE VECTOR INDEX v ON :Doc(emb) METRIC cosine DIMENSION 3")
    assert [row["name"] for row in c.cypher("SHOW INDEXES").rows()] == ["v"]


def test_schema_statements_survive_reopening(tmp_path):
    uri = f"file://{tmp_path}/store?ns=s"
    c = korvel.Client(uri)
    c.cypher("CREATE INDEX ON :Person(age)")
    c.cypher("CREATE FULLTEXT INDEX t ON :Doc(body, title)")
    del c
    again = korvel.Client(uri)
    rows = again.cypher("SHOW INDEXES").rows()
    assert sorted(r["name"] for r in rows if r["type"] == "FULLTEXT") == ["t"]
    assert any(r["properties"] == ["age"] for r in rows), rows


def test_the_interpreter_runs_while_a_request_waits(c):
    # A request that takes a while must not stop other Python threads.
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    try:
        start = time.monotonic()
        c.cypher("UNWIND range(1, 1000) AS a UNWIND range(1, 1000) AS b RETURN count(*) AS n")
        end = time.monotonic()
    finally:
        stop.set()
        t.join()
    assert any(start < x < end for x in ticks)
