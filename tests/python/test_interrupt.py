"""Ctrl-C during a blocking call: a child process runs one long call, the test sends it SIGINT,
and the call must raise KeyboardInterrupt within a second, leave nothing half-staged, keep the
client usable, and leave the store at its committed state for a reopen."""
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import korvel

# The child: builds its committed state, says "ready", runs the long call, then reports how it
# ended and what a count of the committed state gives on the same client.
CHILD = textwrap.dedent(r"""
    import os, signal, sys, time
    import korvel

    # A shell that starts the tests in the background leaves SIGINT ignored, and Python then keeps
    # it so: give the child the handler an interactive Python has.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    kind, uri, work = sys.argv[1], sys.argv[2], sys.argv[3]
    c = korvel.Client(uri)

    def count():
        return c.cypher("MATCH (n) RETURN count(n) AS c").first()["c"]

    def ring(n, steps):
        c.cypher("UNWIND range(0, $n - 1) AS i CREATE (:N {i: i})", {"n": n})
        for s in steps:
            c.cypher("MATCH (a:N), (b:N) WHERE b.i = (a.i + $s) % $n CREATE (a)-[:R]->(b)", {"n": n, "s": s})

    def nodes_file(path, first, n):
        # Built column-wise (millions of rows): node i's id is uuid.UUID(int=i + 1).bytes, the
        # number big-endian in the last 8 of its 16 bytes; s is "text {v}".
        import numpy as np, pyarrow as pa, pyarrow.compute as pc, pyarrow.parquet as pq
        raw = np.zeros((n, 16), np.uint8)
        raw[:, 8:] = np.arange(first + 1, first + n + 1, dtype=">u8").view(np.uint8).reshape(n, 8)
        ids = pa.FixedSizeBinaryArray.from_buffers(pa.binary(16), n, [None, pa.py_buffer(raw)])
        v = pa.array(np.arange(first, first + n, dtype=np.int64))
        s = pc.binary_join_element_wise("text ", pc.cast(v, pa.string()), "")
        pq.write_table(pa.table({"node_id": ids, "v": v, "s": s}), path)

    rows = int(os.environ["ROWS"])
    before = None
    if kind == "query":
        ring(200, [1, 7, 11, 13])
        call = lambda: c.cypher("MATCH (a:N)-[*1..14]->(b) RETURN count(*) AS c")
    elif kind == "write":
        ring(200, [1])
        call = lambda: c.cypher("UNWIND range(1, $n) AS i CREATE (:T {i: i})", {"n": rows})
    elif kind == "algorithm":
        ring(2000, [1, 7, 11, 13])
        call = lambda: c.cypher("CALL algo.pagerank({max_iterations: 100000000, tolerance: 0.0}) "
                                "YIELD node_id, score RETURN count(*) AS c")
    elif kind == "load":
        nodes_file(work + "/nodes.parquet", 0, rows)
        c.cypher("CREATE (:Base)")
        call = lambda: c.load_parquet_nodes("P", work + "/nodes.parquet", commit_every=rows // 4)
    elif kind == "vault":
        os.makedirs(work + "/vault")
        for i in range(rows):
            with open(f"{work}/vault/note{i}.md", "w") as f:
                f.write(f"---\ntitle: note {i}\n---\n# Note {i}\nSee [[note{(i + 1) % rows}]] #tag{i % 50}\n")
        c.cypher("CREATE (:Base)")
        call = lambda: c.load_vault(work + "/vault", commit_every=0)
    elif kind == "commit":
        c.cypher("CREATE (:Base)")
        nodes_file(work + "/nodes.parquet", 0, rows)
        c.load_parquet_nodes("P", work + "/nodes.parquet")  # staged, not committed
        call = c.commit
    elif kind == "flush":
        nodes_file(work + "/nodes.parquet", 0, rows)
        c.load_parquet_nodes("P", work + "/nodes.parquet")
        c.commit()
        call = c.flush
    elif kind == "merge":
        ring(200, [1])
        import uuid
        rows_in = [{"id": str(uuid.UUID(int=i + 1)), "v": i} for i in range(rows)]
        call = lambda: c.merge_nodes("M", rows_in)
    elif kind.startswith("wait "):
        # Another thread holds the writer for a few seconds; this one waits for it.
        import threading
        ring(2000, [1, 7, 11, 13])
        rank = "CALL algo.pagerank({max_iterations: %d, tolerance: 0.0}) YIELD node_id RETURN count(*) AS c"
        def took(n):
            started = time.monotonic()
            c.cypher(rank % n)
            return time.monotonic() - started

        # Sized to hold the writer for about four seconds on this machine.
        short, longer = took(20), took(2020)
        iterations = 20 + int(2000 * 4.0 / max(longer - short, 1e-3))
        holder = threading.Thread(target=lambda: c.cypher(rank % iterations))
        waiter = {
            "wait commit": c.commit,
            "wait cypher": lambda: c.cypher("MATCH (n) RETURN count(n) AS c"),
            "wait lookup": lambda: c.lookup_node("N", "00000000-0000-0000-0000-000000000001"),
            "wait merge": lambda: c.merge_nodes("M", [{"id": "00000000-0000-0000-0000-0000000000aa"}]),
        }[kind]

        def call():
            holder.start()
            time.sleep(0.2)  # the holder has the writer by now
            waiter()
    elif kind in ("rows", "scan"):
        # Many committed rows made into Python dicts, which holds the interpreter lock.
        nodes_file(work + "/nodes.parquet", 0, rows)
        c.load_parquet_nodes("P", work + "/nodes.parquet")
        c.commit()
        c.flush()
        if kind == "rows":
            call = c.cypher("MATCH (n:P) RETURN n.v AS v, n.s AS s, n AS node").rows
        else:
            # One scan can end within the half second before the signal on a fast machine: scan
            # until it comes (the rows are committed, so every scan reads the same).
            def call():
                for _ in range(1000):
                    c.scan_label("P")
    elif kind == "params":
        # A long parameter list is converted before the statement runs.
        ring(200, [1])
        data = [{"i": i, "s": "text %d" % i} for i in range(rows)]
        call = lambda: c.cypher("UNWIND $rows AS r CREATE (:T {i: r.i, s: r.s})", {"rows": data})
    elif kind == "open":
        # A long log to replay: one segment per commit.
        for k in range(rows):
            c.cypher("UNWIND range($a, $a + 999) AS i CREATE (:W {i: i})", {"a": k * 1000})
        before = count()
        c = None

        # One open can end before the signal on a fast machine: open again until it comes.
        def call():
            opened = None
            for _ in range(1000):
                opened = None
                opened = korvel.Client(uri)
            return opened
    elif kind == "compaction":
        for k in range(3):
            nodes_file(work + "/nodes.parquet", k * rows // 2, rows)
            c.load_parquet_nodes("P", work + "/nodes.parquet")
            c.commit()
            c.flush()
        call = c.compact
    if before is None:
        before = count()
    print("ready", before, flush=True)
    opened = None
    try:
        opened = call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    if c is None:
        c = opened or korvel.Client(uri)
    # The session goes on: nothing of the cut call is staged (a cut commit keeps its whole
    # batch, which the next commit makes durable).
    c.commit()
    print("after", count(), flush=True)
""")

# How many rows each call works through: enough that it is still running when the signal comes.
CASES = {
    "query": 0,
    "write": 3_000_000,
    "algorithm": 0,
    "load": 3_000_000,
    "vault": 40_000,
    "commit": 3_000_000,
    "flush": 2_000_000,
    "merge": 1_000_000,
    # Calls waiting for the writer another thread holds (the count is unused).
    "wait commit": 0,
    "wait cypher": 0,
    "wait lookup": 0,
    "wait merge": 0,
    # Committed rows made into dicts, a parameter list converted, and commits of 1,000 nodes to
    # replay at open.
    "rows": 1_000_000,
    "scan": 150_000,
    "params": 1_000_000,
    "open": 400,
    # Three flushed tables of this many rows: the pass still runs for seconds when the signal
    # comes, and flushing them is most of this case's time, so no more than that.
    "compaction": 500_000,
}


def read_line(proc, deadline):
    """One line of the child's output, or None once `deadline` passes."""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if ready:
            return proc.stdout.readline().strip()
    return None


@pytest.mark.parametrize("kind", list(CASES))
def test_sigint_interrupts_a_long_call(tmp_path, kind):
    uri = f"file://{tmp_path}/store?ns=i"
    work = tmp_path / "work"
    work.mkdir()
    env = dict(os.environ, ROWS=str(CASES[kind]))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, kind, uri, str(work)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    try:
        line = read_line(proc, time.monotonic() + 600)
        assert line is not None and line.startswith("ready "), (line, proc.stderr.read() if proc.poll() else "")
        committed = int(line.split()[1])
        # Into the call, then Ctrl-C.
        time.sleep(0.5)
        assert proc.poll() is None
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = read_line(proc, sent + 5)
        took = time.monotonic() - sent
        assert line == "interrupted", (line, took)
        assert took < 1.0, took
        line = read_line(proc, time.monotonic() + 600)
        after = int(line.split()[1])
        assert proc.wait(timeout=60) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if kind == "commit":
        # The cut commit wrote nothing and kept its batch whole: the next one commits all of it.
        assert after == committed + CASES[kind]
    else:
        assert after == committed
    # A reopen reads the committed state.
    c = korvel.Client(uri)
    assert c.cypher("MATCH (n) RETURN count(n) AS c").first()["c"] == after


class _Refuse:
    """A finder that meets the import of one module with `error`, as a Ctrl-C during it does."""

    def __init__(self, name, error):
        self.name, self.error = name, error

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise self.error
        return None


@pytest.mark.parametrize("error, raised", [
    (KeyboardInterrupt(), KeyboardInterrupt),
    (SystemExit(3), SystemExit),
    (ValueError("broken package"), ImportError),
])
def test_an_interrupted_import_of_polars_is_no_import_error(tmp_path, monkeypatch, error, raised):
    c = korvel.Client(f"file://{tmp_path}/s?ns=i")
    c.cypher("CREATE (:N {v: 1})")
    result = c.cypher("MATCH (n:N) RETURN n.v AS v")
    monkeypatch.delitem(sys.modules, "polars", raising=False)
    monkeypatch.setattr(sys, "meta_path", [_Refuse("polars", error)] + sys.meta_path)
    with pytest.raises(raised):
        result.to_polars()
    # The result is whole: its other views still answer.
    assert result.rows() == [{"v": 1}]
