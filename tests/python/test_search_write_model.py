"""The search write path against a model: random node writes (text changed and unchanged, zero
and wrong-dimension vectors, relabels, tombstones), flushes, compactions that merge delta runs
and rewrite bases, and reopens. After every step search.bm25 must equal a brute-force BM25 over
the current nodes, exactly, and search.vector a brute-force cosine kNN. Seeds are printed;
KORVEL_TEST_SEED replays one, KORVEL_SOAK=1 runs long."""
import json
import math
import os
import random
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import korvel
from test_search_procedures import ID, VOCAB, bm25_call, bm25_oracle, tokens

DIM = 4
SOAK = os.environ.get("KORVEL_SOAK") == "1"
STEPS = 400 if SOAK else 30
SEEDS = 4 if SOAK else 1
NODES = 60


def f32(v):
    return [float(x) for x in np.asarray(v, dtype=np.float32)]


def cosine(a, b):
    # Summed in f64 over f32 components, as the exact scan does.
    dot = na = nb = 0.0
    for x, y in zip(a, b):
        dot += x * y
        na += x * x
        nb += y * y
    return None if na == 0.0 or nb == 0.0 else dot / (math.sqrt(na) * math.sqrt(nb))


class Model:
    """The committed nodes: id -> (labels, properties), which were written since the last flush
    (those are still read from the in-memory table), and whether the vector index is "absent",
    "declared" over tables it may not be built from yet, or "built" by a base rewrite."""

    def __init__(self):
        self.nodes = {}
        self.unflushed = set()
        self.index = "absent"

    def docs(self):
        return {i: p.get("body") for i, (labels, p) in self.nodes.items() if "Doc" in labels}

    def vectors(self):
        return {i: p.get("emb") for i, (labels, p) in self.nodes.items() if "Doc" in labels}

    def knn(self, q, k):
        hits = sorted((-s, ID(i), s) for i, emb in self.vectors().items()
                      if emb is not None and len(emb) == DIM for s in [cosine(emb, q)] if s is not None)
        return [(node, s) for _, node, s in hits[:k]]

    def vector_search_error(self):
        """Whether a vector search must fail, may fail, or answers. Vectors not in the index are
        scored exactly, and an exact score of a vector of another dimension is an evaluation
        error; the index leaves such vectors out."""
        odd = {i for i, emb in self.vectors().items() if emb is not None and len(emb) != DIM}
        if odd & self.unflushed or (odd and self.index == "absent"):
            return "must"
        return "may" if odd and self.index == "declared" else "no"


def random_vector(rng):
    r = rng.random()
    if r < 0.08:
        return [0.0] * DIM
    if r < 0.16:
        return f32([rng.uniform(-1, 1) for _ in range(rng.choice([DIM - 1, DIM + 2]))])
    return f32([rng.gauss(0, 1) for _ in range(DIM)])


def random_body(rng):
    return " ".join(rng.choice(VOCAB) for _ in range(rng.randint(1, 7)))


def write_batch(c, model, rng, allow_wrong_dimension, one_label):
    for _ in range(rng.randint(1, 12)):
        i = rng.randrange(NODES)
        old = model.nodes.get(i)
        op = rng.random()
        if old is not None and op < 0.12:
            c.tombstone_node(old[0][0], ID(i))
            del model.nodes[i]
            model.unflushed.add(i)
            continue
        if one_label:
            labels = ("Doc",)
        elif op < 0.22:
            labels = ("Other",)  # a relabel when the node was a Doc
        elif op < 0.3:
            labels = ("Doc", "Tagged")
        else:
            labels = ("Doc",)
        props = {}
        if old is not None and rng.random() < 0.4:
            props = dict(old[1])  # text unchanged, vector or labels changing
        elif rng.random() < 0.92:
            props["body"] = random_body(rng)
        if rng.random() < 0.85:
            emb = random_vector(rng)
            if len(emb) != DIM and not allow_wrong_dimension:
                emb = f32([1.0] + [0.0] * (DIM - 1))
            props["emb"] = emb
        elif rng.random() < 0.5:
            props.pop("emb", None)
        if len(labels) == 1:
            c.upsert_node(labels[0], ID(i), props)
        else:
            c.upsert_node_with_labels(list(labels), ID(i), props)
        model.nodes[i] = (labels, props)
        model.unflushed.add(i)
    c.commit()


def vector_call(c, q, k):
    rows = c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: $k, ef: 4096}) "
                    "YIELD node, score RETURN node._id AS id, score", {"q": q, "k": k}).rows()
    return [(r["id"], r["score"]) for r in rows]


def same_knn(got, want, oracle_scores, context):
    # Index scores are f32; the brute force keeps f64. Each hit must carry its true score, and
    # the ranks must hold the true top scores, so only true near-ties may swap places.
    assert len(got) == len(want), context
    for node, s in got:
        assert node in oracle_scores and s == pytest.approx(oracle_scores[node], abs=1e-6), (context, node)
    assert [s for _, s in got] == pytest.approx([s for _, s in want], abs=1e-6), context


def check(c, model, rng, context):
    docs = model.docs()
    for _ in range(3):
        words = rng.sample(VOCAB, rng.randint(1, 3))
        query = " ".join(words)
        terms = [t for w in words for t in tokens(w)]
        for k in (None, 1, 7):
            assert bm25_call(c, query, k) == bm25_oracle(docs, terms, k), (context, query, k)
    q = f32([rng.gauss(0, 1) for _ in range(DIM)])
    error = model.vector_search_error()
    full = model.knn(q, NODES)
    scores = dict(full)
    for k in (1, 5, NODES):
        try:
            got = vector_call(c, q, k)
        except RuntimeError as e:
            assert error != "no" and "vector dimension mismatch" in str(e), (context, e)
            continue
        assert error != "must", context
        same_knn(got, full[:k], scores, (context, q, k))


def flush_or_compact(c):
    try:
        c.flush()
    except RuntimeError as e:
        # Too many delta segments: a compaction folds them, then the flush goes through.
        if "compact it" not in str(e):
            raise
        c.compact()
        c.flush()


def flush(c, model):
    flush_or_compact(c)
    model.unflushed.clear()


def create_indexes(c):
    c.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION {DIM}")
    c.cypher("CREATE FULLTEXT INDEX body ON :Doc(body)")


def run_model(tmp_path, monkeypatch, seed, one_label, late_index):
    monkeypatch.setenv("KORVEL_SEARCH_LSM_MAX_SEGMENTS", "4")
    monkeypatch.setenv("KORVEL_SEARCH_LSM_COMPACT_SEGMENTS", "2")
    uri = f"file://{tmp_path}/s{seed}?ns=model"
    rng = random.Random(seed)
    c = korvel.Client(uri)
    model = Model()
    if not late_index:
        create_indexes(c)
        model.index = "built"
    compactions = 0
    for step in range(STEPS):
        if late_index and step == 6:
            # Indexes declared over flushed tables are built from them later.
            create_indexes(c)
            model.index = "declared"
        write_batch(c, model, rng, rng.random() < 0.3, one_label)
        check(c, model, rng, (seed, step, "write"))
        action = rng.random()
        if action < 0.45:
            flush(c, model)
        elif action < 0.75:
            flush(c, model)
            compactions += 1
            # Every other pass forces the bases to be rewritten from the node tables.
            monkeypatch.setenv("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", "on" if compactions % 2 else "off")
            c.compact()
            if compactions % 2 and model.index == "declared":
                model.index = "built"
        elif action < 0.85:
            del c
            c = korvel.Client(uri)
        check(c, model, rng, (seed, step, "action", action))
    flush(c, model)
    # A base rewrite leaves no index reading by exact scan.
    monkeypatch.setenv("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", "on")
    c.compact()
    if model.index == "declared":
        model.index = "built"
    check(c, model, rng, (seed, "end"))
    del c
    return uri, model


# Reads the flushed and compacted store with a one-byte exact-scan document budget: any answer
# the full-text index cannot give alone would fail instead.
INDEX_ONLY = textwrap.dedent("""
    import json, sys, korvel
    from test_search_procedures import bm25_call
    c = korvel.Client(sys.argv[1])
    print(json.dumps({q: bm25_call(c, q, None) for q in json.loads(sys.argv[2])}))
""")


# Node tables of one label (one compaction scope) or of several, and indexes declared before the
# first write or over tables already flushed.
@pytest.mark.parametrize("one_label,late_index", [(False, False), (True, False), (True, True), (False, True)])
def test_search_answers_follow_the_model_through_flushes_compactions_and_reopens(tmp_path, monkeypatch, one_label,
                                                                               late_index):
    base = int(os.environ.get("KORVEL_TEST_SEED", time.time_ns() % 1_000_000))
    for seed in range(base, base + SEEDS):
        print("seed", seed)
        uri, model = run_model(tmp_path, monkeypatch, seed, one_label, late_index)
        queries = [" ".join(random.Random(seed + n).sample(VOCAB, 2)) for n in range(4)]
        env = dict(os.environ, KORVEL_BM25_MAX_DOCUMENT_BYTES="1",
                   PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
        done = subprocess.run([sys.executable, "-c", INDEX_ONLY, uri, json.dumps(queries)], env=env, text=True,
                              capture_output=True, timeout=120)
        assert done.returncode == 0, (seed, done.stderr[-2000:])
        got = json.loads(done.stdout)
        docs = model.docs()
        for q in queries:
            want = bm25_oracle(docs, [t for w in q.split() for t in tokens(w)], None)
            assert [tuple(p) for p in got[q]] == want, (seed, q)
