#!/usr/bin/env python3
"""Fails the build when a file includes a header of a layer its library does not link.

Usage: check_layers.py <src dir> <layer map>. The map has one line per korvel_library:
"target|folder|source,source,...|dep,dep,...". A library owns the folders of its sources (or
its own folder when it has none) and every header in them; a folder of headers alone belongs to
the owner of the nearest folder above it. An include of a file owned by
another library is allowed only when that library is in the includer's DEPS closure."""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# Links the layer order alone would allow but the design forbids: (library, library it must
# not reach through its DEPS, why). The read executor must never reach the writer session.
FORBIDDEN = [
    ("korvel_query", "korvel_ingest", "the read executor links only reads; writes go through "
     "korvel_query_write"),
    ("korvel_cost", "korvel_read", "the planner reads statistics from manifest records, never storage"),
    ("korvel_optimize", "korvel_read", "the planner reads statistics from manifest records, never storage"),
    ("korvel_plan", "korvel_manifest", "the logical plan and the lowering link no storage"),
]

# Includes a library may not make although it links the layer (through one between): (library,
# libraries it must not include, why).
FORBIDDEN_INCLUDES = [
    ("korvel_py", ("korvel_plan", "korvel_optimize", "korvel_cost", "korvel_protocol"),
     "the binding converts values; planning, statistics and commits belong to korvel_session"),
]


def main(src, layer_map):
    src = os.path.realpath(src)
    deps, owner, files_of = {}, {}, {}
    problems = []
    for line in open(layer_map, encoding="utf-8"):
        line = line.rstrip("\n")
        if not line:
            continue
        target, folder, sources, direct = line.split("|")
        sources = [s for s in sources.split(",") if s]
        deps[target] = [d for d in direct.split(",") if d]
        folders = {os.path.dirname(os.path.realpath(s)) for s in sources} or {os.path.realpath(folder)}
        for f in folders:
            if f in owner and owner[f] != target:
                problems.append(f"{os.path.relpath(f, src)} is owned by both {owner[f]} and {target}")
            owner[f] = target
        files_of[target] = [os.path.realpath(s) for s in sources]

    def closure(target, seen=None):
        seen = set() if seen is None else seen
        for d in deps.get(target, ()):
            if d not in seen:
                seen.add(d)
                closure(d, seen)
        return seen

    def owner_of(folder):
        # A folder of headers alone (a contract header that lands before its sources) belongs
        # to the library owning the nearest folder above it.
        while folder not in owner and folder.startswith(src + os.sep):
            if any(n.endswith((".cpp", ".cc")) for n in os.listdir(folder)):
                return None
            folder = os.path.dirname(folder)
        return owner.get(folder)

    below = {t: closure(t) for t in deps}
    for t, reach in below.items():
        if t in reach:
            problems.append(f"{t} depends on itself through its DEPS")
    for lib, banned, why in FORBIDDEN:
        if banned in below.get(lib, ()):
            problems.append(f"{lib} must not link {banned}: {why}")

    # Each library's headers are checked as well as its sources.
    checked = {}
    for folder, target in owner.items():
        for name in sorted(os.listdir(folder)):
            if name.endswith((".h", ".hpp")):
                checked[os.path.join(folder, name)] = target
    for target, sources in files_of.items():
        for s in sources:
            checked[s] = target

    for path, target in sorted(checked.items()):
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, text in enumerate(f, 1):
                m = INCLUDE.match(text)
                if not m:
                    continue
                name = m.group(1)
                found = None
                for base in (src, os.path.dirname(path)):
                    cand = os.path.realpath(os.path.join(base, name))
                    if os.path.isfile(cand):
                        found = cand
                        break
                if found is None or not found.startswith(src + os.sep):
                    continue  # not one of ours (or generated): nothing to check
                other = owner_of(os.path.dirname(found))
                where = f"src/{os.path.relpath(path, src)}:{number}"
                if other is None:
                    problems.append(f'{where}: includes "{name}", which no korvel library owns '
                                    f"(included from {target})")
                elif other != target and other not in below[target]:
                    problems.append(f'{where}: includes "{name}" of {other}, but {target} does '
                                    f"not link {other} (an include may only point down the layers)")
                else:
                    for lib, banned, why in FORBIDDEN_INCLUDES:
                        if target == lib and other in banned:
                            problems.append(f'{where}: includes "{name}" of {other}, which {lib} '
                                            f"may not include: {why}")
    for p in problems:
        print("layer check: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
