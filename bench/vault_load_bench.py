"""Client.load_vault against a pure-Python extraction of the same notes, in one run.

A generated vault of 20,000 notes (about 100 MB: front matter, wikilinks in every form, embeds,
Markdown links, nested tags, code, padding text) is loaded with `load_vault` into a fresh
file:// store (walk, parse, stage, commit). The baseline only extracts: os.walk, read each note,
PyYAML safe_load of its front matter, re.findall of the wikilink and tag patterns; it stages
and stores nothing. Medians of the repetitions; the goal is a ratio (korvel / Python) of at
most 0.5.

PyYAML is the baseline's, not korvel's: run with an interpreter that has it (for example a
scratch venv with `pip install pyyaml` and korvel installed).

Usage: python bench/vault_load_bench.py [--notes N] [--pad WORDS] [--reps R] [--dir PATH]
"""
import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

import yaml

import korvel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import vault_gen  # noqa: E402

WIKILINK = re.compile(r"(!?)\[\[([^\[\]\r\n]+?)\]\]")
TAG = re.compile(r"(?:^|\s)#([\w/-]*[^\W\d][\w/-]*)")


def python_extract(root):
    """Walk, read, front matter, wikilinks and tags: the counts, so nothing is optimised away."""
    notes = links = tags = 0
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        dirnames[:] = [d for d in dirnames if not d.startswith(".") and d != "_templates"]
        for name in filenames:
            if not (name.endswith(".md") or name.endswith(".markdown")):
                continue
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                text = f.read()
            body = text
            if text.startswith("---\n"):
                end = text.find("\n---", 4)
                if end >= 0:
                    try:
                        yaml.safe_load(text[4:end + 1])
                    except yaml.YAMLError:
                        pass
                    body = text[end + 4:]
            notes += 1
            links += len(WIKILINK.findall(body))
            tags += len(TAG.findall(body))
    return notes, links, tags


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--notes", type=int, default=20000)
    ap.add_argument("--pad", type=int, default=700, help="padding words per note")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="korvel_vault_bench_", dir=args.dir)
    try:
        root = os.path.join(work, "vault")
        # Without symbolic links, so that both sides read the very same files.
        vault_gen.generate(root, os.path.join(work, "outside"), count=args.notes, pad_words=args.pad,
                           links=False)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(root) for f in fs)
        print(f"vault: {args.notes} generated notes, {size / 1e6:.1f} MB")

        python_times, korvel_times = [], []
        for rep in range(args.reps):
            t, counts = timed(lambda: python_extract(root))
            python_times.append(t)
            store = os.path.join(work, f"store{rep}")
            os.makedirs(store)
            client = korvel.Client(f"file://{store}?ns=bench")
            t, report = timed(lambda: client.load_vault(root))
            korvel_times.append(t)
            del client
            print(f"  rep {rep}: python {python_times[-1]:.2f} s ({counts[0]} notes), "
                  f"korvel {korvel_times[-1]:.2f} s ({report['notes_loaded']} notes, "
                  f"{report['links_resolved'] + report['links_dangling']} links, "
                  f"{report['commit_batches']} batches)")
        py, kv = statistics.median(python_times), statistics.median(korvel_times)
        print(f"python extraction median {py:.2f} s")
        print(f"korvel load_vault median {kv:.2f} s")
        print(f"ratio korvel/python {kv / py:.3f} (goal <= 0.5)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
