"""Betweenness, shortest paths, Louvain and FastRP through Cypher: the worked examples, the edge
cases, and networkx / python-igraph / numpy as oracles on the graph families of the algorithms."""
import math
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


# ---- worked examples and edge cases


def test_worked_examples():
    c = graph([1, 2, 3, 4], [(1, 2), (1, 3), (2, 4), (3, 4)])
    assert call(c, "CALL algo.betweenness() YIELD node_id, score RETURN node_id, score") == [
        (ID(2), 0.5), (ID(3), 0.5), (ID(1), 0.0), (ID(4), 0.0)]
    path = graph([1, 2, 3], [(1, 2), (2, 3)])
    assert call(path, "CALL algo.betweenness({direction: 'undirected'}) YIELD node_id, score "
                      "RETURN node_id, score")[0] == (ID(2), 1.0)

    g = graph([1, 2, 3], [(1, 2, 5), (1, 3, 1), (3, 2, 1)])
    q = ("CALL algo.shortest_path({source: $s, weighted: true}) YIELD node_id, distance, hops "
         "RETURN node_id, distance, hops")
    assert call(g, q, {"s": ID(1)}) == [(ID(1), 0.0, 0), (ID(3), 1.0, 1), (ID(2), 2.0, 2)]
    g.upsert_edge("E", ID(2), ID(3), {"weight": -1})
    g.commit()
    with pytest.raises(RuntimeError) as e:
        g.cypher(q, {"s": ID(1)})
    assert str(e.value) == ("Cypher execution error: algo.shortest_path with weighted:true does not support "
                            "negative edge weights")
    with pytest.raises(RuntimeError) as e:
        g.cypher("CALL algo.shortest_path({source: 'abc'})")
    assert str(e.value) == "Cypher execution error: algo.shortest_path `source` is not a valid node id: abc"

    tri = graph([1, 2, 3], [(1, 2), (2, 3), (3, 1)])
    assert [r[1] for r in call(tri, "CALL algo.louvain() YIELD node_id, community RETURN node_id, community")] == [0] * 3
    two = graph([1, 2, 3, 4, 5, 6], [(1, 2), (2, 3), (3, 1), (4, 5), (5, 6), (6, 4), (3, 4)])
    got = call(two, "CALL algo.louvain() YIELD node_id, community RETURN node_id, community")
    assert got == [(ID(i), 0) for i in (1, 2, 3)] + [(ID(i), 1) for i in (4, 5, 6)]


def test_louvain_worked_example_matches_networkx():
    nx = peer("networkx")
    edges = [(1, 2), (2, 3), (3, 1), (4, 5), (5, 6), (6, 4), (3, 4)]
    two = graph(range(1, 7), edges)
    got = call(two, "CALL algo.louvain() YIELD node_id, community RETURN node_id, community")
    ours = {}
    for n, community in got:
        ours.setdefault(community, set()).add(number(n))
    g = nx.Graph()
    g.add_edges_from(edges)
    assert sorted(map(sorted, ours.values())) == sorted(map(sorted, nx.community.louvain_communities(g, seed=0)))


def test_fastrp_worked_example_and_refusals():
    c = graph([1, 2, 3], [])
    q = "CALL algo.fastRP({dimension: 16, iteration_weights: [1.0]}) YIELD node_id, embedding RETURN node_id, embedding"
    rows = call(c, q)
    a, b, d = 0.5, 0.5773503, 0.4472136
    want = {
        ID(1): [0] * 11 + [a, a, a, 0, -a],
        ID(2): [0, 0, 0, 0, 0, 0, -b, 0, b, 0, 0, 0, 0, b, 0, 0],
        ID(3): [0, 0, 0, 0, 0, 0, d, 0, 0, d, 0, d, 0, -d, -d, 0],
    }
    assert [r[0] for r in rows] == [ID(1), ID(2), ID(3)]
    for node, emb in rows:
        assert emb == pytest.approx(want[node], abs=1e-6)
    assert call(c, q) == rows
    for opts, message in [
        ("{dimension: 0}", "algo.fastRP `dimension` must be >= 1"),
        ("{dimension: 0, seed: -1}", "algo.fastRP `seed` must be a non-negative integer"),
        ("{dimension: 1099511627776}",
         "algo.fastRP `dimension` 1099511627776 over 3 nodes needs 39582418599936 bytes, more than can be allocated"),
    ]:
        with pytest.raises(RuntimeError) as e:
            c.cypher(f"CALL algo.fastRP({opts})")
        assert str(e.value) == f"Cypher execution error: {message}"
    # The refused call leaves the client working.
    assert len(call(c, "CALL algo.fastRP({dimension: 4}) YIELD node_id RETURN node_id")) == 3


@pytest.mark.parametrize("query,message", [
    ("CALL algo.fastrp() YIELD vector RETURN vector",
     "procedure `algo.fastrp` has no output column `vector` (available: node_id, embedding)"),
    ("CALL db.index.vector.queryNodes('v', 2)",
     "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \u2026, filter: {\u2026}}])"),
    ("CALL db.index.vector.queryNodes('v', -1, [1.0])", "queryNodes `k` must be a non-negative integer"),
    ("CALL db.index.vector.queryNodes('v', 1, [1.0])", "no vector index named `v`"),
    ("CALL algo.betweenness(5)", "algo.betweenness accepts only a projection map argument, e.g. {labels: ['Person']}"),
    ("CALL algo.louvain({max_levels: 1.5})", "algo.louvain `max_levels` must be a non-negative integer"),
])
def test_refusals(query, message):
    c = graph([1, 2], [(1, 2)])
    with pytest.raises(RuntimeError) as e:
        c.cypher(query)
    assert str(e.value) == f"Cypher execution error: {message}"


@pytest.mark.parametrize("procedure,options,rows", [
    ("betweenness", "{}", [(ID(1), 0.0)]),
    ("louvain", "{max_levels: 0, max_iterations: 0}", [(ID(1), 0)]),
    ("shortest_path", "{source: $s}", [(ID(1), 0.0, 0)]),
])
def test_single_node_and_empty_graph(procedure, options, rows):
    one = graph([1], [])
    assert call(one, f"CALL algo.{procedure}({options})", {"s": ID(1)}) == rows
    empty = korvel.Client("memory://e")
    assert call(empty, f"CALL algo.{procedure}({options})", {"s": ID(1)}) == []


def test_shortest_path_edge_cases():
    g = graph([1, 2, 3, 4], [(1, 2, 0.0), (2, 2, 3.0), (3, 1, 1.0), (4, 3, 2.5)])
    q = "CALL algo.shortest_path($o) YIELD node_id, distance, hops RETURN node_id, distance, hops"
    # Zero weight: same distance one hop further; self-loops and unreachable nodes add nothing.
    assert call(g, q, {"o": {"source": ID(1), "weighted": True}}) == [(ID(1), 0.0, 0), (ID(2), 0.0, 1)]
    assert call(g, q, {"o": {"source": ID(4), "weighted": True}}) == [(ID(4), 0.0, 0), (ID(3), 2.5, 1),
                                                                      (ID(1), 3.5, 2), (ID(2), 3.5, 3)]
    assert call(g, q, {"o": {"source": ID(4)}}) == [(ID(4), 0.0, 0), (ID(3), 1.0, 1), (ID(1), 2.0, 2),
                                                    (ID(2), 3.0, 3)]
    # Undirected: every edge both ways.
    assert call(g, "CALL algo.shortest_path({source: $s, direction: 'undirected'}) YIELD node_id, hops "
                   "RETURN node_id, hops", {"s": ID(2)}) == [(ID(2), 0), (ID(1), 1), (ID(3), 2), (ID(4), 3)]
    # A source no node bears: no rows.
    assert call(g, q, {"o": {"source": ID(99), "weighted": True}}) == []
    for source, message in [(None, "`source` must be a node-id string or a node")]:
        with pytest.raises(RuntimeError) as e:
            g.cypher(q, {"o": {"source": source}})
        assert str(e.value) == f"Cypher execution error: algo.shortest_path {message}"
    with pytest.raises(RuntimeError) as e:
        g.cypher(q, {"o": {"source": ID(1), "weighted": None}})
    assert str(e.value) == "Cypher execution error: algo.shortest_path `weighted` must be a boolean"


# ---- oracles


def betweenness_rows(c, direction):
    return {number(n): s for n, s in call(
        c, f"CALL algo.betweenness({{direction: '{direction}'}}) YIELD node_id, score RETURN node_id, score")}


@pytest.mark.parametrize("family,make", SIMPLE)
def test_betweenness_matches_networkx_on_simple_graphs(family, make):
    nx = peer("networkx")
    nodes, edges = make(nx)
    c = graph(nodes, edges, flush_at=len(edges) // 2)
    for direction in ["natural", "reverse"]:
        want = nx.betweenness_centrality(directed_view(nx, nodes, edges, direction, multi=False), normalized=False)
        got = betweenness_rows(c, direction)
        assert set(got) == set(nodes)
        for v in nodes:
            assert got[v] == pytest.approx(want[v], rel=1e-9, abs=1e-9), (family, direction, v)
    # The undirected graph of a simple digraph with no opposite pairs is simple too.
    undirected = nx.Graph()
    undirected.add_nodes_from(nodes)
    undirected.add_edges_from((s, t) for s, t, _ in edges)
    if undirected.number_of_edges() == len(edges):
        want = nx.betweenness_centrality(undirected, normalized=False)
        got = betweenness_rows(c, "undirected")
        for v in nodes:
            assert got[v] == pytest.approx(want[v], rel=1e-9, abs=1e-9), (family, "undirected", v)


@pytest.mark.parametrize("family,make", MULTI + SIMPLE[:1])
def test_betweenness_matches_igraph_on_multigraphs(family, make):
    ig = peer("igraph")
    nodes, edges = make(None)
    c = graph(nodes, edges, flush_at=len(edges) // 3)
    index = {v: i for i, v in enumerate(nodes)}
    pairs = [(index[s], index[t]) for s, t, _ in edges]
    for direction in DIRECTIONS:
        if direction == "undirected":
            want = ig.Graph(n=len(nodes), edges=pairs, directed=False).betweenness(directed=False)
        else:
            flipped = pairs if direction == "natural" else [(t, s) for s, t in pairs]
            want = ig.Graph(n=len(nodes), edges=flipped, directed=True).betweenness(directed=True)
        got = betweenness_rows(c, direction)
        for v in nodes:
            assert got[v] == pytest.approx(want[index[v]], rel=1e-9, abs=1e-9), (family, direction, v)


@pytest.mark.parametrize("family,make", SIMPLE + MULTI)
def test_shortest_paths_match_networkx(family, make):
    nx = peer("networkx")
    nodes, edges = make(nx)
    c = graph(nodes, edges, flush_at=len(edges) // 2)
    rng = random.Random(family)
    for direction in DIRECTIONS:
        g = directed_view(nx, nodes, edges, direction)
        for source in rng.sample(nodes, 3):
            for weighted in (False, True):
                rows = call(c, f"CALL algo.shortest_path({{source: $s, weighted: {str(weighted).lower()}, "
                               f"direction: '{direction}'}}) YIELD node_id, distance, hops "
                               "RETURN node_id, distance, hops", {"s": ID(source)})
                got = {number(n): (d, h) for n, d, h in rows}
                if weighted:
                    want = nx.single_source_dijkstra_path_length(g, source, weight="weight")
                else:
                    want = nx.single_source_shortest_path_length(g, source)
                assert set(got) == set(want), (family, direction, source, weighted)
                for v, (d, h) in got.items():
                    assert d == pytest.approx(want[v], rel=1e-12), (family, direction, source, v)
                    if not weighted:
                        assert (d, h) == (float(want[v]), want[v])
                    elif v != source:
                        # The hops of some minimum-weight path: a predecessor one hop shorter
                        # whose distance plus the entry's weight is v's distance.
                        assert any(u in got and got[u][1] + 1 == h and
                                   got[u][0] + w == pytest.approx(d, rel=1e-12)
                                   for u, _, w in g.in_edges(v, data="weight")), (family, direction, v)
                # Rows by distance, then id.
                assert [(d, n) for n, d, _ in rows] == sorted((d, n) for n, d, _ in rows)


def modularity_of(nx, nodes, edges, communities):
    g = nx.Graph()
    g.add_nodes_from(nodes)
    for s, t, w in edges:
        if g.has_edge(s, t):
            g[s][t]["weight"] += w
        else:
            g.add_edge(s, t, weight=w)
    return g, nx.community.modularity(g, communities, weight="weight")


def planted(nx, seed):
    g = nx.planted_partition_graph(5, 12, 0.6, 0.03, seed=seed)
    return from_nx(g, seed)


def lfr(nx, seed):
    g = nx.LFR_benchmark_graph(250, 3, 1.5, 0.1, average_degree=5, min_community=20, seed=seed)
    g.remove_edges_from(nx.selfloop_edges(g))
    return from_nx(g, seed)


@pytest.mark.parametrize("family,make", [
    ("planted_partition", lambda nx: planted(nx, 8)),
    ("lfr", lambda nx: lfr(nx, 10)),
    ("karate", lambda nx: from_nx(nx.karate_club_graph(), 5)),
])
def test_louvain_modularity_against_the_better_oracle(family, make):
    nx, ig = peer("networkx"), peer("igraph")
    nodes, edges = make(nx)
    c = graph(nodes, edges, flush_at=len(edges) // 2)
    rows = call(c, "CALL algo.louvain() YIELD node_id, community RETURN node_id, community")
    groups = {}
    for n, community in rows:
        groups.setdefault(community, set()).add(number(n))
    g, ours = modularity_of(nx, nodes, edges, list(groups.values()))
    index = {v: i for i, v in enumerate(g.nodes())}
    ig_graph = ig.Graph(n=g.number_of_nodes(), edges=[(index[a], index[b]) for a, b in g.edges()])
    weights = [w for _, _, w in g.edges(data="weight")]
    best = -1.0
    for seed in range(5):
        random.seed(seed)
        membership = ig_graph.community_multilevel(weights=weights).membership
        parts = {}
        for v, m in zip(g.nodes(), membership):
            parts.setdefault(m, set()).add(v)
        best = max(best, nx.community.modularity(g, parts.values(), weight="weight"))
        best = max(best, nx.community.modularity(
            g, nx.community.louvain_communities(g, weight="weight", seed=seed), weight="weight"))
    assert ours >= best - 0.01, (family, ours, best)


# ---- FastRP against a numpy transcription

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def mix64(x):
    x &= MASK
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & MASK
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & MASK
    x ^= x >> 31
    return x


def fastrp_reference(np, order, adjacency, dimension, weights, seed, strength):
    f32 = np.float32
    n = len(order)
    pos = {v: i for i, v in enumerate(order)}
    lists = [[] for _ in range(n)]
    for s in order:
        for t in adjacency.get(s, []):
            lists[pos[s]].append(pos[t])
            lists[pos[t]].append(pos[s])

    def normalise(v):
        total = f32(0)
        for x in v:
            total = f32(x * x + total)
        return v / np.sqrt(total) if total > 0 else v

    prev = np.zeros((n, dimension), dtype=f32)
    for i in range(n):
        base = mix64((((i * GOLDEN) & MASK) ^ seed) + GOLDEN)
        for k in range(dimension):
            u = (mix64(base + GOLDEN + k) >> 11) * 2.0 ** -53
            prev[i, k] = f32(1.7320508) if u < 1 / 6 else (f32(-1.7320508) if u < 1 / 3 else f32(0))
        prev[i] = normalise(prev[i])
    emb = np.zeros((n, dimension), dtype=f32)
    if weights[0] != 0:
        emb += prev * f32(weights[0])
    for w in weights[1:]:
        cur = np.zeros((n, dimension), dtype=f32)
        for i in range(n):
            own = max(float(len(lists[i])), 1.0)
            for j in lists[i]:
                factor = f32(max(float(len(lists[j])), 1.0) ** float(f32(strength)) / own)
                cur[i] = prev[j] * factor + cur[i]
            cur[i] = normalise(cur[i])
        if w != 0:
            emb += cur * f32(w)
        prev = cur
    return emb


def test_fastrp_matches_a_numpy_transcription():
    np = peer("numpy")
    nodes, edges = gnp(18, 0.15, 12, simple=False)
    c = graph(nodes, edges)  # nodes first, in id order, so positions are node numbers
    adjacency = {}
    for s, t, _ in edges:
        adjacency.setdefault(s, []).append(t)
    for options, weights, seed, strength in [
        ("{dimension: 24, seed: 5, normalization_strength: 0.5, iteration_weights: [0.5, 1, 2]}", [0.5, 1, 2], 5, 0.5),
        ("{dimension: 8, iterations: 4}", [0, 1, 1, 1, 1], 42, 0.0),
    ]:
        dimension = int(options.split("dimension: ")[1].split(",")[0])
        want = fastrp_reference(np, nodes, adjacency, dimension, weights, seed, strength)
        q = f"CALL algo.fastRP({options}) YIELD node_id, embedding RETURN node_id, embedding"
        rows = call(c, q)
        assert [number(n) for n, _ in rows] == nodes
        for n, emb in rows:
            assert emb == pytest.approx(list(want[number(n)]), rel=1e-5, abs=1e-6), (options, n)
        assert call(c, q) == rows
