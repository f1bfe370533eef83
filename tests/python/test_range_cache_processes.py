"""The byte-range cache's disk tier belongs to one process at a time: a second process configured
with the same directory reads correctly without it, and a process started after the owner
exited takes the directory over and reads correctly too."""
import os
import subprocess
import sys
import textwrap

COUNT = 600

SCRIPT = textwrap.dedent(
    """
    import sys, korvel
    uri, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    ids = ["0190a8f0-0000-7000-8000-%012x" % i for i in range(count)]
    client = korvel.Client(uri)
    if mode == "write":
        # Two labels, so a scan of one goes through the table's label index, which is read in
        # pages through the range cache.
        for i, node in enumerate(ids):
            client.upsert_node("Person" if i % 2 else "Robot", node, {"n": i})
        client.commit()
        client.flush()
        sys.exit(0)
    people = {n["id"]: n["properties"]["n"] for n in client.scan_label("Person")}
    assert people == {node: i for i, node in enumerate(ids) if i % 2}, people
    print("read", flush=True)
    if mode == "hold":
        sys.stdin.readline()  # keep the process, and with it the directory's lock, alive
    """
)


def run(script, args, env, **kw):
    return subprocess.Popen([sys.executable, str(script), *args], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def test_two_processes_share_one_disk_directory_only_through_its_lock(tmp_path):
    script = tmp_path / "reader.py"
    script.write_text(SCRIPT)
    cache_dir = tmp_path / "range-cache"
    uri = f"file://{tmp_path / 'store'}?ns=acme"
    env = dict(os.environ,
               KORVEL_NVME_CACHE_PATH=str(cache_dir),
               KORVEL_NVME_CACHE_MAX_BYTES=str(256 << 20),
               KORVEL_RANGE_CACHE_NAMESPACE="tests/range-cache-processes")

    writer = run(script, [uri, str(COUNT), "write"], env)
    out, err = writer.communicate(timeout=120)
    assert writer.returncode == 0, err

    owner = run(script, [uri, str(COUNT), "hold"], env, stdin=subprocess.PIPE)
    try:
        assert owner.stdout.readline().strip() == "read", owner.stderr.read()
        assert (cache_dir / ".korvel-range-cache.lock").exists()
        second = run(script, [uri, str(COUNT), "read"], env)
        out, err = second.communicate(timeout=120)
        assert second.returncode == 0 and out.strip() == "read", err
    finally:
        owner.communicate(input="\n", timeout=120)
    assert owner.returncode == 0

    # The owner has exited: a new process takes the directory (and what it holds) over.
    after = run(script, [uri, str(COUNT), "read"], env)
    out, err = after.communicate(timeout=120)
    assert after.returncode == 0 and out.strip() == "read", err
