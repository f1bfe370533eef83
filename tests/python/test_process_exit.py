"""A process may end while daemon threads are still inside reads: the process-wide caches they
read through outlive the exit, so the process ends cleanly instead of crashing in a read."""
import os
import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent(
    """
    import sys, threading, korvel
    uri = sys.argv[1]
    ids = ["0190a8f0-0000-7000-8000-%012x" % i for i in range(300)]
    client = korvel.Client(uri)
    for i, node in enumerate(ids):
        client.upsert_node("Person", node, {"n": i})
        client.upsert_edge("KNOWS", node, ids[(i + 1) % len(ids)], {"w": i})
    client.commit()
    client.flush()
    started = threading.Barrier(5)

    def read():
        started.wait()
        while True:
            client.scan_label("Person")
            client.lookup_node("Person", ids[7])
            client.out_edges("KNOWS", ids[3])

    for _ in range(4):
        threading.Thread(target=read, daemon=True).start()
    started.wait()
    sys.exit(0)
    """
)


def test_exit_with_daemon_threads_inside_reads(tmp_path):
    script = tmp_path / "exit.py"
    script.write_text(SCRIPT)
    env = dict(os.environ, KORVEL_ADJACENCY="1")
    for run in range(4):
        uri = f"file://{tmp_path / ('store%d' % run)}?ns=acme"
        done = subprocess.run([sys.executable, str(script), uri], env=env, text=True,
                              capture_output=True, timeout=120)
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
