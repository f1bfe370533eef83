"""Each Client owns a runtime of worker threads: dropping the client joins them, and clients
still alive when the interpreter ends do not keep the process from exiting cleanly."""
import gc
import os
import subprocess
import sys
import textwrap
import uuid

import pytest

import korvel

pytest.importorskip("pyarrow")


def os_threads():
    return len(os.listdir("/proc/self/task"))


def scan_on_fresh_client(name):
    """A client whose arrow scan fans out over several node tables, dropped at the end."""
    c = korvel.Client(f"memory://{name}")
    for table in range(3):
        for i in range(50):
            c.upsert_node("Person", str(uuid.UUID(int=table * 1000 + i + 1)), {"n": i, "t": table})
        c.flush()
    table = c.scan_label_arrow("Person")
    assert table.num_rows == 150
    del c
    gc.collect()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc to count threads")
def test_dropping_clients_joins_their_workers():
    # The first round also starts the process-wide pools, which live on.
    scan_on_fresh_client("warm")
    baseline = os_threads()
    for round in range(6):
        scan_on_fresh_client(f"round{round}")
    # A runtime left running would keep its workers: several per client.
    assert os_threads() <= baseline + 4


def test_interpreter_exit_with_live_clients_is_clean():
    code = textwrap.dedent("""
        import uuid
        import korvel
        keep = []
        for name in ("a", "b"):
            c = korvel.Client(f"memory://{name}")
            for table in range(2):
                for i in range(20):
                    c.upsert_node("P", str(uuid.UUID(int=table * 100 + i + 1)), {"i": i})
                c.flush()
            assert c.scan_label_arrow("P").num_rows == 40
            keep.append(c)
        keep.append(keep)  # a cycle: the clients may never be dropped before the end
        print("done")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"
