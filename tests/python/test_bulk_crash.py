"""Bulk writes killed at random moments: a child stages row dicts and Parquet files in large
batches on a file:// namespace, commits and flushes, and journals each batch once its commit
returned; the parent kills it with SIGKILL. Every reopen must succeed, every journaled batch must
be present whole, the one in flight absent or whole (a load that commits every N rows: a
committed prefix of whole record batches). CI samples a few rounds; KORVEL_SOAK=1 runs hundreds."""
import json
import os
import textwrap

import korvel
from sigkill_rounds import sigkill_rounds

ROWS = 3000
EVERY = 500

CHILD = textwrap.dedent(f"""
    import json, os, random, sys, uuid
    import pyarrow as pa, pyarrow.parquet as pq
    import korvel
    uri, journal, rnd, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    c = korvel.Client(uri)
    rng = random.Random(rnd)
    def ids(b):
        return [uuid.UUID(int=(b << 32) | i) for i in range({ROWS})]
    with open(journal, "a") as j:
        n = 0
        while True:
            b = rnd * 1000 + n
            n += 1
            kind = rng.randrange(4)
            nodes = ids(b)
            if kind == 0:
                c.merge_nodes("N", [{{"id": str(i), "b": b, "s": "x" * (i.int % 40)}} for i in nodes])
                c.merge_edges("E", [{{"src": str(nodes[k]), "dst": str(nodes[k - 1]), "b": b}}
                                    for k in range({ROWS})])
                c.commit()
            elif kind in (1, 2):
                path = os.path.join(work, "n%d.parquet" % b)
                pq.write_table(pa.table({{"node_id": pa.array([i.bytes for i in nodes], pa.binary(16)),
                                          "b": pa.array([b] * {ROWS}, pa.int64()),
                                          "s": ["x" * (i.int % 40) for i in nodes]}}), path)
                epath = os.path.join(work, "e%d.parquet" % b)
                pq.write_table(pa.table({{"src": pa.array([nodes[k].bytes for k in range({ROWS})], pa.binary(16)),
                                          "dst": pa.array([nodes[k - 1].bytes for k in range({ROWS})], pa.binary(16)),
                                          "b": pa.array([b] * {ROWS}, pa.int64())}}), epath)
                every = {EVERY} if kind == 2 else 0
                c.load_parquet_nodes("N", path, commit_every=every)
                c.load_parquet_edges("E", epath, commit_every=every)
                c.commit()
            else:
                c.flush()
                continue
            j.write(json.dumps({{"b": b, "every": kind == 2}}) + "\\n")
            j.flush()
            os.fsync(j.fileno())
""")


def check(uri, journal):
    c = korvel.Client(uri)  # the reopen itself must succeed
    journaled = [json.loads(l) for l in open(journal)] if os.path.exists(journal) else []
    nodes = {r["b"]: r["n"] for r in c.cypher("MATCH (x:N) RETURN x.b AS b, count(*) AS n").rows()}
    edges = {r["b"]: r["n"] for r in c.cypher("MATCH ()-[e:E]->() RETURN e.b AS b, count(*) AS n").rows()}
    for e in journaled:
        assert nodes.get(e["b"]) == ROWS and edges.get(e["b"]) == ROWS, (e, nodes.get(e["b"]), edges.get(e["b"]))
    acknowledged = {e["b"] for e in journaled}
    # Batches not journaled were in flight: absent, whole, or for a load that commits as it
    # goes, whole record batches of the nodes and then of the edges.
    for b in (nodes.keys() | edges.keys()) - acknowledged:
        n, m = nodes.get(b, 0), edges.get(b, 0)
        assert (n, m) == (ROWS, ROWS) or (n % EVERY == 0 and m % EVERY == 0 and (m == 0 or n == ROWS)), (b, n, m)
    del c


def test_bulk_writes_survive_sigkill(tmp_path):
    sigkill_rounds(tmp_path, CHILD, lambda uri, journal, rng, context: check(uri, journal), ci_rounds=6,
                   pause=(0.5, 2.5), child_args=(str(tmp_path),))
