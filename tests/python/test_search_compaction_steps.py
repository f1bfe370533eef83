"""What `compact()` does to a namespace's full-text and vector indexes, step by step, read back
from the manifest and the objects on a file:// store: delta runs fold deltas without changing an
answer, forced base rewrites give one base (or prove the index empty), a damaged source fails the
pass while searches still answer, a bad policy setting is refused, and answers are the same with
no index, with flushed deltas, after a compaction and after an older-format index build."""
import json
import random

import numpy as np
import pytest

import korvel
from test_search_procedures import ID, VOCAB, bm25_oracle, pairs, tokens

DIM = 16
QUERIES = ["ant", "bee cat", "dog Eel fox", "GNU 日本", "東京都 ant", "日本語 cat bee"]


def f32(v):
    return [float(x) for x in np.asarray(v, dtype=np.float32)]


def cosine(a, b):
    # f64 sums over f32 components, as the exact scorer does.
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    na, nb = float(np.sqrt((a * a).sum())), float(np.sqrt((b * b).sum()))
    return None if na == 0.0 or nb == 0.0 else float((a * b).sum()) / (na * nb)


def bm25(c, query, label="Doc", k=20):
    return pairs(c, "CALL search.bm25({label: $l, text_properties: ['body'], query: $q, k: $k}) "
                    "YIELD node, score RETURN node._id AS id, score", {"l": label, "q": query, "k": k})


def knn(c, q, k=10):
    return pairs(c, "CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: $k, ef: 4096}) "
                    "YIELD node, score RETURN node._id AS id, score", {"q": q, "k": k})


def knn_oracle(vectors, q, k=10):
    hits = sorted((-s, ID(i), s) for i, v in vectors.items() for s in [cosine(v, q)] if s is not None)
    return [(node, s) for _, node, s in hits[:k]]


def bm25_reference(bodies, query):
    return bm25_oracle(bodies, [t for w in query.split() for t in tokens(w)], 20)


def manifest(root):
    current = json.loads((root / "acme" / "manifest" / "current.json").read_text())
    return json.loads((root / current["manifest_path"]).read_text())


def state(root, name):
    return next(s for s in manifest(root).get("search_lsm", []) if s["index_name"] == name)


def sst_paths(root):
    return {s["id"]: s["path"] for s in manifest(root)["ssts"]}


class Corpus:
    """:Doc nodes with a body and a 16-dimension vector, and the indexes over them."""

    def __init__(self, tmp_path, seed, n=120):
        self.root = tmp_path / "store"
        self.c = korvel.Client(f"file://{self.root}?ns=acme")
        self.c.cypher("CREATE FULLTEXT INDEX doc_body ON :Doc(body)")
        self.c.cypher(f"CREATE VECTOR INDEX doc_emb ON :Doc(emb) METRIC cosine DIMENSION {DIM}")
        self.rng = random.Random(seed)
        self.bodies, self.vectors = {}, {}
        self.write(range(n))
        self.c.flush()

    def write(self, ids, text=True, vector=True):
        for i in ids:
            body = self.bodies.get(i) if not text else \
                " ".join(self.rng.choice(VOCAB) for _ in range(self.rng.randint(1, 6)))
            emb = self.vectors.get(i) if not vector else f32([self.rng.gauss(0, 1) for _ in range(DIM)])
            self.bodies[i], self.vectors[i] = body, emb
            self.c.upsert_node("Doc", ID(i), {"body": body, "emb": emb})
        self.c.commit()

    def update_rounds(self, rounds, text=True, vector=True):
        for _ in range(rounds):
            self.write(self.rng.sample(sorted(self.bodies), 15), text, vector)
            self.c.flush()

    def answers(self):
        q = f32([self.rng.gauss(0, 1) for _ in range(DIM)])
        return [bm25(self.c, query) for query in QUERIES], q, knn(self.c, q)

    def check_exact(self, text_answers):
        assert text_answers == [bm25_reference(self.bodies, query) for query in QUERIES]


def same_knn(got, want):
    # Index scores are f32; the reference keeps f64.
    assert [n for n, _ in got] == [n for n, _ in want]
    assert [s for _, s in got] == pytest.approx([s for _, s in want], abs=1e-6)


@pytest.mark.parametrize("kind", ["text", "vector"])
def test_delta_runs_fold_deltas_and_keep_every_answer(tmp_path, monkeypatch, kind):
    monkeypatch.setenv("KORVEL_SEARCH_LSM_MAX_SEGMENTS", "4")
    monkeypatch.setenv("KORVEL_SEARCH_LSM_COMPACT_SEGMENTS", "2")
    d = Corpus(tmp_path, seed=3)
    d.update_rounds(3, text=kind == "text", vector=kind == "vector")
    name, suffix = ("doc_body", ".ft4") if kind == "text" else ("doc_emb", ".vg6")
    before_state = state(d.root, name)
    texts, q, vectors = d.answers()
    d.c.compact()
    after_state = state(d.root, name)
    assert len(after_state["segments"]) < len(before_state["segments"])
    old = {s["sst_id"] for s in before_state["segments"]}
    new = [s for s in after_state["segments"] if s["sst_id"] not in old]
    assert len(new) == 1 and new[0]["role"] == "delta"
    described = next(s for s in manifest(d.root)["ssts"] if s["id"] == new[0]["sst_id"])
    assert described["level"] == 1 and described["path"].startswith("sst/level1/")
    assert described["path"].endswith(f"-{'text-index' if kind == 'text' else 'vector-graph'}-{name}{suffix}")
    assert described["row_count"] == new[0]["mutation_count"]
    after_texts, after_vectors = [bm25(d.c, query) for query in QUERIES], knn(d.c, q)
    assert after_texts == texts
    assert after_vectors == vectors
    d.check_exact(after_texts)
    same_knn(after_vectors, knn_oracle(d.vectors, q))  # only the newest vectors are found


def test_forced_base_rewrite_gives_one_base_per_index(tmp_path, monkeypatch):
    d = Corpus(tmp_path, seed=5, n=2000)
    d.update_rounds(2)
    frontier = {name: state(d.root, name)["next_event_seq"] for name in ("doc_body", "doc_emb")}
    monkeypatch.setenv("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
    d.c.compact()
    paths = sst_paths(d.root)
    text, vector = state(d.root, "doc_body"), state(d.root, "doc_emb")
    for s, fmt, suffix in ((text, "text_v4", ".ft4"), (vector, "vector_v5_base", ".vg")):
        assert [seg["role"] for seg in s["segments"]] == ["base"], s
        assert s["segments"][0]["format"] == fmt
        assert paths[s["segments"][0]["sst_id"]].endswith(suffix)
        assert s["base_frontier"] == frontier[s["index_name"]]
    assert vector["segments"][0]["stats"]["live_count"] == {"absolute": len(d.vectors)}
    d.check_exact([bm25(d.c, query) for query in QUERIES])
    found = total = 0
    for _ in range(50):
        q = f32([d.rng.gauss(0, 1) for _ in range(DIM)])
        want = {n for n, _ in knn_oracle(d.vectors, q)}
        got = knn(d.c, q)
        for node, score in got:
            assert score == pytest.approx(cosine(d.vectors[int(node[-12:])], q), abs=1e-6)
        found += len(want & {n for n, _ in got})
        total += len(want)
    assert found / total >= 0.9


def test_forced_base_rewrite_of_an_emptied_index_proves_it_empty(tmp_path, monkeypatch):
    d = Corpus(tmp_path, seed=6, n=40)
    for i in list(d.bodies):
        d.c.tombstone_node("Doc", ID(i))
    d.c.commit()
    d.c.flush()
    monkeypatch.setenv("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", "1")
    d.c.compact()
    for name in ("doc_body", "doc_emb"):
        s = state(d.root, name)
        assert s["segments"] == [] and s["base_frontier"] is None, s
        assert s["proven_empty_event_ranges"] == [{"start": 0, "end": s["next_event_seq"]}]
        for entry in s["coverage"]:
            assert entry["disposition"]["kind"] == "proven_empty", entry
            assert entry["disposition"].get("classifier_version") == 2, entry
    assert bm25(d.c, "ant bee cat dog") == []
    assert knn(d.c, f32([1.0] * DIM)) == []


def test_a_damaged_delta_fails_the_pass_and_searches_still_answer(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVEL_SEARCH_LSM_MAX_SEGMENTS", "4")
    monkeypatch.setenv("KORVEL_SEARCH_LSM_COMPACT_SEGMENTS", "2")
    d = Corpus(tmp_path, seed=7)
    d.update_rounds(3, vector=False)
    paths = sst_paths(d.root)
    deltas = [paths[s["sst_id"]] for s in state(d.root, "doc_body")["segments"]]
    # Every delta is damaged, so whichever the run selects fails its footer check.
    for path in deltas:
        f = d.root / "acme" / path
        data = bytearray(f.read_bytes())
        data[len(data) - 21] ^= 0x01  # the footer's last byte, before the 20-byte trailer
        f.write_bytes(bytes(data))
    c = korvel.Client(f"file://{d.root}?ns=acme")
    with pytest.raises(RuntimeError) as failed:
        c.compact()
    message = str(failed.value)
    assert message.startswith("korvel storage error: corrupted artefact at ")
    assert message.endswith(": invariant violation: text v4 footer checksum mismatch")
    assert any(f"artefact at {path}:" in message for path in deltas), message
    assert [bm25(c, query) for query in QUERIES] == [bm25_reference(d.bodies, query) for query in QUERIES]


def test_a_segment_cap_below_two_is_refused_by_the_pass(tmp_path, monkeypatch):
    d = Corpus(tmp_path, seed=8, n=30)
    d.update_rounds(2)
    monkeypatch.setenv("KORVEL_SEARCH_LSM_MAX_SEGMENTS", "1")
    with pytest.raises(RuntimeError) as failed:
        d.c.compact()
    assert str(failed.value) == ("korvel storage error: precondition failed: "
                                 "KORVEL_SEARCH_LSM_MAX_SEGMENTS must be at least 2")


def test_answers_agree_without_an_index_with_deltas_after_compaction_and_with_an_older_build(tmp_path):
    rng = random.Random(11)
    bodies = {i: " ".join(rng.choice(VOCAB) for _ in range(rng.randint(1, 8))) for i in range(300)}

    def load(c, label, offset):
        for i, body in bodies.items():
            c.upsert_node(label, ID(offset + i), {"body": body})
        c.commit()
        c.flush()

    def answers(c, label, offset):
        return [[(int(n[-12:]) - offset, s) for n, s in bm25(c, query, label)] for query in QUERIES]

    # One namespace: an unindexed label beside an indexed one, then compacted.
    c = korvel.Client(f"file://{tmp_path / 'mixed'}?ns=acme")
    c.cypher("CREATE FULLTEXT INDEX doc_body ON :Doc(body)")
    load(c, "Doc", 0)
    load(c, "Plain", 1000)
    exact = answers(c, "Plain", 1000)
    assert answers(c, "Doc", 0) == exact
    c.compact()
    assert answers(c, "Doc", 0) == exact

    # A single-label namespace whose index was declared over flushed tables has no search state;
    # a compaction builds the older single-object index and its barrier.
    root = tmp_path / "legacy"
    c = korvel.Client(f"file://{root}?ns=acme")
    load(c, "Doc", 0)
    c.cypher("CREATE FULLTEXT INDEX doc_body ON :Doc(body)")
    assert not [s for s in manifest(root).get("search_lsm", []) if s["index_name"] == "doc_body"]
    c.compact()
    names = [p.name for p in (root / "acme" / "sst").rglob("*")]
    assert any(n.endswith("-doc_body.ft") for n in names), names
    assert any(n.endswith("-doc_body.slb") for n in names), names
    assert answers(c, "Doc", 0) == exact
    assert answers(korvel.Client(f"file://{root}?ns=acme"), "Doc", 0) == exact
