"""Korvel against the embedded databases a user would pick instead, on the same rows in one run.

Data, generated with a fixed seed and written to Parquet files: N nodes (UUID text id and five
properties: name, age, score, active, city) and M edges split over two types (KNOWS, LIKES; src,
dst and one integer property), ends drawn among the nodes. Every measurement runs each system in
a fresh process pinned to the same cores (--cores), repeated --reps times; medians are printed
with the ratio korvel / best peer.

Workloads (goals in brackets):
  first lookup   lookup_node of random ids right after opening one flushed table of N nodes
                 (OS page cache warm), per call, vs sqlite3's first pass over the same ids on a
                 new connection (indexed TEXT primary key)                        [<= 3x]
  ingest         merge_nodes / merge_edges from row dicts (read from the Parquet files in chunks;
                 the dict building is not counted), commit(), flush(), vs kuzu COPY FROM and
                 duckdb INSERT from the Parquet files (each closed at the end): time, peak RSS,
                 bytes on disk                       [<= duckdb's time, <= 2x kuzu's time and RSS]
  arrow scan     scan_label_arrow of the N nodes vs duckdb SELECT * to Arrow  [<= duckdb's time]
  must not get slower (printed beside sqlite3): warm lookup_node; the first lookups of ids in
                 ascending order; 2-hop out_edges expansion vs an indexed self-join; commits of
                 1 and 1,000 new nodes on a file:// store vs sqlite3 (WAL, synchronous=FULL).

--growth instead grows one namespace by G nodes and G edges per flush (default 20,000, 60 flushes,
no compaction) and, after 1, 10, 30 and 60 flushes, prints in fresh processes the reopen time and
cold and warm lookup_node and out_edges, with sqlite3's first pass over the same nodes beside.
Goals: cold lookup after the last flush within 3x of sqlite3's first pass; warm out_edges within
2x of its value after one flush.

duckdb, kuzu and pyarrow for them run in a scratch venv of their own, never in korvel's
requirements: --setup-peers creates it (python -m venv, pip install of the pinned peers) at
--peers-venv, which the runs then use. sqlite3 and korvel run under this interpreter.

Usage: python bench/peers_bench.py [--nodes N] [--edges M] [--reps R] [--cores LIST] [--dir D]
           [--peers-venv DIR] [--setup-peers] [--only WORKLOAD,...] [--keep]
       python bench/peers_bench.py --growth [--per-flush G] [--flushes F]
       --small is --nodes 100000 --edges 100000 (--growth: --per-flush 2000 --flushes 12).
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from peer_process import parse_cores, peak_rss

PEERS = ["duckdb==2.0.1", "kuzu==0.11.3", "pyarrow==26.0.1"]
CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Perth", "Quito", "Accra", "Hanoi"]
EDGE_TYPES = ["KNOWS", "LIKES"]
LABEL = "Node"
CHUNK = 50_000
SEED = 20240611
WORKLOADS = ["first", "ingest", "arrow", "reads", "commits"]


# --- data -------------------------------------------------------------------------------------

def node_ids(rng, n):
    return [str(uuid.UUID(int=rng.getrandbits(128), version=4)) for _ in range(n)]


def node_columns(rng, ids):
    n = len(ids)
    return {
        "id": ids,
        "name": [f"node-{rng.getrandbits(40):010x}" for _ in range(n)],
        "age": [rng.randrange(100) for _ in range(n)],
        "score": [rng.random() * 1000.0 for _ in range(n)],
        "active": [rng.random() < 0.5 for _ in range(n)],
        "city": [rng.choice(CITIES) for _ in range(n)],
    }


def edge_columns(rng, ids, m, src_pool=None):
    src_pool = src_pool or ids
    return {
        "src": [rng.choice(src_pool) for _ in range(m)],
        "dst": [rng.choice(ids) for _ in range(m)],
        "w": [rng.randrange(1000) for _ in range(m)],
    }


def node_schema(pa):
    return pa.schema([("id", pa.string()), ("name", pa.string()), ("age", pa.int64()),
                      ("score", pa.float64()), ("active", pa.bool_()), ("city", pa.string())])


def edge_schema(pa):
    return pa.schema([("src", pa.string()), ("dst", pa.string()), ("w", pa.int64())])


def write_data(data, nodes, edges):
    """The Parquet files (written once per size and kept in --dir) and the lookup samples."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    marker = os.path.join(data, "data.json")
    if os.path.exists(marker):
        with open(marker) as f:
            meta = json.load(f)
        if meta["nodes"] == nodes and meta["edges"] == edges and meta["seed"] == SEED:
            return meta
    t0 = time.perf_counter()
    rng = random.Random(SEED)
    ids = node_ids(rng, nodes)
    pq.write_table(pa.table(node_columns(rng, ids), schema=node_schema(pa)),
                   os.path.join(data, "nodes.parquet"), row_group_size=128 * 1024)
    for i, et in enumerate(EDGE_TYPES):
        m = edges // 2 if i == 0 else edges - edges // 2
        pq.write_table(pa.table(edge_columns(rng, ids, m), schema=edge_schema(pa)),
                       os.path.join(data, f"edges_{et}.parquet"), row_group_size=128 * 1024)
    # One list of random ids per repetition (never looked up before in that process), plus the
    # ascending sample and the 2-hop starts.
    samples = [rng.sample(ids, 200) for _ in range(16)]
    meta = {"nodes": nodes, "edges": edges, "seed": SEED, "samples": samples,
            "ascending": sorted(rng.sample(ids, 200)), "hop_starts": rng.sample(ids, 200)}
    with open(marker, "w") as f:
        json.dump(meta, f)
    print(f"data: {nodes:,} nodes, {edges:,} edges written to Parquet in "
          f"{time.perf_counter() - t0:.1f}s ({data})")
    return meta


# --- helpers ----------------------------------------------------------------------------------



def pin(cores):
    os.sched_setaffinity(0, parse_cores(cores))



def tree_bytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.exists(path):
        os.remove(path)
    for extra in (path + ".wal", path + ".shadow"):
        if os.path.exists(extra):
            os.remove(extra)


def per_call_us(fn, items):
    t0 = time.perf_counter()
    for x in items:
        fn(x)
    return (time.perf_counter() - t0) / max(1, len(items)) * 1e6


def korvel_uri(path):
    return f"file://{path}?ns=bench"


def sqlite_lookup(db):
    def look(nid):
        row = db.execute("SELECT name, age, score, active, city FROM nodes WHERE id = ?",
                         (nid,)).fetchone()
        assert row is not None, nid
    return look


def korvel_lookup(client):
    def look(nid):
        assert client.lookup_node(LABEL, nid) is not None, nid
    return look


def parquet_row_dicts(path):
    """Yields (row dicts, seconds spent building them) per chunk of a Parquet file."""
    import pyarrow.parquet as pq

    f = pq.ParquetFile(path)
    for batch in f.iter_batches(batch_size=CHUNK):
        t0 = time.perf_counter()
        rows = batch.to_pylist()
        yield rows, time.perf_counter() - t0


def korvel_ingest(client, data):
    prep = 0.0
    for rows, spent in parquet_row_dicts(os.path.join(data, "nodes.parquet")):
        prep += spent
        client.merge_nodes(LABEL, rows)
    for et in EDGE_TYPES:
        for rows, spent in parquet_row_dicts(os.path.join(data, f"edges_{et}.parquet")):
            prep += spent
            client.merge_edges(et, rows)
    return prep


# --- children (each runs in a fresh process) --------------------------------------------------

def child_korvel_ingest(a):
    import korvel

    remove(a.store)
    t0 = time.perf_counter()
    client = korvel.Client(korvel_uri(a.store))
    prep = korvel_ingest(client, a.data)
    t1 = time.perf_counter()
    client.commit()
    t2 = time.perf_counter()
    client.flush()
    t3 = time.perf_counter()
    del client
    return {"time": t3 - t0 - prep, "stage": t1 - t0 - prep, "commit": t2 - t1, "flush": t3 - t2,
            "dicts": prep, "rss": peak_rss(), "bytes": tree_bytes(a.store)}


def child_kuzu_ingest(a):
    import kuzu

    remove(a.store)
    t0 = time.perf_counter()
    db = kuzu.Database(a.store)
    conn = kuzu.Connection(db)
    conn.execute(f"CREATE NODE TABLE {LABEL}(id STRING, name STRING, age INT64, score DOUBLE, "
                 "active BOOLEAN, city STRING, PRIMARY KEY(id))")
    for et in EDGE_TYPES:
        conn.execute(f"CREATE REL TABLE {et}(FROM {LABEL} TO {LABEL}, w INT64)")
    conn.execute(f"COPY {LABEL} FROM '{os.path.join(a.data, 'nodes.parquet')}'")
    for et in EDGE_TYPES:
        conn.execute(f"COPY {et} FROM '{os.path.join(a.data, f'edges_{et}.parquet')}'")
    conn.close()
    db.close()
    return {"time": time.perf_counter() - t0, "rss": peak_rss(), "bytes": tree_bytes(a.store)}


def child_duckdb_ingest(a):
    import duckdb

    remove(a.store)
    t0 = time.perf_counter()
    db = duckdb.connect(a.store)
    db.execute("CREATE TABLE nodes(id VARCHAR PRIMARY KEY, name VARCHAR, age BIGINT, "
               "score DOUBLE, active BOOLEAN, city VARCHAR)")
    db.execute("INSERT INTO nodes SELECT * FROM read_parquet(?)", [os.path.join(a.data, "nodes.parquet")])
    for et in EDGE_TYPES:
        db.execute(f"CREATE TABLE {et}(src VARCHAR, dst VARCHAR, w BIGINT)")
        db.execute(f"INSERT INTO {et} SELECT * FROM read_parquet(?)",
                   [os.path.join(a.data, f"edges_{et}.parquet")])
    db.execute("CHECKPOINT")
    db.close()
    return {"time": time.perf_counter() - t0, "rss": peak_rss(), "bytes": tree_bytes(a.store)}


def child_korvel_build(a):
    """The read store: every node and edge in one flushed table per type."""
    import korvel

    remove(a.store)
    client = korvel.Client(korvel_uri(a.store))
    korvel_ingest(client, a.data)
    client.commit()
    client.flush()
    return {}


def child_sqlite_build(a):
    import pyarrow.parquet as pq

    remove(a.store)
    db = sqlite3.connect(a.store)
    db.execute("CREATE TABLE nodes(id TEXT PRIMARY KEY, name TEXT, age INTEGER, score REAL, "
               "active INTEGER, city TEXT)")
    db.execute("CREATE TABLE edges(type TEXT, src TEXT, dst TEXT, w INTEGER)")
    t = pq.read_table(os.path.join(a.data, "nodes.parquet"))
    db.executemany("INSERT INTO nodes VALUES (?, ?, ?, ?, ?, ?)", zip(*(t.column(c).to_pylist() for c in t.column_names)))
    for et in EDGE_TYPES:
        t = pq.read_table(os.path.join(a.data, f"edges_{et}.parquet"))
        db.executemany("INSERT INTO edges VALUES (?, ?, ?, ?)",
                       ((et, s, d, w) for s, d, w in zip(*(t.column(c).to_pylist() for c in t.column_names))))
    db.execute("CREATE INDEX edges_out ON edges(type, src)")
    db.commit()
    db.close()
    return {}


def first_pass(a, connect, lookup_of):
    """Opening, the very first lookup, the first pass over the other ids, then all of them again."""
    ids = json.loads(a.ids)
    t0 = time.perf_counter()
    handle = connect()
    opened = time.perf_counter() - t0
    look = lookup_of(handle)
    t0 = time.perf_counter()
    look(ids[0])
    single = time.perf_counter() - t0
    first = per_call_us(look, ids[1:])
    warm = per_call_us(look, ids)
    return {"open": opened, "single": single * 1e6, "first": first, "warm": warm}


def child_korvel_first(a):
    import korvel

    return first_pass(a, lambda: korvel.Client(korvel_uri(a.store)), korvel_lookup)


def child_sqlite_first(a):
    return first_pass(a, lambda: sqlite3.connect(a.store), sqlite_lookup)


def child_korvel_hops(a):
    import korvel

    starts = json.loads(a.ids)
    client = korvel.Client(korvel_uri(a.store))

    def two_hops(nid):
        n = 0
        for e in client.out_edges("KNOWS", nid):
            n += len(client.out_edges("KNOWS", e["dst"]))
        return n

    counts = [two_hops(s) for s in starts]  # builds the adjacency: warm from here on
    return {"us": per_call_us(two_hops, starts), "rows": sum(counts)}


def child_sqlite_hops(a):
    starts = json.loads(a.ids)
    db = sqlite3.connect(a.store)
    q = ("SELECT count(*) FROM edges e1 JOIN edges e2 ON e2.type = 'KNOWS' AND e2.src = e1.dst "
         "WHERE e1.type = 'KNOWS' AND e1.src = ?")

    def two_hops(nid):
        return db.execute(q, (nid,)).fetchone()[0]

    counts = [two_hops(s) for s in starts]
    return {"us": per_call_us(two_hops, starts), "rows": sum(counts)}


def commit_rows(n, base):
    return [{"id": str(uuid.UUID(int=(0x0190A8F0 << 96) | (base + i))), "name": f"w-{base + i}",
             "age": i % 97, "score": i * 0.5, "active": i % 2 == 0, "city": CITIES[i % 8]}
            for i in range(n)]


def timed_commits(commit):
    """Median microseconds of 200 commits of 1 new node and of 10 of 1,000."""
    out = {}
    base = 0
    for size, count in ((1, 200), (1000, 10)):
        times = []
        for _ in range(count):
            rows = commit_rows(size, base)
            base += size
            t0 = time.perf_counter()
            commit(rows)
            times.append(time.perf_counter() - t0)
        out[str(size)] = statistics.median(times) * 1e6
    return out


def child_korvel_commits(a):
    import korvel

    remove(a.store)
    client = korvel.Client(korvel_uri(a.store))

    def commit(rows):
        client.merge_nodes(LABEL, rows)
        client.commit()

    out = timed_commits(commit)
    del client
    remove(a.store)
    return out


def child_sqlite_commits(a):
    remove(a.store)
    db = sqlite3.connect(a.store, isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE nodes(id TEXT PRIMARY KEY, name TEXT, age INTEGER, score REAL, "
               "active INTEGER, city TEXT)")
    cols = ("id", "name", "age", "score", "active", "city")

    def commit(rows):
        db.execute("BEGIN")
        db.executemany("INSERT OR REPLACE INTO nodes VALUES (?, ?, ?, ?, ?, ?)",
                       [tuple(r[c] for c in cols) for r in rows])
        db.execute("COMMIT")

    out = timed_commits(commit)
    db.close()
    remove(a.store)
    return out


def child_korvel_arrow(a):
    import korvel

    client = korvel.Client(korvel_uri(a.store))
    t0 = time.perf_counter()
    table = client.scan_label_arrow(LABEL)
    first = time.perf_counter() - t0
    times = []
    for _ in range(a.inner):
        t0 = time.perf_counter()
        table = client.scan_label_arrow(LABEL)
        times.append(time.perf_counter() - t0)
    return {"first": first, "time": statistics.median(times), "rows": table.num_rows}


def child_duckdb_arrow(a):
    import duckdb

    db = duckdb.connect(a.store, read_only=True)
    t0 = time.perf_counter()
    table = db.sql("SELECT * FROM nodes").to_arrow_table()
    first = time.perf_counter() - t0
    times = []
    for _ in range(a.inner):
        t0 = time.perf_counter()
        table = db.sql("SELECT * FROM nodes").to_arrow_table()
        times.append(time.perf_counter() - t0)
    return {"first": first, "time": statistics.median(times), "rows": table.num_rows}


# --- growth -----------------------------------------------------------------------------------

def child_growth_build(a):
    """Adds --per-flush nodes and edges per flush until the store holds --upto flushes."""
    import korvel

    state_path = os.path.join(a.data, "growth.json")
    state = {"flushes": 0, "ids": []}
    if os.path.exists(state_path):
        with open(state_path) as f:
            state = json.load(f)
    rng = random.Random(SEED + state["flushes"])
    client = korvel.Client(korvel_uri(a.store))
    db = sqlite3.connect(os.path.join(a.data, "growth.sqlite"))
    db.execute("CREATE TABLE IF NOT EXISTS nodes(id TEXT PRIMARY KEY, name TEXT, age INTEGER, "
               "score REAL, active INTEGER, city TEXT)")
    db.execute("CREATE TABLE IF NOT EXISTS edges(type TEXT, src TEXT, dst TEXT, w INTEGER)")
    db.execute("CREATE INDEX IF NOT EXISTS edges_out ON edges(type, src)")
    while state["flushes"] < a.upto:
        ids = node_ids(rng, a.per_flush)
        cols = node_columns(rng, ids)
        rows = [dict(zip(cols, vals)) for vals in zip(*cols.values())]
        state["ids"].extend(ids)
        edges = edge_columns(rng, state["ids"], a.per_flush, src_pool=ids)
        erows = [dict(zip(edges, vals)) for vals in zip(*edges.values())]
        client.merge_nodes(LABEL, rows)
        client.merge_edges("KNOWS", erows)
        client.commit()
        client.flush()
        db.executemany("INSERT INTO nodes VALUES (?, ?, ?, ?, ?, ?)", [tuple(r.values()) for r in rows])
        db.executemany("INSERT INTO edges VALUES ('KNOWS', ?, ?, ?)", [tuple(r.values()) for r in erows])
        db.commit()
        state["flushes"] += 1
    db.close()
    del client
    with open(state_path, "w") as f:
        json.dump(state, f)
    return {"nodes": len(state["ids"])}


def growth_reads(a, connect, lookup_of, out_edges_of):
    """Reopening, then cold and warm passes of lookups and of out-edges over the same ids."""
    ids = json.loads(a.ids)
    t0 = time.perf_counter()
    handle = connect()
    reopen = time.perf_counter() - t0
    look, out = lookup_of(handle), out_edges_of(handle)
    cold = per_call_us(look, ids)
    warm = per_call_us(look, ids)
    cold_out = per_call_us(out, ids)
    warm_out = per_call_us(out, ids)
    return {"reopen": reopen * 1e3, "cold": cold, "warm": warm, "cold_out": cold_out, "warm_out": warm_out}


def child_korvel_growth_reads(a):
    import korvel

    return growth_reads(a, lambda: korvel.Client(korvel_uri(a.store)), korvel_lookup,
                        lambda client: lambda nid: client.out_edges("KNOWS", nid))


def child_sqlite_growth_reads(a):
    def out_edges_of(db):
        return lambda nid: db.execute("SELECT dst, w FROM edges WHERE type = 'KNOWS' AND src = ?", (nid,)).fetchall()

    return growth_reads(a, lambda: sqlite3.connect(os.path.join(a.data, "growth.sqlite")), sqlite_lookup,
                        out_edges_of)


CHILDREN = {
    "korvel-ingest": child_korvel_ingest, "kuzu-ingest": child_kuzu_ingest,
    "duckdb-ingest": child_duckdb_ingest, "korvel-build": child_korvel_build,
    "sqlite-build": child_sqlite_build, "korvel-first": child_korvel_first,
    "sqlite-first": child_sqlite_first, "korvel-hops": child_korvel_hops,
    "sqlite-hops": child_sqlite_hops, "korvel-commits": child_korvel_commits,
    "sqlite-commits": child_sqlite_commits, "korvel-arrow": child_korvel_arrow,
    "duckdb-arrow": child_duckdb_arrow, "growth-build": child_growth_build,
    "korvel-growth": child_korvel_growth_reads, "sqlite-growth": child_sqlite_growth_reads,
}
PEER_CHILDREN = {"kuzu-ingest", "duckdb-ingest", "duckdb-arrow"}


# --- the parent -------------------------------------------------------------------------------

class Runner:
    def __init__(self, args):
        self.args = args
        self.peers_python = os.path.join(args.peers_venv, "bin", "python")

    def run(self, kind, store, ids=None, **extra):
        python = self.peers_python if kind in PEER_CHILDREN else sys.executable
        cmd = [python, os.path.abspath(__file__), "--child", kind, "--store", store,
               "--data", self.args.data, "--cores", self.args.cores]
        if ids is not None:
            cmd += ["--ids", json.dumps(ids)]
        for k, v in extra.items():
            cmd += [f"--{k.replace('_', '-')}", str(v)]
        done = subprocess.run(cmd, stdout=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise SystemExit(f"child {kind} failed with exit code {done.returncode}")
        return json.loads(done.stdout.strip().splitlines()[-1])

    def reps(self, kind, store, ids_of=None, **extra):
        return [self.run(kind, store, ids_of(r) if ids_of else None, **extra)
                for r in range(self.args.reps)]


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def mib(n):
    return f"{n / 2**20:,.0f} MiB"


def ratio_line(name, ours, peer_name, peer, unit, goal=None):
    ratio = ours / peer if peer else float("inf")
    text = f"{name:34s} korvel {ours:12.2f} {unit:5s} {peer_name:8s} {peer:12.2f} {unit:5s} ratio {ratio:7.2f}x"
    if goal is not None:
        text += f"  goal <= {goal}x: {'met' if ratio <= goal else 'MISSED'}"
    print(text)
    return ratio


def setup_peers(venv):
    python = os.path.join(venv, "bin", "python")
    if not os.path.exists(python):
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
    subprocess.run([python, "-m", "pip", "install", "-q", *PEERS], check=True)


def check_peers(python):
    probe = "import duckdb, kuzu, pyarrow; print(duckdb.__version__, kuzu.__version__)"
    done = subprocess.run([python, "-c", probe], capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"the peers do not import under {python}; run with --setup-peers\n{done.stderr}")
    return done.stdout.strip()


def run_main(args, runner, meta, work):
    only = set(args.only.split(",")) if args.only else set(WORKLOADS)
    store_k = os.path.join(work, "korvel-read")
    store_s = os.path.join(work, "sqlite-read.db")
    store_d = os.path.join(work, "duckdb-ingest.db")
    sample = lambda r: meta["samples"][r % len(meta["samples"])]  # noqa: E731
    read_stores = only & {"first", "reads", "arrow"}
    if read_stores and not (args.keep and os.path.exists(store_k)):
        t0 = time.perf_counter()
        runner.run("korvel-build", store_k)
        runner.run("sqlite-build", store_s)
        print(f"read stores built in {time.perf_counter() - t0:.1f}s")

    if "first" in only:
        k = runner.reps("korvel-first", store_k, sample)
        s = runner.reps("sqlite-first", store_s, sample)
        ratio_line("first lookup_node after open (us)", med(k, "first"), "sqlite3", med(s, "first"), "us", 3)
        ratio_line("  very first call (us)", med(k, "single"), "sqlite3", med(s, "single"), "us")
        ratio_line("  open (ms)", med(k, "open") * 1e3, "sqlite3", med(s, "open") * 1e3, "ms")
    if "ingest" in only:
        k = runner.reps("korvel-ingest", os.path.join(work, "korvel-ingest"))
        z = runner.reps("kuzu-ingest", os.path.join(work, "kuzu-ingest"))
        d = runner.reps("duckdb-ingest", store_d)
        print(f"ingest korvel {med(k, 'time'):.2f}s (staging {med(k, 'stage'):.2f}s, commit "
              f"{med(k, 'commit'):.2f}s, flush {med(k, 'flush'):.2f}s; row dicts built "
              f"{med(k, 'dicts'):.2f}s, not counted), peak RSS {mib(med(k, 'rss'))}, "
              f"{mib(med(k, 'bytes'))} on disk")
        print(f"ingest kuzu {med(z, 'time'):.2f}s, peak RSS {mib(med(z, 'rss'))}, {mib(med(z, 'bytes'))} on disk; "
              f"duckdb {med(d, 'time'):.2f}s, peak RSS {mib(med(d, 'rss'))}, {mib(med(d, 'bytes'))} on disk")
        ratio_line("ingest time vs duckdb (s)", med(k, "time"), "duckdb", med(d, "time"), "s", 1)
        ratio_line("ingest time vs kuzu (s)", med(k, "time"), "kuzu", med(z, "time"), "s", 2)
        ratio_line("ingest peak RSS vs kuzu (MiB)", med(k, "rss") / 2**20, "kuzu", med(z, "rss") / 2**20, "MiB", 2)
        ratio_line("ingest bytes on disk vs kuzu (MiB)", med(k, "bytes") / 2**20, "kuzu",
                   med(z, "bytes") / 2**20, "MiB")
    if "arrow" in only:
        if not os.path.exists(store_d):
            runner.run("duckdb-ingest", store_d)
        k = runner.reps("korvel-arrow", store_k, inner=args.inner)
        d = runner.reps("duckdb-arrow", store_d, inner=args.inner)
        assert med(k, "rows") == med(d, "rows"), (med(k, "rows"), med(d, "rows"))
        ratio_line("scan_label_arrow (ms)", med(k, "time") * 1e3, "duckdb", med(d, "time") * 1e3, "ms", 1)
        ratio_line("  first scan after open (ms)", med(k, "first") * 1e3, "duckdb", med(d, "first") * 1e3, "ms")
    if "reads" in only:
        print("must not get slower:")
        k = runner.reps("korvel-first", store_k, sample)
        s = runner.reps("sqlite-first", store_s, sample)
        ratio_line("  warm lookup_node (us)", med(k, "warm"), "sqlite3", med(s, "warm"), "us")
        asc = lambda r: meta["ascending"]  # noqa: E731
        k = runner.reps("korvel-first", store_k, asc)
        s = runner.reps("sqlite-first", store_s, asc)
        ratio_line("  cold lookups, ascending ids (us)", med(k, "first"), "sqlite3", med(s, "first"), "us")
        hops = lambda r: meta["hop_starts"]  # noqa: E731
        k = runner.reps("korvel-hops", store_k, hops)
        s = runner.reps("sqlite-hops", store_s, hops)
        assert med(k, "rows") == med(s, "rows"), (med(k, "rows"), med(s, "rows"))
        ratio_line("  2-hop out_edges, per start (us)", med(k, "us"), "sqlite3", med(s, "us"), "us")
    if "commits" in only:
        k = runner.reps("korvel-commits", os.path.join(work, "korvel-commits"))
        s = runner.reps("sqlite-commits", os.path.join(work, "sqlite-commits.db"))
        if "reads" not in only:
            print("must not get slower:")
        for size in ("1", "1000"):
            ratio_line(f"  commit of {size} new nodes (us)", med(k, size), "sqlite3", med(s, size), "us")


def run_growth(args, runner, work):
    store = os.path.join(work, "korvel-growth")
    for stale in (store, os.path.join(args.data, "growth.json"), os.path.join(args.data, "growth.sqlite")):
        remove(stale)
    checkpoints = sorted({c for c in (1, 10, 30, 60, args.flushes) if c <= args.flushes})
    print(f"growth: {args.per_flush:,} nodes and {args.per_flush:,} edges per flush, no compaction")
    print(f"{'flushes':>7s} {'nodes':>9s} | {'reopen ms':>9s} {'cold us':>9s} {'warm us':>8s} "
          f"{'cold out':>9s} {'warm out':>9s} | sqlite3 {'cold us':>8s} {'warm us':>8s} {'warm out':>8s}")
    first_warm_out = None
    for c in checkpoints:
        n = runner.run("growth-build", store, upto=c, per_flush=args.per_flush)["nodes"]
        with open(os.path.join(args.data, "growth.json")) as f:
            ids = json.load(f)["ids"]
        rng = random.Random(SEED ^ c)
        samples = [rng.sample(ids, min(200, len(ids))) for _ in range(args.reps)]
        k = [runner.run("korvel-growth", store, samples[r]) for r in range(args.reps)]
        s = [runner.run("sqlite-growth", store, samples[r]) for r in range(args.reps)]
        if first_warm_out is None:
            first_warm_out = med(k, "warm_out")
        print(f"{c:7d} {n:9,d} | {med(k, 'reopen'):9.1f} {med(k, 'cold'):9.1f} {med(k, 'warm'):8.1f} "
              f"{med(k, 'cold_out'):9.1f} {med(k, 'warm_out'):9.1f} | {'':7s} {med(s, 'cold'):8.1f} "
              f"{med(s, 'warm'):8.1f} {med(s, 'warm_out'):8.1f}")
    ratio_line(f"cold lookup after {checkpoints[-1]} flushes (us)", med(k, "cold"), "sqlite3", med(s, "cold"), "us", 3)
    ratio_line(f"warm out_edges, {checkpoints[-1]} vs 1 flush (us)", med(k, "warm_out"), "1 flush",
               first_warm_out, "us", 2)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--nodes", type=int, default=1_000_000)
    p.add_argument("--edges", type=int, default=1_000_000)
    p.add_argument("--reps", type=int, default=5)
    p.add_argument("--inner", type=int, default=5, help="scans per process for the Arrow scan")
    p.add_argument("--small", action="store_true")
    p.add_argument("--cores", default="4-7", help="cores every measured process is pinned to")
    p.add_argument("--dir", default=None, help="work directory (default: a new temporary one)")
    p.add_argument("--keep", action="store_true", help="keep --dir's data and read stores for later runs")
    p.add_argument("--peers-venv", default=os.environ.get("KORVEL_PEERS_VENV",
                                                          os.path.join(tempfile.gettempdir(), "korvel-peers-venv")))
    p.add_argument("--setup-peers", action="store_true", help="create or update the peers' venv first")
    p.add_argument("--only", default=None, help="comma list of: " + ",".join(WORKLOADS))
    p.add_argument("--growth", action="store_true")
    p.add_argument("--per-flush", type=int, default=20_000)
    p.add_argument("--flushes", type=int, default=60)
    p.add_argument("--child", default=None, help=argparse.SUPPRESS)
    p.add_argument("--store", help=argparse.SUPPRESS)
    p.add_argument("--data", help=argparse.SUPPRESS)
    p.add_argument("--ids", help=argparse.SUPPRESS)
    p.add_argument("--upto", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        pin(args.cores)
        print(json.dumps(CHILDREN[args.child](args)))
        return 0
    if args.small:
        args.nodes, args.edges = 100_000, 100_000
        if args.growth:
            args.per_flush, args.flushes = 2_000, 12
    if args.setup_peers:
        setup_peers(args.peers_venv)
    runner = Runner(args)
    work = args.dir or tempfile.mkdtemp(prefix="korvel-peers-bench-")
    os.makedirs(work, exist_ok=True)
    args.data = os.path.join(work, "data")
    os.makedirs(args.data, exist_ok=True)
    load = os.getloadavg()
    print(f"peers_bench: {os.cpu_count()} cores, pinned to {args.cores}, load {load[0]:.2f} {load[1]:.2f} "
          f"{load[2]:.2f}, {args.reps} repetitions (medians)")
    try:
        if args.growth:
            run_growth(args, runner, work)
        else:
            print(f"peers (duckdb, kuzu) under {runner.peers_python}: {check_peers(runner.peers_python)}")
            meta = write_data(args.data, args.nodes, args.edges)
            run_main(args, runner, meta, work)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
