"""Flushes with a full-text and a vector index killed at random moments: a child writes documents
and flushes in a loop on a file:// namespace, journaling each write once its commit returned; the
parent kills it with SIGKILL. Every reopen must succeed, every journaled write must be there, and
vector queries must answer as a brute force over the data a scan finds. CI samples a few rounds;
KORVEL_SOAK=1 runs hundreds."""
import json
import math
import os
import textwrap

import pytest

import korvel
from sigkill_rounds import sigkill_rounds

CHILD = textwrap.dedent("""
    import json, random, sys
    import korvel
    uri, journal, rnd = sys.argv[1], sys.argv[2], int(sys.argv[3])
    c = korvel.Client(uri)
    indexes = {r["name"] for r in c.cypher("SHOW INDEXES").rows()}
    if "emb" not in indexes:
        c.cypher("CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION 4")
    if "docs" not in indexes:
        c.cypher("CREATE FULLTEXT INDEX docs ON :Doc(body)")
    rng = random.Random(rnd)
    with open(journal, "a") as j:
        while True:
            i = rng.randrange(200)
            emb = [rng.uniform(-1.0, 1.0) for _ in range(4)]
            c.upsert_node("Doc", "00000000-0000-0000-0000-%012d" % i, {"emb": emb, "body": "w%d r%d" % (i, rnd)})
            c.commit()
            j.write(json.dumps({"i": i, "emb": emb}) + "\\n")
            j.flush()
            if rng.random() < 0.3:
                try:
                    c.flush()
                except Exception as e:
                    if "compact it" not in str(e):
                        raise
                    c.compact()  # folds the deltas the segment cap counts
                    c.flush()
""")


def ID(i):
    return f"00000000-0000-0000-0000-{i:012d}"


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na, nb = math.sqrt(sum(x * x for x in a)), math.sqrt(sum(y * y for y in b))
    return None if na == 0.0 or nb == 0.0 else dot / (na * nb)


def check(uri, journal, rng):
    c = korvel.Client(uri)  # the reopen itself must succeed
    rows = c.cypher("MATCH (d:Doc) RETURN d._id AS id, d.emb AS emb").rows()
    docs = {r["id"]: r["emb"] for r in rows}
    newest = {}
    for line in open(journal) if os.path.exists(journal) else []:
        try:
            e = json.loads(line)
        except ValueError:
            continue  # the line the kill cut short
        newest[ID(e["i"])] = e["emb"]
    for node, emb in newest.items():
        # The journaled write, or a later one that committed before the kill.
        assert node in docs, node
    if "emb" not in {r["name"] for r in c.cypher("SHOW INDEXES").rows()}:
        return  # killed before it made the index
    q = [rng.uniform(-1.0, 1.0) for _ in range(4)]
    want = sorted((-s, n, s) for n, e in docs.items() if e is not None for s in [cosine(e, q)] if s is not None)
    got = c.cypher("CALL db.index.vector.queryNodes('emb', 20, $q) YIELD node, score "
                   "RETURN node._id AS id, score", {"q": q}).rows()
    # Segment scores are f32; the brute force keeps f64.
    assert [r["id"] for r in got] == [n for _, n, _ in want[:20]]
    assert [r["score"] for r in got] == pytest.approx([s for _, _, s in want[:20]], abs=1e-6)
    del c


def test_search_flushes_survive_sigkill(tmp_path):
    sigkill_rounds(tmp_path, CHILD, lambda uri, journal, rng, context: check(uri, journal, rng), ci_rounds=5)
