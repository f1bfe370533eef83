"""Runs a peer's part of a benchmark in the peers' own interpreter (a scratch venv holding duckdb,
kuzu and the rest), so their native libraries never share a process with korvel."""
import json
import os
import subprocess


def run_peer_script(python, script, argv):
    """Runs `script` (Python source) under `python` with `argv`; the script prints its report as
    JSON on its last output line. Returns (report, None), or (None, why) when the interpreter is
    missing or the script failed (its last error line)."""
    if not os.path.exists(python):
        return None, f"no interpreter at {python}"
    done = subprocess.run([python, "-c", script, *map(str, argv)], capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1] if done.stderr.strip() else "failed"
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def peak_rss():
    """This process's peak resident memory in bytes (VmHWM). Not getrusage's ru_maxrss: Linux
    keeps that across exec, so a child started by a large parent reports the parent's peak."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def parse_cores(text):
    """The cores of a list such as "2-5" or "0,4-7", sorted."""
    cores = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cores.update(range(int(lo), int(hi or lo) + 1))
    return sorted(cores)
