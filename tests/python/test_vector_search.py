"""Vector queries through Client.cypher on data the memtable holds: db.index.vector.queryNodes and
the ordered similarity query (ORDER BY similarity LIMIT k) against a brute force over the current
data, through updates and tombstones, with filters, and their refusals."""
import itertools
import math

import numpy as np
import pytest

import korvel

DIM = 8
METRICS = {"cosine": ("cosine_similarity", "DESC"), "dot": ("dot_product", "DESC"),
           "euclidean": ("euclidean_distance", "ASC")}
_clients = itertools.count()


def ID(i):
    return f"00000000-0000-0000-0000-{i:012d}"


def client():
    c = korvel.Client(f"memory://vector-search-{next(_clients)}")
    for metric in METRICS:
        c.cypher(f"CREATE VECTOR INDEX emb_{metric} ON :Doc(emb) METRIC {metric} DIMENSION {DIM}")
    return c


def f32(v):
    return [float(x) for x in np.asarray(v, dtype=np.float32)]


def score(metric, a, b):
    # Summed in f64 over the f32 components in order, as the engine does.
    dot = na = nb = sq = 0.0
    for x, y in zip(a, b):
        dot += x * y
        na += x * x
        nb += y * y
        sq += (x - y) * (x - y)
    if metric == "dot":
        return dot
    if metric == "euclidean":
        return math.sqrt(sq)
    if na == 0.0 or nb == 0.0:
        return None
    return dot / (math.sqrt(na) * math.sqrt(nb))


def brute_force(docs, query, metric, k, tag=None):
    hits = []
    for i, (emb, t) in docs.items():
        if emb is None or (tag is not None and t != tag):
            continue
        s = score(metric, emb, f32(query))
        if s is not None:
            hits.append((s if metric == "euclidean" else -s, ID(i), s))
    hits.sort()
    return [(node, s) for _, node, s in hits[:k]]


def ordered(c, metric, query, k, tag=None):
    fn, direction = METRICS[metric]
    where = " WHERE n.tag = $tag" if tag is not None else ""
    rows = c.cypher(f"MATCH (n:Doc){where} RETURN n._id AS id, {fn}(n.emb, $q) AS score "
                    f"ORDER BY score {direction} LIMIT {k}", {"q": query, "tag": tag}).rows()
    return [(r["id"], r["score"]) for r in rows]


def query_nodes(c, metric, query, k, options=None):
    rows = c.cypher(f"CALL db.index.vector.queryNodes('emb_{metric}', {k}, $q, $o) YIELD node, score "
                    "RETURN node._id AS id, score", {"q": query, "o": options or {}}).rows()
    return [(r["id"], r["score"]) for r in rows]


def test_exact_search_equals_brute_force_through_updates_and_tombstones():
    rng = np.random.default_rng(74)
    c = client()
    docs = {}
    for rnd in range(4):
        for _ in range(60):
            i = int(rng.integers(0, 150))
            emb = f32(rng.normal(size=DIM)) if rng.random() < 0.9 else None
            tag = "a" if rng.random() < 0.4 else "b"
            props = {"tag": tag}
            if emb is not None:
                props["emb"] = emb
            c.upsert_node("Doc", ID(i), props)
            docs[i] = (emb, tag)
        for i in list(docs)[: 5 * rnd]:
            c.tombstone_node("Doc", ID(i))
            del docs[i]
        c.upsert_node("Other", ID(1000 + rnd), {"emb": f32(rng.normal(size=DIM))})
        c.commit()
        for _ in range(3):
            q = f32(rng.normal(size=DIM))
            for metric, k in itertools.product(METRICS, (1, 10, 500)):
                want = brute_force(docs, q, metric, k)
                assert ordered(c, metric, q, k) == want
                assert query_nodes(c, metric, q, k, {"ef": 16}) == want
                want_a = brute_force(docs, q, metric, k, tag="a")
                assert ordered(c, metric, q, k, tag="a") == want_a
                assert query_nodes(c, metric, q, k, {"filter": {"tag": "a"}}) == want_a
                assert query_nodes(c, metric, q, k, {"filter": {"tag": {"in": ["a"]}}}) == want_a


def test_filters_and_ties():
    c = client()
    for i, (emb, year) in enumerate([([1, 0], 1999), ([1, 0], 2005), ([2, 0], 2001), ([0, 1], 2003),
                                     ([1, 1], None)]):
        props = {"emb": [float(x) for x in emb] + [0.0] * (DIM - 2)}
        if year is not None:
            props["year"] = year
        c.upsert_node("Doc", ID(i + 1), props)
    c.commit()
    q = [1.0] + [0.0] * (DIM - 1)
    # Equal cosines: smaller NodeId first; the range keeps 2001..2009 and drops the node without a year.
    assert [n for n, _ in query_nodes(c, "cosine", q, 10)] == [ID(1), ID(2), ID(3), ID(5), ID(4)]
    assert [n for n, _ in query_nodes(c, "cosine", q, 10, {"filter": {"year": {"gte": 2000, "lt": 2010}}})] == [
        ID(2), ID(3), ID(4)]
    assert query_nodes(c, "euclidean", q, 10, {"filter": {"year": []}}) == []
    assert query_nodes(c, "cosine", q, 0) == []


@pytest.mark.parametrize("query,message", [
    ("CALL db.index.vector.queryNodes('emb_cosine', 3, [0.0/0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0])",
     "runtime: vector query contains a non-finite component (NaN or infinity)"),
    ("MATCH (n:Doc) RETURN n ORDER BY cosine_similarity(n.emb, [0.0/0.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0]) DESC LIMIT 3",
     "runtime: vector query contains a non-finite component (NaN or infinity)"),
    ("CALL db.index.vector.queryNodes('nope', 3, [1.0, 0.0])", "no vector index named `nope`"),
    ("CALL db.index.vector.queryNodes('emb_cosine', -1, [1.0, 0.0])", "queryNodes `k` must be a non-negative integer"),
    ("CALL db.index.vector.queryNodes('emb_cosine', 3, [1.0, 0.0], {ef: 2.5})",
     "queryNodes option `ef` must be a non-negative integer"),
    ("CALL db.index.vector.queryNodes('emb_cosine', 3, 'x')", "queryNodes `queryVector` must be a list or vector()"),
    ("CALL db.index.vector.queryNodes('emb_cosine', 3, [1.0], {filter: {}})", "`filter` must not be empty"),
    ("CALL db.index.vector.queryNodes('emb_cosine', 3, [1.0], {filter: {n: null}})",
     "`filter` values cannot be null (a null comparison matches no rows); omit the key instead"),
    ("CALL db.index.vector.queryNodes('emb_cosine', 3, [1.0], {filter: {n: {between: [1, 2]}}})",
     "`filter` `n`: unknown operator `between` (eq|ne|gt|gte|lt|lte|in)"),
    ("CALL db.index.vector.queryNodes('emb_cosine', 3, [1.0], {filter: {n: {`in`: 3}}})",
     "`filter` `n.in` must be a list"),
    ("CALL db.index.vector.queryNodes('emb_cosine', 3, [1.0, 0.0])", "vector dimension mismatch (8 vs 2)"),
])
def test_refusals(query, message):
    c = client()
    c.upsert_node("Doc", ID(1), {"emb": [1.0] * DIM})
    c.commit()
    with pytest.raises(RuntimeError) as e:
        c.cypher(query)
    assert message in str(e.value)
