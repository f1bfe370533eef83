"""Hop counts, cycle counts and shortest paths over random small graphs (self-loops, edges of two
types between the same nodes, edges to tombstoned or never written nodes, tombstoned edges,
label-less nodes) in every state a graph passes through: only committed, partly flushed, flushed,
compacted, and written again after a flush. Once nothing is left unflushed the counts and searches
run over the in-memory node positions of the manifest version; before, they read storage. Every
state must give the rows a small Python model gives, in the order the level-by-level expansion
gives them.

CI runs a few rounds with a fresh seed (printed with any failure); KORVEL_TEST_SEED=<n> replays
one, and KORVEL_SOAK=1 (scripts/soak) runs 1,000 rounds."""
import os
import random
import time
import uuid

import pytest

import korvel

ROUNDS = 1000 if os.environ.get("KORVEL_SOAK") == "1" else 6
SEED = int(os.environ.get("KORVEL_TEST_SEED", time.time_ns() % 1_000_000))
GHOST = 99  # an endpoint no node is ever written for
TYPES = ["T", "U"]


def nid(n):
    return str(uuid.UUID(int=n))


class Model:
    """The graph as reads should see it: nodes by number (id order is number order), edges by
    (type, src, dst)."""

    def __init__(self):
        self.nodes = {}  # n -> set of labels
        self.dead = set()
        self.edges = {}  # (type, src, dst) -> w

    def live(self, n):
        return n in self.nodes and n not in self.dead

    def has(self, n, labels):
        return self.live(n) and all(label in self.nodes[n] for label in labels)

    def edges_of(self, node, types, direction):
        """(type, src, dst, partner) in the expansion's order: per type, partners ascending, the
        outgoing edges before the incoming ones, a self loop once."""
        out = []
        for t in types:
            if direction in ("right", "both"):
                out += [(t, node, d, d) for (u, s, d) in sorted(self.edges, key=lambda k: k[2])
                        if u == t and s == node]
            if direction in ("left", "both"):
                out += [(t, s, node, s) for (u, s, d) in sorted(self.edges, key=lambda k: k[1])
                        if u == t and d == node and not (direction == "both" and s == node)]
        return out

    def count_chain(self, head, hops, closing=None, skip=None):
        """Rows of a chain of single hops from every live `head`-labelled node but `skip`; each
        hop is (types, direction, target labels). `closing` adds a hop back to the first node."""
        total = 0
        for a in sorted(self.nodes):
            if not self.has(a, head) or a == skip:
                continue
            walks = {a: 1}
            for types, direction, labels in hops:
                nxt = {}
                for x, k in walks.items():
                    for (_, _, _, p) in self.edges_of(x, types, direction):
                        if self.has(p, labels):
                            nxt[p] = nxt.get(p, 0) + k
                walks = nxt
            if closing is None:
                total += sum(walks.values())
                continue
            types, direction, labels = closing
            if not self.has(a, labels):
                continue
            for x, k in walks.items():
                total += k * sum(1 for e in self.edges_of(x, types, direction) if e[3] == a)
        return total

    def reached(self, head, types, direction, low, top, labels):
        """The distinct targets of (a:head)-[*low..top]->(b:labels), low at most 1."""
        out = set()
        for a in sorted(self.nodes):
            if not self.has(a, head):
                continue
            if low == 0 and self.has(a, labels):
                out.add(a)
            frontier, seen = [a], set()
            for _ in range(top):
                nxt = []
                for x in frontier:
                    for (_, _, _, p) in self.edges_of(x, types, direction):
                        if p not in seen and self.live(p):
                            seen.add(p)
                            nxt.append(p)
                frontier = nxt
            out |= {p for p in seen if self.has(p, labels)}
        return out

    def shortest(self, s, t, types, direction, top, every):
        """The paths shortestPath (every=False) or allShortestPaths gives from s to t."""
        frontier = [(s, [])]
        visited = {s}
        for _ in range(top):
            nxt, found, seen = [], [], set()
            for node, path in frontier:
                for (ty, src, dst, p) in self.edges_of(node, types, direction):
                    if p in visited:
                        continue
                    if not every:
                        if p in seen:
                            continue
                        seen.add(p)
                    if not self.live(p):
                        continue
                    grown = path + [(ty, src, dst, p)]
                    if p == t:
                        found.append(grown)
                        if not every:
                            return found
                    nxt.append((p, grown))
            if found:
                return found
            visited |= {n for n, _ in nxt}
            frontier = nxt
            if not frontier:
                break
        return []


def random_graph(rng, model):
    """Steps that grow `model`: ("node", n, labels), ("edge", type, src, dst, w),
    ("tombstone", n, label), ("drop", type, src, dst), ("flush",)."""
    steps = []
    first = len(model.nodes) + 1
    for n in range(first, first + rng.randint(3, 9)):
        labels = rng.choice([["A"], ["A"], ["B"], ["A", "B"], []])
        model.nodes[n] = set(labels)
        steps.append(("node", n, labels))
    ends = list(model.nodes) + [GHOST]
    for _ in range(rng.randint(4, 30)):
        t = rng.choice(TYPES)
        s = rng.choice(list(model.nodes)) if rng.random() < 0.95 else GHOST
        d = rng.choice(ends) if rng.random() < 0.9 else s  # self-loops
        steps.append(("edge", t, s, d, rng.randint(0, 9)))
    rng.shuffle(steps)
    for step in steps:  # the last write of an edge wins
        if step[0] == "edge":
            model.edges[step[1:4]] = step[4]
    # Removals follow the writes they remove.
    for key in rng.sample(sorted(model.edges), min(len(model.edges), rng.randint(0, 2))):
        del model.edges[key]
        steps.append(("drop",) + key)
    for n in rng.sample(sorted(model.nodes), rng.randint(0, 2)):
        if n not in model.dead:
            model.dead.add(n)
            steps.append(("tombstone", n, (sorted(model.nodes[n]) or [""])[0]))
    return steps


def apply(c, steps, flush_at=None):
    for i, step in enumerate(steps):
        if i == flush_at:
            c.commit()
            c.flush()
        if step[0] == "node":
            c.upsert_node_with_labels(step[2], nid(step[1]), {"name": f"n{step[1]}"})
        elif step[0] == "edge":
            c.upsert_edge(step[1], nid(step[2]), nid(step[3]), {"w": step[4]})
        elif step[0] == "drop":
            c.commit()  # a removal follows the writes it removes
            c.tombstone_edge(step[1], nid(step[2]), nid(step[3]))
        else:
            c.commit()
            c.tombstone_node(step[2], nid(step[1]))
    c.commit()


def pattern_hop(types, direction, labels, rel=""):
    inner = f"[{':' + '|'.join(types) if types != TYPES else ''}{rel}]"
    return {"right": f"-{inner}->", "left": f"<-{inner}-", "both": f"-{inner}-"}[direction], \
        "".join(f":{label}" for label in labels)


def chain_query(head, hops, closing, skip=None):
    text = f"MATCH (v0{''.join(':' + h for h in head)})"
    for i, (types, direction, labels) in enumerate(hops):
        arrow, lab = pattern_hop(types, direction, labels)
        text += f"{arrow}(v{i + 1}{lab})"
    if closing:
        arrow, lab = pattern_hop(closing[0], closing[1], closing[2])
        text += f"{arrow}(v0{lab})"
    # A filtered start: its nodes come from rows rather than from every node of the label.
    return text + (f" WHERE v0.name <> 'n{skip}'" if skip else "") + " RETURN count(*) AS c"


def random_hop(rng):
    return (rng.choice([TYPES, ["T"], ["U"], ["T", "T"], ["U", "T"]]), rng.choice(["right", "left", "both"]),
            rng.choice([[], [], ["A"], ["B"]]))


def check_counts(rng, model, clients, where):
    for _ in range(8):
        head = rng.choice([[], ["A"], ["B"]])
        hops = [random_hop(rng) for _ in range(rng.randint(1, 3))]
        closing = random_hop(rng) if rng.random() < 0.4 else None
        skip = rng.choice([None, rng.choice(sorted(model.nodes))])
        query = chain_query(head, hops, closing, skip)
        want = model.count_chain(head, hops, closing, skip)
        for name, c in clients:
            assert c.cypher(query).rows() == [{"c": want}], (where, name, query)
    # Distinct targets of a variable-length expansion.
    for _ in range(3):
        head, labels = rng.choice([[], ["A"]]), rng.choice([[], ["B"]])
        types, direction = rng.choice([TYPES, ["T"], ["U", "T"]]), rng.choice(["right", "left"])
        low, top = rng.randint(0, 1), rng.randint(1, 4)
        arrow, lab = pattern_hop(types, direction, labels, rel=f"*{low}..{top}")
        query = f"MATCH (a{''.join(':' + h for h in head)}){arrow}(b{lab}) RETURN DISTINCT b.name AS n"
        want = sorted(f"n{n}" for n in model.reached(head, types, direction, low, top, labels))
        for name, c in clients:
            assert sorted(r["n"] for r in c.cypher(query).rows()) == want, (where, name, query)
    # Triangles with every node labelled (the shape the multi-way join takes when switched on).
    for types in (["T"], ["T", "U"]):
        hop = (types, "right", ["A"])
        query = chain_query(["A"], [hop, hop], hop)
        want = model.count_chain(["A"], [hop, hop], hop)
        for name, c in clients:
            assert c.cypher(query).rows() == [{"c": want}], (where, name, query)


def check_shortest(rng, model, c, where):
    every = rng.random() < 0.5
    types = rng.choice([TYPES, ["T"], ["U", "T"]])
    direction = rng.choice(["right", "left", "both"])
    top = rng.randint(1, 5)
    arrow, _ = pattern_hop(types, direction, [], rel=f"*..{top}")
    word = "allShortestPaths" if every else "shortestPath"
    query = (f"MATCH (a), (b) MATCH p = {word}((a){arrow}(b)) RETURN a.name AS a, b.name AS b, "
             "[x IN nodes(p) | x.name] AS ns, [r IN relationships(p) | [type(r), r.w]] AS rs")
    got = {}
    for row in c.cypher(query).rows():
        got.setdefault((row["a"], row["b"]), []).append((row["ns"], row["rs"]))
    want = {}
    live = [n for n in sorted(model.nodes) if model.live(n)]
    for s in live:
        for t in live:
            for path in model.shortest(s, t, types, direction, top, every):
                ns = [f"n{s}"] + [f"n{step[3]}" for step in path]
                rs = [[ty, model.edges[(ty, src, dst)]] for (ty, src, dst, _) in path]
                want.setdefault((f"n{s}", f"n{t}"), []).append((ns, rs))
    assert got == want, (where, query)


def check_all(rng, model, clients, where):
    check_counts(rng, model, clients, where)
    for _, c in clients:
        check_shortest(rng, model, c, where)


def client(monkeypatch, factorised):
    with monkeypatch.context() as m:
        m.setenv("KORVEL_FACTORIZE", "1" if factorised else "0")
        m.setenv("KORVEL_WCOJ", "1" if factorised else "0")
        return korvel.Client(f"memory://dense-{uuid.uuid4()}")


def test_counts_and_shortest_paths_agree_in_every_state(monkeypatch):
    rng = random.Random(SEED)
    for round_ in range(ROUNDS):
        model = Model()
        steps = random_graph(rng, model)
        clients = [("walker", client(monkeypatch, False)), ("factorised", client(monkeypatch, True))]
        split = rng.randint(0, len(steps))
        for _, c in clients:
            apply(c, steps, flush_at=split)
        where = f"seed {SEED} round {round_}"
        check_all(rng, model, clients, where + " partly flushed")
        for _, c in clients:
            c.flush()
        check_all(rng, model, clients, where + " flushed")
        for _, c in clients:
            c.compact()
        check_all(rng, model, clients, where + " compacted")
        # A new version after a flush: what was kept for the old one must not answer.
        more = random_graph(rng, model)
        for _, c in clients:
            apply(c, more)
        check_all(rng, model, clients, where + " written again")
        for _, c in clients:
            c.flush()
        check_all(rng, model, clients, where + " flushed again")


def test_only_committed_graph_agrees_with_model(monkeypatch):
    # Nothing flushed: the reads merge the memtable alone.
    rng = random.Random(SEED + 1)
    for round_ in range(max(2, ROUNDS // 3)):
        model = Model()
        steps = random_graph(rng, model)
        clients = [("walker", client(monkeypatch, False)), ("factorised", client(monkeypatch, True))]
        for _, c in clients:
            apply(c, steps)
        check_all(rng, model, clients, f"seed {SEED} round {round_} committed")


def test_shortest_paths_between_fixed_nodes():
    # a -> b -> d and a -> c -> d, with a parallel U edge a -> b and a longer route a -> e -> f -> d.
    c = korvel.Client(f"memory://dense-{uuid.uuid4()}")
    for n in range(1, 7):
        c.upsert_node_with_labels(["P"], nid(n), {"name": f"n{n}"})
    for t, s, d in [("T", 1, 2), ("U", 1, 2), ("T", 2, 4), ("T", 1, 3), ("T", 3, 4), ("T", 1, 5), ("T", 5, 6),
                    ("T", 6, 4)]:
        c.upsert_edge(t, nid(s), nid(d), {})
    c.commit()
    c.flush()
    base = "MATCH (a {name: 'n1'}), (b {name: 'n4'}) MATCH p = "
    ret = " RETURN [x IN nodes(p) | x.name] AS ns, [r IN relationships(p) | type(r)] AS ts"
    cases = [
        ("shortestPath((a)-[*..5]->(b))", [(["n1", "n2", "n4"], ["T", "T"])]),
        ("allShortestPaths((a)-[*..5]->(b))",
         [(["n1", "n2", "n4"], ["T", "T"]), (["n1", "n3", "n4"], ["T", "T"]), (["n1", "n2", "n4"], ["U", "T"])]),
        ("allShortestPaths((a)-[:U|T*..5]->(b))",
         [(["n1", "n2", "n4"], ["U", "T"]), (["n1", "n2", "n4"], ["T", "T"]), (["n1", "n3", "n4"], ["T", "T"])]),
        ("shortestPath((a)-[*..1]->(b))", []),
        ("shortestPath((a)<-[*..5]-(b))", []),
        ("shortestPath((b)<-[:T*..5]-(a))", [(["n4", "n2", "n1"], ["T", "T"])]),
        ("allShortestPaths((a)-[:U*..5]->(b))", []),
    ]
    for pattern, want in cases:
        rows = c.cypher(base + pattern + ret).rows()
        assert [(r["ns"], r["ts"]) for r in rows] == want, pattern


BUDGET = 1 << 20


def test_a_shortest_path_search_holds_its_frontiers_not_its_paths(tmp_path, monkeypatch):
    # s reaches 6,000 hubs, only the last of which leads to t; u reaches every hub and every hub v.
    # Holding a partial path per hub passes a 1 MiB budget; the searches from both ends do not.
    uri = f"file://{tmp_path}/store?ns=wide"
    monkeypatch.delenv("KORVEL_QUERY_MEMORY_BYTES", raising=False)
    build = korvel.Client(uri)
    build.cypher("CREATE INDEX ON :N(name)")  # the endpoints are found without a scan
    s, t, u, v, hubs = 1, 2, 3, 4, range(10, 6010)
    for n in [s, t, u, v, *hubs]:
        build.upsert_node("N", nid(n), {"name": f"n{n}"})
    for h in hubs:
        build.upsert_edge("R", nid(s), nid(h), {})
        build.upsert_edge("R", nid(u), nid(h), {})
        build.upsert_edge("R", nid(h), nid(v), {})
    build.upsert_edge("R", nid(hubs[-1]), nid(t), {})
    build.commit()
    build.flush()
    del build
    monkeypatch.setenv("KORVEL_QUERY_MEMORY_BYTES", str(BUDGET))
    c = korvel.Client(uri)
    ends = "MATCH (a:N {name: $a}), (b:N {name: $b}) MATCH p = "
    ret = " RETURN [x IN nodes(p) | x.name] AS ns"
    rows = c.cypher(ends + "shortestPath((a)-[*..4]->(b))" + ret, {"a": f"n{s}", "b": f"n{t}"}).rows()
    assert rows == [{"ns": [f"n{s}", f"n{hubs[-1]}", f"n{t}"]}]
    rows = c.cypher(ends + "shortestPath((a)-[*..4]->(b))" + ret, {"a": f"n{u}", "b": f"n{v}"}).rows()
    assert rows == [{"ns": [f"n{u}", f"n{hubs[0]}", f"n{v}"]}]
    # Every one of the 6,000 paths is a row: those are held, and refused past the budget.
    with pytest.raises(RuntimeError) as e:
        c.cypher(ends + "allShortestPaths((a)-[*..4]->(b))" + ret, {"a": f"n{u}", "b": f"n{v}"})
    assert str(e.value) == (f"Cypher execution error: query exceeded its memory budget of {BUDGET} bytes in "
                            "Expand (set KORVEL_QUERY_MEMORY_BYTES to change the budget)")
