"""Flushes of a namespace with a full-text and a vector index: each flush stores the indexes'
delta segments and barriers beside the node table, vector queries answer from them as a brute
force over the data does, before and after a reopen, and a text change too large for the build
budget fails the flush without losing the write."""
import math

import numpy as np
import pytest

import korvel

DIM = 4


def ID(i):
    return f"00000000-0000-0000-0000-{i:012d}"


def f32(v):
    return [float(x) for x in np.asarray(v, dtype=np.float32)]


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    return None if na == 0.0 or nb == 0.0 else dot / (na * nb)


def brute_force(docs, q, k):
    hits = sorted((-s, ID(i), s) for i, emb in docs.items() if emb is not None
                  for s in [cosine(emb, f32(q))] if s is not None)
    return [(node, s) for _, node, s in hits[:k]]


def query_nodes(c, q, k):
    rows = c.cypher("CALL db.index.vector.queryNodes('emb', $k, $q) YIELD node, score "
                    "RETURN node._id AS id, score", {"q": q, "k": k}).rows()
    return [(r["id"], r["score"]) for r in rows]


def same_answers(got, want):
    # Segment scores are f32; the brute force keeps f64.
    assert [n for n, _ in got] == [n for n, _ in want]
    assert [s for _, s in got] == pytest.approx([s for _, s in want], abs=1e-6)


def level0(ns, suffix):
    return sorted(p.name for p in (ns / "sst" / "level0").glob(f"*{suffix}"))


def test_flushes_keep_vector_answers_equal_to_brute_force_through_reopen(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    c = korvel.Client(uri)
    c.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION {DIM}")
    c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(title, body)")
    rng = np.random.default_rng(12)
    docs = {}
    for rnd in range(3):
        for _ in range(40):
            i = int(rng.integers(0, 80))
            emb = f32(rng.normal(size=DIM)) if rng.random() < 0.85 else None
            props = {"title": f"t{i}", "body": f"round {rnd} word{i % 7}"}
            if emb is not None:
                props["emb"] = emb
            c.upsert_node("Doc", ID(i), props)
            docs[i] = emb
        for i in list(docs)[:3]:
            c.tombstone_node("Doc", ID(i))
            del docs[i]
        c.commit()
        c.flush()
        q = f32(rng.normal(size=DIM))
        for k in (1, 10, 200):
            same_answers(query_nodes(c, q, k), brute_force(docs, q, k))

    ns = tmp_path / "acme"
    assert len(level0(ns, "-text-index-docs.ft4")) == 3
    assert len(level0(ns, "-vector-graph-emb.vg6")) == 3
    assert level0(ns, ".slb")

    del c
    again = korvel.Client(uri)
    q = f32(rng.normal(size=DIM))
    for k in (1, 10, 200):
        same_answers(query_nodes(again, q, k), brute_force(docs, q, k))
    for i, emb in docs.items():
        node = again.lookup_node("Doc", ID(i))
        assert node is not None and node["properties"].get("emb") == (emb if emb is None else pytest.approx(emb))


def test_a_text_change_over_the_build_budget_fails_the_flush_and_keeps_the_write(tmp_path, monkeypatch):
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    c.cypher("CREATE FULLTEXT INDEX a ON :Doc(body)")
    c.cypher("CREATE FULLTEXT INDEX b ON :Doc(title, body)")
    monkeypatch.setenv("KORVEL_INDEX_BUILD_MEMORY_BYTES", str(1 << 30))
    c.upsert_node("Doc", ID(1), {"title": "big", "body": " ".join(f"w{i % 500}" for i in range(20000))})
    c.commit()
    c.flush()
    assert len(level0(tmp_path / "acme", ".ft4")) == 2

    # Updating the 100 KB document: before and after text together pass the default budget's
    # per-record workspace.
    monkeypatch.delenv("KORVEL_INDEX_BUILD_MEMORY_BYTES")
    body = " ".join(f"v{i % 500}" for i in range(20000))
    c.upsert_node("Doc", ID(1), {"title": "big", "body": body})
    c.commit()
    with pytest.raises(Exception, match="one text v4 mutation can require more than the 8388608-byte "
                                        "per-record workspace"):
        c.flush()
    assert c.lookup_node("Doc", ID(1))["properties"]["body"] == body
    assert len(level0(tmp_path / "acme", ".ft4")) == 2

    monkeypatch.setenv("KORVEL_INDEX_BUILD_MEMORY_BYTES", str(1 << 30))
    c.flush()
    assert len(level0(tmp_path / "acme", ".ft4")) == 4
    del c
    again = korvel.Client(f"file://{tmp_path}?ns=acme")
    assert again.lookup_node("Doc", ID(1))["properties"]["body"] == body
