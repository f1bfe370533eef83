"""Graphs for the algorithm tests: a client holding a graph (flushed part-way when asked), the rows
of a CALL, and the graph families the oracles run on."""
import random

import pytest

import korvel


def peer(name):
    """The oracle libraries are peers, not dependencies: their tests skip where they are absent."""
    return pytest.importorskip(name)


def ID(i):
    return f"00000000-0000-0000-0000-{i:012d}"


def graph(nodes, edges, flush_at=None):
    """Nodes labelled N, edges of type E (with a weight when given); the first `flush_at` edges
    are flushed so tables and memtable both hold the graph. An edge is one per type and pair of
    ends, so the k-th repeat of a pair gets the type E<k>: the projection of every type holds
    them all as parallel entries."""
    c = korvel.Client("memory://g")
    for n in nodes:
        c.upsert_node("N", ID(n), {})
    repeats = {}
    for k, (s, t, *w) in enumerate(edges):
        if flush_at is not None and k == flush_at:
            c.commit()
            c.flush()
        r = repeats[(s, t)] = repeats.get((s, t), -1) + 1
        c.upsert_edge("E" if r == 0 else f"E{r}", ID(s), ID(t), {"weight": w[0]} if w else {})
    c.commit()
    return c


def call(c, q, p=None):
    return [(r["node_id"]["id"], *[v for k, v in r.items() if k != "node_id"]) for r in c.cypher(q, p).rows()]


def number(node_text):
    return int(node_text[-12:])


# ---- graph families: (nodes, edges with weights in (0, 10]); `simple` has no parallel edges
# and no self-loops.


def gnp(n, p, seed, simple):
    rng = random.Random(seed)
    edges = []
    for a in range(n):
        for b in range(n):
            if (simple and a == b) or rng.random() >= p:
                continue
            edges.append((a, b, 10.0 - 10.0 * rng.random()))
            if not simple and rng.random() < 0.15:
                edges.append((a, b, 10.0 - 10.0 * rng.random()))
    return list(range(n)), edges


def gnm(n, m, seed):
    rng = random.Random(seed)
    return list(range(n)), [(rng.randrange(n), rng.randrange(n), 10.0 - 10.0 * rng.random()) for _ in range(m)]


def from_nx(g, seed):
    rng = random.Random(seed)
    edges = []
    for a, b in g.edges():
        if rng.random() < 0.5:
            a, b = b, a
        edges.append((a, b, 10.0 - 10.0 * rng.random()))
    return sorted(g.nodes()), edges


SIMPLE = [
    ("gnp", lambda nx: gnp(25, 0.12, 1, simple=True)),
    ("barabasi_albert", lambda nx: from_nx(nx.barabasi_albert_graph(40, 2, seed=2), 2)),
    ("powerlaw_cluster", lambda nx: from_nx(nx.powerlaw_cluster_graph(40, 2, 0.3, seed=3), 3)),
    ("watts_strogatz", lambda nx: from_nx(nx.watts_strogatz_graph(40, 4, 0.2, seed=4), 4)),
    ("karate", lambda nx: from_nx(nx.karate_club_graph(), 5)),
]
MULTI = [
    ("gnp_multi", lambda nx: gnp(20, 0.15, 6, simple=False)),
    ("gnm_multi", lambda nx: gnm(25, 70, 7)),
]
DIRECTIONS = ["natural", "reverse", "undirected"]


def directed_view(nx, nodes, edges, direction, multi=True):
    g = nx.MultiDiGraph() if multi else nx.DiGraph()
    g.add_nodes_from(nodes)
    for s, t, w in edges:
        if direction == "reverse":
            s, t = t, s
        g.add_edge(s, t, weight=w)
        if direction == "undirected" and s != t:
            g.add_edge(t, s, weight=w)
    return g
