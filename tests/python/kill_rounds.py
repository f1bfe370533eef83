"""The loop of the SIGKILL tests: start the child script on a file:// namespace, kill it after a
random moment, check what a reopen reads; repeated for a few rounds (hundreds with
KORVEL_SOAK=1). The seed is printed in a failure; KORVEL_TEST_SEED replays it."""
import os
import random
import signal
import subprocess
import sys
import time


def kill_rounds(tmp_path, child, check, rounds=6, after=(0.3, 1.5), extra=()):
    """Runs `child` (Python source, argv: uri, journal, *extra, round) each round and kills it
    after a pause drawn from `after` seconds; then check(uri, journal)."""
    rounds = 300 if os.environ.get("KORVEL_SOAK") == "1" else rounds
    seed = int(os.environ.get("KORVEL_TEST_SEED", time.time_ns() % 1_000_000))
    rng = random.Random(seed)
    uri = "file://" + str(tmp_path / "store") + "?ns=crash"
    journal = tmp_path / "journal"
    script = tmp_path / "child.py"
    script.write_text(child)
    for rnd in range(1, rounds + 1):
        proc = subprocess.Popen([sys.executable, str(script), uri, str(journal), *map(str, extra), str(rnd)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(rng.uniform(*after))
        proc.send_signal(signal.SIGKILL)
        _, err = proc.communicate()
        assert proc.returncode == -signal.SIGKILL, (seed, rnd, err.decode()[-2000:])
        check(uri, journal)
