"""Ctrl-C latency of every long-running korvel.Client call, as a Python user sees it.

For each call a child process builds what the call needs, prints "ready", then runs the call at
scale; the parent sends SIGINT at several points into the call and times how long the child takes
to raise KeyboardInterrupt (the child prints "interrupted" at once). Per call it prints the median
and the maximum over every run, how many runs the call finished before the signal came (too short
to measure: raise the scale), and whether any went over the goal. The goal is absolute, no peers:
under 100 ms from SIGINT to KeyboardInterrupt.

Usage: python bench/interrupt_latency.py [--scale F] [--reps R] [--at S,S,...] [--only NAME,...]
                                         [--dir D] [--list]
  --scale multiplies every call's size (default 1; 2 is the "twice the size" row), --reps the runs
  per point (default 2), --at the delays after "ready" in seconds (default 0.3,1.0), --only picks
  calls by name (see --list). Stores go under --dir (default /tmp/pysweep-interrupt-*), deleted
  after the run. The optimised module must be importable (scripts/build-python).
"""
import argparse
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

GOAL_MS = 100.0

# The child: argv = name, uri, work directory, rows. Builds its state, prints "ready", runs the
# call. The parent times SIGINT -> "interrupted".
CHILD = textwrap.dedent(r"""
    import asyncio, os, signal, sys, time, uuid
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import korvel

    name, uri, work, rows = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

    def ids_array(first, n):
        import numpy as np, pyarrow as pa
        raw = np.zeros((n, 16), np.uint8)
        raw[:, 8:] = np.arange(first + 1, first + n + 1, dtype=">u8").view(np.uint8).reshape(n, 8)
        return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n, [None, pa.py_buffer(raw)])

    def nodes_file(path, first, n):
        import numpy as np, pyarrow as pa, pyarrow.compute as pc, pyarrow.parquet as pq
        v = pa.array(np.arange(first, first + n, dtype=np.int64))
        s = pc.binary_join_element_wise("text ", pc.cast(v, pa.string()), "")
        pq.write_table(pa.table({"node_id": ids_array(first, n), "v": v, "s": s}), path)
        return path

    def edges_file(path, n, nodes):
        import numpy as np, pyarrow as pa, pyarrow.parquet as pq
        src = np.arange(n, dtype=np.int64) % nodes
        dst = (src * 7919 + 13) % nodes
        def ids(x):
            raw = np.zeros((n, 16), np.uint8)
            raw[:, 8:] = (x + 1).astype(">u8").view(np.uint8).reshape(n, 8)
            return pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n, [None, pa.py_buffer(raw)])
        pq.write_table(pa.table({"src": ids(src), "dst": ids(dst), "w": pa.array(np.arange(n))}), path)
        return path

    def loaded(c, n, flush=True):
        c.load_parquet_nodes("N", nodes_file(work + "/n.parquet", 0, n))
        c.commit()
        if flush:
            c.flush()

    def graph(c, nodes, edges):
        loaded(c, nodes, flush=False)
        c.load_parquet_edges("R", edges_file(work + "/e.parquet", edges, nodes))
        c.commit()
        c.flush()

    def docs(c, n, dim=0):
        import random
        rnd = random.Random(7)
        words = ["w%d" % i for i in range(5000)]
        if dim:
            c.cypher(f"CREATE VECTOR INDEX emb ON :Doc(emb) METRIC cosine DIMENSION {dim}")
        c.cypher("CREATE FULLTEXT INDEX body ON :Doc(body)")
        batch = []
        for i in range(n):
            row = {"id": str(uuid.UUID(int=i + 1)), "body": " ".join(rnd.choice(words) for _ in range(40))}
            if dim:
                row["emb"] = [rnd.random() for _ in range(dim)]
            batch.append(row)
        c.merge_nodes("Doc", batch)
        c.commit()
        c.flush()

    c = None if name == "open" else korvel.Client(uri)

    if name == "open":
        call = lambda: korvel.Client(uri)
    elif name == "close":
        c.load_parquet_nodes("N", nodes_file(work + "/n.parquet", 0, rows))
        c.commit()
        def call():
            global c
            del c
    elif name in ("rows", "to_arrow", "to_pandas", "to_polars"):
        loaded(c, rows)
        result = c.cypher("MATCH (n:N) RETURN n.v AS v, n.s AS s, n AS node")
        call = getattr(result, name)
    elif name == "cypher_rows":
        loaded(c, rows)
        call = lambda: c.cypher("MATCH (n:N) RETURN n.v AS v, n.s AS s, n AS node").rows()
    elif name == "cypher_query":
        graph(c, rows // 10, rows)
        call = lambda: c.cypher("MATCH (a:N)-[:R*1..6]->(b) RETURN count(*) AS c")
    elif name == "cypher_params":
        params = {"rows": [{"i": i, "s": "text %d" % i} for i in range(rows)]}
        call = lambda: c.cypher("UNWIND $rows AS r CREATE (:T {i: r.i, s: r.s})", params)
    elif name == "cypher_write":
        call = lambda: c.cypher("UNWIND range(1, $n) AS i CREATE (:T {i: i})", {"n": rows})
    elif name == "acypher":
        graph(c, rows // 10, rows)
        async def run():
            await c.acypher("MATCH (a:N)-[:R*1..6]->(b) RETURN count(*) AS c")
        call = lambda: asyncio.run(run())
    elif name == "scan_label":
        loaded(c, rows)
        call = lambda: c.scan_label("N")
    elif name == "scan_label_arrow":
        loaded(c, rows)
        call = lambda: c.scan_label_arrow("N")
    elif name == "scan_edge_type":
        graph(c, rows // 10, rows)
        call = lambda: c.scan_edge_type("R")
    elif name == "merge_nodes":
        data = [{"id": str(uuid.UUID(int=i + 1)), "v": i, "s": "text %d" % i} for i in range(rows)]
        call = lambda: c.merge_nodes("M", data)
    elif name == "merge_edges":
        data = [{"src": str(uuid.UUID(int=i + 1)), "dst": str(uuid.UUID(int=i + 2)), "w": i} for i in range(rows)]
        call = lambda: c.merge_edges("E", data)
    elif name == "load_parquet_nodes":
        path = nodes_file(work + "/n.parquet", 0, rows)
        call = lambda: c.load_parquet_nodes("P", path)
    elif name == "load_parquet_edges":
        path = edges_file(work + "/e.parquet", rows, rows)
        call = lambda: c.load_parquet_edges("E", path)
    elif name == "load_vault":
        os.makedirs(work + "/vault")
        for i in range(rows // 50):
            with open(f"{work}/vault/note{i}.md", "w") as f:
                f.write(f"---\ntitle: note {i}\n---\n# Note {i}\nSee [[note{(i + 1) % (rows // 50)}]] #tag{i % 50}\n")
        call = lambda: c.load_vault(work + "/vault")
    elif name == "commit":
        c.load_parquet_nodes("P", nodes_file(work + "/n.parquet", 0, rows))
        call = c.commit
    elif name == "flush":
        c.load_parquet_nodes("P", nodes_file(work + "/n.parquet", 0, rows))
        c.commit()
        call = c.flush
    elif name in ("compact", "acompact"):
        for k in range(3):
            c.load_parquet_nodes("P", nodes_file(work + "/n.parquet", k * rows // 6, rows // 3))
            c.commit()
            c.flush()
        if name == "compact":
            call = c.compact
        else:
            async def run():
                await c.acompact()
            call = lambda: asyncio.run(run())
    elif name.startswith("algo."):
        graph(c, rows // 10, rows)
        call = lambda: c.cypher(f"CALL {name}() YIELD node_id RETURN count(*) AS c")
    elif name == "search.bm25":
        docs(c, rows // 20)
        call = lambda: [c.cypher("CALL search.bm25({label: 'Doc', text_properties: ['body'], query: $q, k: 100000}) "
                                 "YIELD node RETURN count(*) AS c", {"q": "w%d w%d w%d" % (i, i + 1, i + 2)})
                        for i in range(1000000)]
    elif name == "search.vector":
        docs(c, rows // 50, dim=64)
        call = lambda: [c.cypher("CALL search.vector({label: 'Doc', property: 'emb', query: $q, k: 1000, ef: 2000}) "
                                 "YIELD node RETURN count(*) AS c", {"q": [(i * 7 + d) % 13 / 13.0 for d in range(64)]})
                        for i in range(1000000)]
    else:
        raise SystemExit("unknown call " + name)

    print("ready", flush=True)
    started = time.monotonic()
    try:
        call()
        print("finished %.3f" % (time.monotonic() - started), flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")

# Every call and its size at scale 1: large enough to run a few seconds on a loaded machine.
CALLS = {
    "open": 400,  # commits of 1,000 nodes each: a WAL of that many segments
    "close": 1_000_000,
    "cypher_query": 200_000,
    "cypher_rows": 1_000_000,
    "rows": 1_000_000,
    "to_arrow": 2_000_000,
    "to_pandas": 2_000_000,
    "to_polars": 2_000_000,
    "cypher_params": 1_000_000,
    "cypher_write": 3_000_000,
    "acypher": 200_000,
    "scan_label": 1_000_000,
    "scan_label_arrow": 3_000_000,
    "scan_edge_type": 1_000_000,
    "merge_nodes": 1_000_000,
    "merge_edges": 1_000_000,
    "load_parquet_nodes": 3_000_000,
    "load_parquet_edges": 3_000_000,
    "load_vault": 2_000_000,
    "commit": 3_000_000,
    "flush": 2_000_000,
    "compact": 1_500_000,
    "acompact": 1_500_000,
    "algo.pagerank": 1_000_000,
    "algo.wcc": 2_000_000,
    "algo.louvain": 1_000_000,
    "algo.betweenness": 200_000,
    "algo.triangle_count": 1_000_000,
    "search.bm25": 1_000_000,
    "search.vector": 1_000_000,
}

# The store the "open" runs share: built once by this child (commits of 1,000 nodes each).
OPEN_SETUP = textwrap.dedent(r"""
    import sys, korvel
    uri, commits = sys.argv[1], int(sys.argv[2])
    c = korvel.Client(uri)
    for k in range(commits):
        c.cypher("UNWIND range($a, $a + 999) AS i CREATE (:W {i: i, s: 'some text ' + toString(i)})", {"a": k * 1000})
""")


def read_line(proc, deadline):
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if ready:
            return proc.stdout.readline().strip()
    return None


def one_run(name, rows, at, root, uri=None):
    """Milliseconds from SIGINT to KeyboardInterrupt, or a string saying why there is none."""
    work = tempfile.mkdtemp(dir=root)
    uri = uri or f"file://{work}/store?ns=b"
    env = dict(os.environ, KORVEL_MEMTABLE_SNAPSHOT_EVERY="0")
    proc = subprocess.Popen([sys.executable, "-c", CHILD, name, uri, work, str(rows)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = read_line(proc, time.monotonic() + 1800)
        if line != "ready":
            return "setup failed: %s %s" % (line, proc.stderr.read()[-400:] if proc.poll() is not None else "")
        time.sleep(at)
        if proc.poll() is not None:
            return "exited early"
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = read_line(proc, sent + 60)
        took = (time.monotonic() - sent) * 1000
        if line is None:
            return "no answer in 60 s"
        if line.startswith("finished"):
            return "finished"
        if line != "interrupted":
            return "unexpected: %s" % line
        return took
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--at", default="0.3,1.0")
    ap.add_argument("--only", default="")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    if args.list:
        print("\n".join(CALLS))
        return
    names = [n for n in args.only.split(",") if n] or list(CALLS)
    unknown = [n for n in names if n not in CALLS]
    if unknown:
        raise SystemExit("unknown calls: " + ", ".join(unknown))
    points = [float(x) for x in args.at.split(",")]
    root = tempfile.mkdtemp(prefix="pysweep-interrupt-", dir=args.dir or "/tmp")
    over = []
    print(f"{'call':<22}{'rows':>10}{'median ms':>11}{'max ms':>9}{'runs':>6}{'finished':>10}  notes")
    try:
        for name in names:
            rows = int(CALLS[name] * args.scale)
            uri = None
            if name == "open":
                uri = f"file://{root}/open-store?ns=b"
                subprocess.run([sys.executable, "-c", OPEN_SETUP, uri, str(rows)], check=True,
                               env=dict(os.environ, KORVEL_MEMTABLE_SNAPSHOT_EVERY="0"))
            times, finished, notes = [], 0, []
            for at in points:
                for _ in range(args.reps):
                    r = one_run(name, rows, at, root, uri)
                    if isinstance(r, float):
                        times.append(r)
                    elif r == "finished":
                        finished += 1
                    else:
                        notes.append(r)
            if times:
                med, worst = statistics.median(times), max(times)
                if worst >= GOAL_MS:
                    over.append(name)
                print(f"{name:<22}{rows:>10}{med:>11.1f}{worst:>9.1f}{len(times):>6}{finished:>10}  {'; '.join(notes)}",
                      flush=True)
            else:
                print(f"{name:<22}{rows:>10}{'-':>11}{'-':>9}{0:>6}{finished:>10}  {'; '.join(notes)}", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("over %.0f ms: %s" % (GOAL_MS, ", ".join(over) if over else "none"))


if __name__ == "__main__":
    main()
