"""Cypher writes killed at random moments: a child runs write statements in a loop on a file://
namespace and journals each statement once `cypher` returned; the parent kills it with SIGKILL.
Every reopen must succeed, every journaled statement must be present whole, the one in flight
absent or whole. CI samples a few rounds; KORVEL_SOAK=1 runs hundreds."""
import json
import os
import textwrap

import korvel
from sigkill_rounds import sigkill_rounds

CHILD = textwrap.dedent("""
    import json, os, random, sys, uuid
    import korvel
    uri, journal, rnd = sys.argv[1], sys.argv[2], int(sys.argv[3])
    c = korvel.Client(uri)
    c.cypher("CREATE CONSTRAINT IF NOT EXISTS FOR (u:U) REQUIRE u.email IS UNIQUE")
    rng = random.Random(rnd)
    creates = [json.loads(l)["b"] for l in open(journal) if '"create"' in l] if os.path.exists(journal) else []
    with open(journal, "a") as j:
        n = 0
        while True:
            b = rnd * 100000 + n
            n += 1
            kind = rng.randrange(5)
            if kind == 0:
                c.cypher("UNWIND $rows AS r CREATE (:T {batch: $b, i: r})", {"rows": list(range(20)), "b": b})
                entry = {"k": "create", "b": b}
                creates.append(b)
            elif kind == 1:
                rows = [{"e": "e%d" % rng.randrange(30), "v": b} for _ in range(5)]
                c.cypher("UNWIND $rows AS r MERGE (u:U {email: r.e}) SET u.v = r.v", {"rows": rows})
                entry = {"k": "merge", "b": b, "emails": sorted({r["e"] for r in rows})}
            elif kind == 2 and creates:
                d = rng.choice(creates)
                # A delete killed in flight takes a batch the journal still holds: say so first.
                j.write(json.dumps({"k": "intent", "b": d}) + "\\n")
                j.flush()
                os.fsync(j.fileno())
                c.cypher("MATCH (t:T {batch: $d}) DETACH DELETE t", {"d": d})
                entry = {"k": "delete", "b": d}
            elif kind == 3:
                c.upsert_node("D", str(uuid.uuid4()), {"batch": b})
                c.cypher("UNWIND $rows AS r CREATE (:T {batch: $b, i: r})", {"rows": list(range(20)), "b": b})
                entry = {"k": "create", "b": b, "direct": True}
                creates.append(b)
            else:
                c.flush()
                continue
            j.write(json.dumps(entry) + "\\n")
            j.flush()
            os.fsync(j.fileno())
""")


def check(uri, journal):
    c = korvel.Client(uri)  # the reopen itself must succeed
    entries = [json.loads(l) for l in open(journal)] if os.path.exists(journal) else []
    batches = {r["b"]: r["n"] for r in c.cypher("MATCH (t:T) RETURN t.batch AS b, count(*) AS n").rows()}
    direct = {r["b"] for r in c.cypher("MATCH (d:D) RETURN d.batch AS b").rows()}
    users = {r["e"]: r["v"] for r in c.cypher("MATCH (u:U) RETURN u.email AS e, u.v AS v").rows()}
    # Whole or absent, journaled or in flight.
    assert all(n == 20 for n in batches.values()), batches
    live, deleted, merged, journaled, maybe_gone = set(), set(), {}, set(), set()
    for e in entries:
        if e["k"] == "intent":
            maybe_gone.add(e["b"])
            continue
        journaled.add(e["b"])
        if e["k"] == "create":
            live.add(e["b"])
            deleted.discard(e["b"])
            if e.get("direct"):
                assert e["b"] in direct, e
        elif e["k"] == "delete":
            live.discard(e["b"])
            deleted.add(e["b"])
        else:
            for email in e["emails"]:
                merged[email] = e["b"]
    for b in live:
        assert batches.get(b) == 20 or (b in maybe_gone and b not in batches), (b, batches.get(b))
    for b in deleted:
        assert b not in batches or b not in journaled, b
    for email, v in merged.items():
        assert users.get(email) == v or users.get(email) not in journaled, (email, v, users.get(email))
    del c


def test_cypher_writes_survive_sigkill(tmp_path):
    sigkill_rounds(tmp_path, CHILD, lambda uri, journal, rng, context: check(uri, journal), ci_rounds=6)
