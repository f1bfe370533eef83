"""Rounds of a child process killed with SIGKILL at a random moment, shared by the crash tests.

The child script gets the store's URI, a journal path and the round number (then any extra
arguments); it journals what it has been told is durable. After each kill the test's `check`
reopens the store and compares it with the journal. CI samples a few rounds with a fresh seed;
KORVEL_SOAK=1 runs the full count, and KORVEL_TEST_SEED replays a seed."""
import os
import random
import signal
import subprocess
import sys
import time


def sigkill_rounds(tmp_path, child_source, check, *, ci_rounds, soak_rounds=300, pause=(0.3, 1.5),
                   child_args=(), before_round=None):
    """Runs the rounds; `check(uri, journal, rng, context)` runs after each kill, `context` being
    (seed, round) for its assertion messages."""
    rounds = soak_rounds if os.environ.get("KORVEL_SOAK") == "1" else ci_rounds
    seed = int(os.environ.get("KORVEL_TEST_SEED", time.time_ns() % 1_000_000))
    print("seed", seed)
    rng = random.Random(seed)
    uri = "file://" + str(tmp_path / "store") + "?ns=crash"
    journal = tmp_path / "journal"
    script = tmp_path / "child.py"
    script.write_text(child_source)
    for rnd in range(1, rounds + 1):
        if before_round is not None:
            before_round(rnd)
        child = subprocess.Popen([sys.executable, str(script), uri, str(journal), str(rnd), *child_args],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(rng.uniform(*pause))
        child.send_signal(signal.SIGKILL)
        _, err = child.communicate()
        assert child.returncode == -signal.SIGKILL, (seed, rnd, err.decode()[-2000:])
        check(uri, journal, rng, (seed, rnd))
