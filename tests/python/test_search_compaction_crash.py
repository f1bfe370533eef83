"""Flushes and search compactions killed at random moments: a child with a full-text and a
vector index writes, flushes and compacts in a loop on a file:// namespace, with a low segment
cap so delta runs merge often and every other round forcing base rewrites; the parent kills it
with SIGKILL. Every reopen must succeed, the journaled writes must be there, and search.bm25 and
search.vector must answer as brute forces over the data a scan finds, before and after the
parent's own flush and compaction. CI samples a few rounds; KORVEL_SOAK=1 runs hundreds."""
import json
import os
import textwrap

import korvel
from sigkill_rounds import sigkill_rounds
from test_search_procedures import ID, VOCAB, bm25_call, bm25_oracle, tokens
from test_search_write_model import DIM, cosine, f32, flush_or_compact, same_knn, vector_call

NODES = 120

CHILD = textwrap.dedent("""
    import json, os, random, sys
    import korvel
    uri, journal, rnd = sys.argv[1], sys.argv[2], int(sys.argv[3])
    vocab = json.loads(sys.argv[4])
    c = korvel.Client(uri)
    indexes = {r["name"] for r in c.cypher("SHOW INDEXES").rows()}
    if "emb" not in indexes:
        c.cypher("CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION 4")
    if "body" not in indexes:
        c.cypher("CREATE FULLTEXT INDEX body ON :Doc(body)")
    rng = random.Random(rnd)

    def flush():
        try:
            c.flush()
        except RuntimeError as e:
            if "compact it" not in str(e):
                raise
            c.compact()
            c.flush()

    with open(journal, "a") as j:
        while True:
            for _ in range(rng.randint(1, 6)):
                i = rng.randrange(%(nodes)d)
                if rng.random() < 0.15:
                    entry = {"i": i}
                else:
                    body = " ".join(rng.choice(vocab) for _ in range(rng.randint(1, 6)))
                    emb = [0.0] * 4 if rng.random() < 0.05 else [rng.uniform(-1.0, 1.0) for _ in range(4)]
                    entry = {"i": i, "body": body, "emb": emb}
                # The write is journaled before its commit and confirmed after it.
                j.write(json.dumps(entry) + "\\n")
                j.flush()
                if "body" in entry:
                    c.upsert_node("Doc", "00000000-0000-0000-0000-%%012d" %% i, {"body": body, "emb": emb})
                else:
                    c.tombstone_node("Doc", "00000000-0000-0000-0000-%%012d" %% i)
                c.commit()
                j.write('{"ok": true}\\n')
                j.flush()
            flush()
            if rng.random() < 0.5:
                c.compact()
""" % {"nodes": NODES})


def scan(c):
    rows = c.cypher("MATCH (d:Doc) RETURN d._id AS id, d.body AS body, d.emb AS emb").rows()
    return {int(r["id"][-12:]): (r["body"], r["emb"]) for r in rows}


def journal_allowed(journal):
    """What each journaled node may hold: its newest confirmed write, or also a write the kill
    caught between journal line and confirmation (committed or not)."""
    allowed, pending = {}, None

    def value(e):
        return (e["body"], f32(e["emb"])) if "body" in e else None

    def settle_unconfirmed():
        if pending is not None:
            allowed[pending["i"]] = allowed.get(pending["i"], [None]) + [value(pending)]

    for line in open(journal) if os.path.exists(journal) else []:
        try:
            e = json.loads(line)
        except ValueError:
            continue  # the line the kill cut short
        if "ok" in e:
            allowed[pending["i"]] = [value(pending)]
            pending = None
        else:
            settle_unconfirmed()
            pending = e
    settle_unconfirmed()
    return allowed


def check_answers(c, found, rng, context):
    docs = {i: body for i, (body, _) in found.items()}
    for _ in range(3):
        words = rng.sample(VOCAB, rng.randint(1, 3))
        query = " ".join(words)
        terms = [t for w in words for t in tokens(w)]
        for k in (None, 5):
            assert bm25_call(c, query, k) == bm25_oracle(docs, terms, k), (context, query, k)
    q = f32([rng.gauss(0, 1) for _ in range(DIM)])
    hits = sorted((-s, ID(i), s) for i, (_, emb) in found.items() if emb is not None
                  for s in [cosine(emb, q)] if s is not None)
    full = [(node, s) for _, node, s in hits]
    for k in (1, 10, NODES):
        same_knn(vector_call(c, q, k), full[:k], dict(full), (context, k))


def check(uri, journal, rng, context):
    c = korvel.Client(uri)  # the reopen itself must succeed
    if "emb" not in {r["name"] for r in c.cypher("SHOW INDEXES").rows()} or \
            "body" not in {r["name"] for r in c.cypher("SHOW INDEXES").rows()}:
        return  # killed before it made the indexes
    found = scan(c)
    for i, values in journal_allowed(journal).items():
        held = found.get(i) and (found[i][0], f32(found[i][1]))
        assert held in values, (context, i, held, values)
    check_answers(c, found, rng, context + ("reopened",))
    # The parent's own flush and compaction over whatever the kill left behind.
    flush_or_compact(c)
    c.compact()
    assert scan(c) == found, context
    check_answers(c, found, rng, context + ("compacted",))
    del c


def test_search_flushes_and_compactions_survive_sigkill(tmp_path, monkeypatch):
    monkeypatch.setenv("KORVEL_SEARCH_LSM_MAX_SEGMENTS", "4")
    monkeypatch.setenv("KORVEL_SEARCH_LSM_COMPACT_SEGMENTS", "2")

    def before_round(rnd):
        # Bases are rewritten on alternate rounds, in the child and in the parent's compaction.
        monkeypatch.setenv("KORVEL_SEARCH_LSM_FORCE_BASE_COMPACTION", "on" if rnd % 2 == 0 else "off")

    sigkill_rounds(tmp_path, CHILD, check, ci_rounds=5, pause=(0.4, 2.0), child_args=(json.dumps(VOCAB),),
                   before_round=before_round)
