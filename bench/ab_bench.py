"""Runs one benchmark against two builds of the module, alternating, and prints their medians side by side.

Each build is a directory put first on PYTHONPATH (a `pip install --target DIR .` of the tree),
so the same bench script and the same Python run both. The rounds alternate A, B, A, B, ... so
that a change of load on the shared machine falls on both. Every output line is matched across
runs by its text with the numbers taken out (and its rank among lines of that text); for each such line the median of each number is
printed for A and for B, with B / A, and each round's B / A beside it. Lines whose numbers a run does not print alike (a path, a
seed) are shown as they are.

Usage: python bench/ab_bench.py --a DIR --b DIR [--rounds N] [--names A,B] -- python bench/read_bench.py ...
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

NUMBER = re.compile(r"-?\d[\d,]*(?:\.\d+)?(?:e[+-]?\d+)?")


def numbers(line):
    return [float(m.group().replace(",", "")) for m in NUMBER.finditer(line)]


def shape(line):
    return NUMBER.sub("#", line.rstrip())


def run(pythonpath, command):
    env = dict(os.environ)
    env["PYTHONPATH"] = pythonpath + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.stdout.write(done.stdout)
        raise SystemExit(f"{command} failed with exit code {done.returncode} under {pythonpath}")
    return done.stdout.splitlines()


def collect(outputs):
    """Shape -> list over runs of the numbers of that line."""
    by_shape, order = {}, []
    for lines in outputs:
        seen = {}
        for line in lines:
            s = shape(line)
            if "#" not in s:
                continue
            # Lines of one shape (a table's rows) are told apart by their order in the output.
            seen[s] = seen.get(s, 0) + 1
            if seen[s] > 1:
                s = f"{s}  [{seen[s]}]"
            if s not in by_shape:
                by_shape[s] = []
                order.append(s)
            by_shape[s].append(numbers(line))
    return by_shape, order


def round_ratios(runs_a, runs_b):
    """Per number, B / A of each round in turn ("r1/r2/..."): a median ratio that one round
    carries shows here. "=" for a number equal in every run (a count, a size)."""
    pairs = [(x, y) for x, y in zip(runs_a, runs_b) if len(x) == len(y) == len(runs_a[0])]
    out = []
    for col in range(len(runs_a[0])):
        values = [(x[col], y[col]) for x, y in pairs]
        if len({v for pair in values for v in pair}) <= 1:
            out.append("=")
        else:
            out.append("/".join(f"{y / x:.2f}" if x else "-" for x, y in values))
    return out


def fmt(x):
    return f"{x:,.3f}".rstrip("0").rstrip(".") if abs(x) < 1e6 else f"{x:,.0f}"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--a", required=True, help="PYTHONPATH directory of build A (the base)")
    p.add_argument("--b", required=True, help="PYTHONPATH directory of build B (the change)")
    p.add_argument("--names", default="base,branch")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("command", nargs=argparse.REMAINDER)
    args = p.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        p.error("no bench command given")
    name_a, name_b = args.names.split(",")
    outs = {name_a: [], name_b: []}
    for r in range(args.rounds):
        for name, path in ((name_a, args.a), (name_b, args.b)):
            outs[name].append(run(path, command))
            print(f"round {r + 1}/{args.rounds} {name} done, load {os.getloadavg()[0]:.1f}", flush=True)
    a, order = collect(outs[name_a])
    b, _ = collect(outs[name_b])
    print(f"\n{' '.join(command)}: medians of {args.rounds} alternating runs; {name_b} / {name_a} per number")
    for s in order:
        if s not in b:
            continue
        runs_a = [n for n in a[s] if len(n) == len(a[s][0])]
        runs_b = [n for n in b[s] if len(n) == len(a[s][0])]
        if not runs_a or not runs_b:
            continue
        med_a = [statistics.median(col) for col in zip(*runs_a)]
        med_b = [statistics.median(col) for col in zip(*runs_b)]
        ratios = [f"{y / x:.2f}" if x else "-" for x, y in zip(med_a, med_b)]
        print(s)
        print(f"    {name_a:>8s}: {'  '.join(fmt(x) for x in med_a)}")
        print(f"    {name_b:>8s}: {'  '.join(fmt(x) for x in med_b)}")
        print(f"    {'ratio':>8s}: {'  '.join(ratios)}")
        if args.rounds > 1:
            print(f"    {'rounds':>8s}: {'  '.join(round_ratios(a[s], b[s]))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
