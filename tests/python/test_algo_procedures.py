"""Components, degree, PageRank, label propagation and triangles through Cypher, with the projection
options and the procedure dispatch they share: worked examples, edge cases as tables, and
networkx / python-igraph as oracles on the graph families of the algorithms."""
import asyncio
import math
import random

import pytest

import korvel
from algo_graphs import DIRECTIONS, ID, MULTI, SIMPLE, call, directed_view, gnp, graph, number, peer


def error_of(c, query, params=None):
    with pytest.raises(RuntimeError) as e:
        c.cypher(query, params)
    text = str(e.value)
    assert text.startswith("Cypher execution error: "), text
    return text[len("Cypher execution error: "):]


def by_number(rows):
    return {number(n): rest[0] if len(rest) == 1 else tuple(rest) for n, *rest in rows}


def partition(rows):
    groups = {}
    for n, component in rows:
        groups.setdefault(component, set()).add(number(n))
    return sorted(map(sorted, groups.values()))


# ---- Python transcriptions of the computations, over the projection's node order (every node
# is live here, so the order is ascending id) and each node's entries in edge order.


def projection(nodes, edges, direction="natural"):
    order = sorted(nodes)
    adjacency = {v: [] for v in order}
    for s, t, *w in edges:
        weight = w[0] if w else 1.0
        if direction == "reverse":
            s, t = t, s
        adjacency[s].append((t, weight))
        if direction == "undirected" and s != t:
            adjacency[t].append((s, weight))
    return order, adjacency


def neighbour_sets(order, adjacency):
    sets = {v: set() for v in order}
    for s, entries in adjacency.items():
        for t, _ in entries:
            if t != s:
                sets[s].add(t)
                sets[t].add(s)
    return sets


def label_propagation_reference(order, adjacency, max_iterations):
    position = {v: i for i, v in enumerate(order)}
    sets = neighbour_sets(order, adjacency)
    label = list(range(len(order)))
    passes = 0
    while passes < max_iterations:
        passes += 1
        changed = False
        for i, v in enumerate(order):
            if not sets[v]:
                continue
            counts = {}
            for u in sets[v]:
                counts[label[position[u]]] = counts.get(label[position[u]], 0) + 1
            best = max(counts.values())
            if counts.get(label[i]) == best:
                continue
            new = min(k for k, n in counts.items() if n == best)
            if new != label[i]:
                label[i] = new
                changed = True
        if not changed:
            break
    ids = {}
    return {v: ids.setdefault(label[i], len(ids)) for i, v in enumerate(order)}, label, sets


def pagerank_reference(order, adjacency, damping=0.85, max_iterations=100, tolerance=1e-6):
    n = len(order)
    if n == 0:
        return {}
    score = {v: 1.0 / n for v in order}
    if max_iterations == 0:
        return score
    base = (1.0 - damping) / n

    def out_weight(v):
        total = 0.0
        for _, w in adjacency[v]:
            total += max(w, 0.0)
        return total

    for iteration in range(1, max_iterations + 1):
        dangling = 0.0
        for v in order:
            if not out_weight(v) > 0:
                dangling += score[v]
        nxt = {v: dangling * damping / n + base for v in order}
        for v in order:
            w_out = out_weight(v)
            if w_out > 0:
                f = score[v] * damping / w_out
                for t, w in adjacency[v]:
                    if w > 0:
                        nxt[t] += w * f
        change = 0.0
        for v in order:
            change += abs(nxt[v] - score[v])
        score = nxt
        if tolerance > change:
            break
    return score


def score_order(scores):
    """Rows of a score map: highest first, NaN after every number, ties and NaNs by node id."""
    return sorted(scores, key=lambda v: (math.isnan(scores[v]), 0.0 if math.isnan(scores[v]) else -scores[v], v))


# ---- worked examples


def test_worked_examples():
    c = graph([1, 2, 3], [(3, 1)])
    assert call(c, "CALL algo.wcc() YIELD node_id, component RETURN node_id, component") == [
        (ID(1), 0), (ID(3), 0), (ID(2), 1)]
    assert call(graph([1, 2], [(1, 2)]), "CALL algo.scc() YIELD node_id, component RETURN node_id, component") == [
        (ID(2), 0), (ID(1), 1)]
    c = graph([1, 2, 3, 4], [(1, 2), (1, 3)])
    assert call(c, "CALL algo.degree() YIELD node_id, in_degree, out_degree, degree "
                   "RETURN node_id, in_degree, out_degree, degree") == [
        (ID(1), 0, 2, 2), (ID(2), 1, 0, 1), (ID(3), 1, 0, 1), (ID(4), 0, 0, 0)]
    rows = call(graph([1, 2], [(1, 2, 1)]), "CALL algo.pagerank({max_iterations: 1}) YIELD node_id, score "
                                             "RETURN node_id, score")
    assert [n for n, _ in rows] == [ID(2), ID(1)]
    assert [s for _, s in rows] == pytest.approx([0.7125, 0.2875], abs=1e-12)
    # The sums run in the Part's order, so the scores equal the transcription's to the bit.
    order, adjacency = projection([1, 2], [(1, 2, 1.0)])
    assert by_number(rows) == pagerank_reference(order, adjacency, max_iterations=1)
    cycle = call(graph([1, 2, 3], [(1, 2), (2, 3), (3, 1)]), "CALL algo.pagerank() YIELD node_id, score "
                                                             "RETURN node_id, score")
    assert [n for n, _ in cycle] == [ID(1), ID(2), ID(3)]
    assert [s for _, s in cycle] == pytest.approx([1 / 3] * 3, abs=1e-12)
    k4 = graph([1, 2, 3, 4], [(i, j) for i in range(1, 5) for j in range(i + 1, 5)])
    q = "CALL algo.triangle_count() YIELD node_id, triangles, coefficient RETURN node_id, triangles, coefficient"
    assert call(k4, q) == [(ID(i), 3, 1.0) for i in range(1, 5)]
    star = graph([1, 2, 3, 4], [(1, 2), (1, 3), (1, 4)])
    assert call(star, q) == [(ID(i), 0, 0.0) for i in range(1, 5)]
    triangle = graph([1, 2, 3], [(1, 2), (2, 3), (3, 1)])
    lp = "CALL algo.label_propagation($o) YIELD node_id, community RETURN node_id, community"
    assert call(triangle, lp, {"o": {}}) == [(ID(i), 0) for i in (1, 2, 3)]
    assert call(triangle, lp, {"o": {"max_iterations": 0}}) == [(ID(i), i - 1) for i in (1, 2, 3)]


@pytest.mark.parametrize("query, message", [
    ("CALL algo.PageRank()",
     "unknown procedure `algo.PageRank` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, "
     "algo.triangle_count, algo.label_propagation, algo.louvain, algo.betweenness, algo.shortest_path, algo.fastRP)"),
    ("CALL ALGO.pagerank()", "unknown procedure namespace `ALGO` (supported: `algo`, `search`, `db.index.vector`)"),
    ("CALL algo.wcc({weight: 1})",
     "algo.wcc accepts only projection options (labels, edge_types, direction); unknown option `weight`"),
    ("CALL algo.degree({labels: ['Nope']})", "unknown label `Nope` in algo projection (known: N)"),
    # The projection is built before the name is looked up, so its refusal comes first.
    ("CALL algo.PageRank({labels: ['Nope']})", "unknown label `Nope` in algo projection (known: N)"),
    ("CALL algo.wcc({edge_types: ['F']})", "unknown edge type `F` in algo projection (known: E)"),
    ("CALL algo.wcc({zeta: 1, alpha: 2})",
     "algo.wcc accepts only projection options (labels, edge_types, direction); unknown option `alpha`"),
    ("CALL algo.wcc({}, {})", "algo.wcc takes at most one (map) argument"),
    ("CALL algo.scc(5)", "algo.scc accepts only a projection map argument, e.g. {labels: ['Person']}"),
    ("CALL algo.degree({labels: []})", "algo projection `labels` must be a non-empty list of strings"),
    ("CALL algo.degree({labels: null})", "algo projection `labels` must be a non-empty list of strings"),
    ("CALL algo.degree({labels: ['N', 1]})", "algo projection `labels` must be a non-empty list of strings"),
    ("CALL algo.degree({edge_types: 'E'})", "algo projection `edge_types` must be a non-empty list of strings"),
    ("CALL algo.degree({direction: ''})", "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"),
    ("CALL algo.degree({direction: 1})", "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"),
    ("CALL algo.triangle_count({direction: 'both'})",
     "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"),
    ("CALL algo.pagerank({}, {})", "algo.pagerank takes at most one (map) argument"),
    ("CALL algo.pagerank(0.9)", "algo.pagerank expects a single map argument, e.g. {damping: 0.9}"),
    ("CALL algo.pagerank({damping: '0.9'})", "algo.pagerank `damping` must be a number"),
    ("CALL algo.pagerank({max_iterations: 10.0})", "algo.pagerank `max_iterations` must be a non-negative integer"),
    ("CALL algo.pagerank({max_iterations: -1})", "algo.pagerank `max_iterations` must be a non-negative integer"),
    ("CALL algo.pagerank({tolerance: null})", "algo.pagerank `tolerance` must be a number"),
    # Keys are checked in order: damping before tolerance.
    ("CALL algo.pagerank({tolerance: 'x', damping: 'y'})", "algo.pagerank `damping` must be a number"),
    ("CALL algo.label_propagation({}, {})", "algo.label_propagation takes at most one (map) argument"),
    ("CALL algo.label_propagation([1])",
     "algo.label_propagation expects a single map argument, e.g. {max_iterations: 20}"),
    ("CALL algo.label_propagation({max_iterations: 2.0})",
     "algo.label_propagation `max_iterations` must be a non-negative integer"),
    ("CALL algo.triangle_count({weight: 'w'})",
     "algo.triangle_count accepts only projection options (labels, edge_types, direction); unknown option `weight`"),
    ("CALL algo.wcc() YIELD community RETURN community",
     "procedure `algo.wcc` has no output column `community` (available: node_id, component)"),
    ("CALL algo.degree({labels: [$x]})", "algo projection `labels` must be a non-empty list of strings"),
])
def test_refusals(query, message):
    c = graph([1, 2], [(1, 2)])
    assert error_of(c, query, {"x": 1}) == message
    # A refused call leaves the client working.
    assert len(c.cypher("CALL algo.wcc()").rows()) == 2


def test_refusal_without_any_label_or_edge_type_lists_nothing():
    empty = korvel.Client("memory://nothing")
    assert error_of(empty, "CALL algo.wcc({labels: ['A']})") == "unknown label `A` in algo projection (known: )"
    assert error_of(empty, "CALL algo.wcc({edge_types: ['E']})") == (
        "unknown edge type `E` in algo projection (known: )")
    # A misspelled procedure still builds the (empty) projection first, then is refused.
    assert error_of(empty, "CALL algo.nope()").startswith("unknown procedure `algo.nope` (supported: ")


def test_dispatch_names_yield_and_row_order():
    c = graph([4, 1, 3, 2, 5], [(1, 2), (3, 2), (4, 2), (2, 5)])
    plain = c.cypher("CALL algo.pagerank() YIELD node_id, score RETURN node_id, score").rows()
    assert c.cypher("CALL pagerank() YIELD node_id, score RETURN node_id, score").rows() == plain
    # YIELD renames and reorders; rows come highest score first, equal scores by ascending id.
    rows = c.cypher("CALL algo.pagerank() YIELD score AS s, node_id RETURN s, node_id").rows()
    assert [list(r) for r in rows] == [["s", "node_id"]] * 5
    assert [(r["node_id"]["id"], r["s"]) for r in rows] == [(r["node_id"]["id"], r["score"]) for r in plain]
    assert [number(r["node_id"]["id"]) for r in rows][2:] == [1, 3, 4]
    assert rows[2]["s"] == rows[3]["s"] == rows[4]["s"]
    # The node value carries the id alone.
    assert rows[0]["node_id"] == {"_kind": "node", "id": ID(5), "label": "", "labels": [], "properties": {}}
    # Without YIELD every column comes under its own name.
    assert sorted(c.cypher("CALL algo.degree()").rows()[0]) == ["degree", "in_degree", "node_id", "out_degree"]
    twice = c.cypher("CALL algo.wcc() YIELD component AS c, component AS d RETURN c, d").rows()
    assert len(twice) == 5 and all(r["c"] == r["d"] == 0 for r in twice)
    # An options map may come from a parameter; an Integer damping is the same as its Float.
    assert c.cypher("CALL algo.pagerank($o) YIELD node_id, score RETURN node_id, score",
                    {"o": {"damping": 1}}).rows() == c.cypher(
        "CALL algo.pagerank({damping: 1.0}) YIELD node_id, score RETURN node_id, score").rows()
    # No argument, an empty map and unknown keys are the defaults.
    for options in ["{}", "{dampning: 0.1}", "{damping: 0.85, max_iterations: 100, tolerance: 0.000001}"]:
        assert c.cypher(f"CALL algo.pagerank({options}) YIELD node_id, score RETURN node_id, score").rows() == plain
    lp = [call(c, f"CALL algo.label_propagation({o}) YIELD node_id, community RETURN node_id, community")
          for o in ["", "{max_iterations: 10}"]]
    assert lp[0] == lp[1]


@pytest.mark.parametrize("procedure", ["wcc", "scc", "degree", "pagerank", "label_propagation", "triangle_count"])
def test_an_empty_graph_gives_no_rows(procedure):
    assert korvel.Client("memory://empty").cypher(f"CALL algo.{procedure}()").rows() == []


def test_a_cancelled_call_stops_the_computation():
    # A billion iterations would run for minutes: the computation must notice the cancelled
    # request at its deadline checks, so the client's next request is not held up behind it.
    c = graph([1, 2, 3], [(1, 2), (2, 3)])

    async def run():
        long = asyncio.ensure_future(c.acypher(
            "CALL algo.pagerank({max_iterations: 1000000000, tolerance: 0}) YIELD score RETURN count(*) AS n"))
        await asyncio.sleep(0.2)
        long.cancel()
        with pytest.raises(asyncio.CancelledError):
            await long
        return await asyncio.wait_for(c.acypher("RETURN 1 AS x"), timeout=30)

    assert asyncio.run(run()).rows() == [{"x": 1}]
    assert len(c.cypher("CALL algo.pagerank()").rows()) == 3


# ---- the projection


DEGREE = "CALL algo.degree($o) YIELD node_id, in_degree, out_degree RETURN node_id, in_degree, out_degree"
POSITIONS = "CALL algo.label_propagation({max_iterations: 0}) YIELD node_id, community RETURN node_id, community"


def test_projection_node_order_and_liveness():
    c = korvel.Client("memory://order")
    for n in (5, 2, 7):
        c.upsert_node("A", ID(n), {})
    c.upsert_node("B", ID(3), {})
    c.upsert_node("B", ID(6), {})
    c.commit()
    c.flush()
    c.tombstone_node("B", ID(6))       # newer tombstone hides the flushed row
    c.upsert_node("A", ID(1), {})      # memtable only
    c.upsert_edge("E", ID(9), ID(8), {})   # 9 and 8 have no node record
    c.upsert_edge("E", ID(7), ID(2), {})
    c.upsert_edge("E", ID(5), ID(3), {})   # A to B
    c.commit()
    # Without labels: every live node by ascending id, then edge endpoints without a record in
    # edge order, source before target. With max_iterations 0 the community is the position.
    assert [number(n) for n, _ in call(c, POSITIONS)] == [1, 2, 3, 5, 7, 9, 8]
    assert [p for _, p in call(c, POSITIONS)] == list(range(7))
    # A node written again after its tombstone is back.
    c.upsert_node("B", ID(6), {})
    c.commit()
    assert 6 in [number(n) for n, _ in call(c, POSITIONS)]
    # With labels, only labelled nodes; an edge leaving the set is skipped and adds no node.
    rows = call(c, DEGREE, {"o": {"labels": ["A"]}})
    assert by_number(rows) == {1: (0, 0), 2: (1, 0), 5: (0, 0), 7: (0, 1)}
    rows = call(c, DEGREE, {"o": {"labels": ["B", "A"]}})
    assert by_number(rows) == {1: (0, 0), 2: (1, 0), 3: (1, 0), 5: (0, 1), 6: (0, 0), 7: (0, 1)}
    # Labelled nodes come label by label, in the order the labels are given.
    assert [number(n) for n, _ in call(c, "CALL algo.label_propagation({max_iterations: 0, labels: ['B', 'A']}) "
                                          "YIELD node_id, community RETURN node_id, community")] == [3, 6, 1, 2, 5, 7]


@pytest.mark.parametrize("options, expected", [
    ({}, {1: (0, 2), 2: (2, 1), 3: (2, 1)}),
    ({"direction": "reverse"}, {1: (2, 0), 2: (1, 2), 3: (1, 2)}),
    # Both directions of every edge; the self-loop 3 -> 3 once.
    ({"direction": "UNDIRECTED"}, {1: (2, 2), 2: (3, 3), 3: (2, 2)}),
    # Type E alone, listed twice: its edges twice, the parallel edge of type E1 not at all.
    ({"edge_types": ["E", "E"]}, {1: (0, 2), 2: (2, 2), 3: (4, 2)}),
    ({"edge_types": ["E1"]}, {1: (0, 1), 2: (1, 0), 3: (0, 0)}),
])
def test_projection_directions_and_edge_types(options, expected):
    # 1 -> 2 twice (types E and E1), 2 -> 3, 3 -> 3.
    c = graph([1, 2, 3], [(1, 2), (1, 2), (2, 3), (3, 3)], flush_at=2)
    assert by_number(call(c, DEGREE, {"o": options})) == expected


def test_projection_weights():
    # 1 -> 2 weighs the integer 3 (3.0), 1 -> 3 the text '3' (1.0), 1 -> 4 nothing (1.0),
    # 4 -> 1 is zero and 4 -> 2 negative: 4 is dangling.
    c = korvel.Client("memory://weights")
    for n in (1, 2, 3, 4):
        c.upsert_node("N", ID(n), {})
    for s, t, props in [(1, 2, {"weight": 3}), (1, 3, {"weight": "3"}), (1, 4, {}),
                        (4, 1, {"weight": 0.0}), (4, 2, {"weight": -2})]:
        c.upsert_edge("E", ID(s), ID(t), props)
    c.commit()
    order, adjacency = projection([1, 2, 3, 4], [(1, 2, 3.0), (1, 3, 1.0), (1, 4, 1.0), (4, 1, 0.0), (4, 2, -2.0)])
    want = pagerank_reference(order, adjacency, max_iterations=1)
    got = by_number(call(c, "CALL algo.pagerank({max_iterations: 1}) YIELD node_id, score RETURN node_id, score"))
    assert got == pytest.approx(want, abs=1e-15)
    # A text weight counts as no weight: 1 gives 3 and 4 equal shares.
    assert got[3] == got[4]
    # Weights change no degree.
    assert by_number(call(c, DEGREE, {"o": {}}))[4] == (1, 2)


# ---- the computations' edge cases


def test_pagerank_edge_cases():
    one = graph([1], [])
    assert call(one, "CALL algo.pagerank()") == [(ID(1), 1.0)]
    c = graph([1, 2, 3, 4], [(1, 2), (2, 3), (3, 1), (1, 4)])
    uniform = by_number(call(c, "CALL algo.pagerank({max_iterations: 0}) YIELD node_id, score RETURN node_id, score"))
    assert uniform == {v: 0.25 for v in (1, 2, 3, 4)}
    # Tolerance 0 runs every iteration: the scores of 7 iterations exactly as transcribed.
    order, adjacency = projection([1, 2, 3, 4], [(1, 2), (2, 3), (3, 1), (1, 4)])
    for options in [{"tolerance": 0, "max_iterations": 7}, {"damping": 0.5, "tolerance": 1e-9}, {}]:
        got = by_number(call(c, "CALL algo.pagerank($o) YIELD node_id, score RETURN node_id, score", {"o": options}))
        assert got == pagerank_reference(order, adjacency, **options), options
        assert math.fsum(got.values()) == pytest.approx(1.0, abs=1e-12)


def test_rows_with_nan_scores_sort_after_numbers_by_id():
    # A damping far above 1 (accepted: no range check) drives scores to infinity and NaN.
    c = graph([4, 3, 2, 1, 5], [(1, 2), (3, 2), (5, 2)])
    order, adjacency = projection([1, 2, 3, 4, 5], [(1, 2), (3, 2), (5, 2)])
    for iterations in (1, 2, 3):
        options = {"damping": 1e308, "max_iterations": iterations, "tolerance": 0}
        want = pagerank_reference(order, adjacency, **options)
        rows = call(c, "CALL algo.pagerank($o) YIELD node_id, score RETURN node_id, score", {"o": options})
        assert [number(n) for n, _ in rows] == score_order(want), iterations
        for n, s in rows:
            w = want[number(n)]
            assert (math.isnan(s) and math.isnan(w)) or s == w
        if iterations == 2:
            assert any(math.isnan(s) for _, s in rows) and not all(math.isnan(s) for _, s in rows)
        # The same order every run.
        again = call(c, "CALL algo.pagerank($o) YIELD node_id, score RETURN node_id, score", {"o": options})
        assert [n for n, _ in again] == [n for n, _ in rows]


@pytest.mark.parametrize("edges", [
    [(1, 2), (2, 3), (3, 1)],
    [(1, 2), (3, 2), (1, 3)],
    # Parallel, reversed and self-loop edges change nothing.
    [(1, 2), (2, 3), (3, 1), (1, 2), (2, 1), (3, 3)],
])
def test_triangles_ignore_direction_and_repeats(edges):
    c = graph([1, 2, 3, 4], edges + [(4, 1)])
    rows = call(c, "CALL algo.triangle_count() YIELD node_id, triangles, coefficient "
                   "RETURN node_id, triangles, coefficient")
    # Node 1 has three neighbours (2, 3, 4) of which one pair is connected: 1 / 3.
    assert rows == [(ID(1), 1, pytest.approx(1 / 3, abs=1e-15)), (ID(2), 1, 1.0), (ID(3), 1, 1.0), (ID(4), 0, 0.0)]


def test_label_propagation_edge_cases():
    q = "CALL algo.label_propagation($o) YIELD node_id, community RETURN node_id, community"
    # Two nodes joined by one edge end in one community; a lone node in its own.
    assert call(graph([1, 2, 3], [(1, 2)]), q, {"o": {}}) == [(ID(1), 0), (ID(2), 0), (ID(3), 1)]
    # Direction, weights, parallel edges and self-loops do not change the result.
    plain = call(graph(range(1, 7), [(1, 2), (2, 3), (3, 1), (4, 5), (5, 6), (6, 4), (3, 4)]), q, {"o": {}})
    noisy = call(graph(range(1, 7), [(2, 1, 5.0), (2, 3), (1, 3), (4, 5), (5, 6), (4, 6, 0.1), (4, 3), (3, 4),
                                     (1, 1), (5, 6)]), q, {"o": {}})
    assert plain == noisy


# ---- oracles on the graph families, in every direction, flushed part-way


FAMILIES = SIMPLE + MULTI


@pytest.mark.parametrize("family,make", FAMILIES)
def test_components_match_networkx_and_igraph(family, make):
    nx, ig = peer("networkx"), peer("igraph")
    nodes, edges = make(nx)
    c = graph(nodes, edges, flush_at=len(edges) // 2)
    index = {v: i for i, v in enumerate(nodes)}
    for direction in DIRECTIONS:
        g = directed_view(nx, nodes, edges, direction)
        option = {"o": {"direction": direction}}
        wcc = call(c, "CALL algo.wcc($o) YIELD node_id, component RETURN node_id, component", option)
        scc = call(c, "CALL algo.scc($o) YIELD node_id, component RETURN node_id, component", option)
        assert partition(wcc) == sorted(map(sorted, nx.weakly_connected_components(g))), (family, direction)
        assert partition(scc) == sorted(map(sorted, nx.strongly_connected_components(g))), (family, direction)
        ig_graph = ig.Graph(n=len(nodes), edges=[(index[s], index[t]) for s, t in g.edges()], directed=True)
        for rows, mode in [(wcc, "weak"), (scc, "strong")]:
            want = sorted(sorted(nodes[i] for i in part) for part in ig_graph.connected_components(mode))
            assert partition(rows) == want, (family, direction, mode)
        # Rows by component, then id; WCC numbered by each component's first node (every node
        # is live, so the projection holds them by ascending id).
        for rows in (wcc, scc):
            assert rows == sorted(rows, key=lambda r: (r[1], r[0]))
        first = {}
        for n in sorted(nodes):
            first.setdefault(by_number(wcc)[n], n)
        assert list(first) == list(range(len(first)))
        # An SCC closes before any component that reaches it.
        comp = by_number(scc)
        assert all(comp[t] <= comp[s] for s, t in g.edges()), (family, direction)


@pytest.mark.parametrize("family,make", FAMILIES)
def test_degrees_match_a_networkx_multidigraph(family, make):
    nx = peer("networkx")
    nodes, edges = make(nx)
    c = graph(nodes, edges, flush_at=len(edges) // 3)
    for direction in DIRECTIONS:
        g = directed_view(nx, nodes, edges, direction)
        rows = call(c, "CALL algo.degree($o) YIELD node_id, in_degree, out_degree, degree "
                       "RETURN node_id, in_degree, out_degree, degree", {"o": {"direction": direction}})
        assert by_number(rows) == {v: (g.in_degree(v), g.out_degree(v), g.in_degree(v) + g.out_degree(v))
                                   for v in nodes}, (family, direction)
        assert [(-d, n) for n, _, _, d in rows] == sorted((-d, n) for n, _, _, d in rows)


@pytest.mark.parametrize("family,make", FAMILIES)
def test_triangles_match_networkx(family, make):
    nx = peer("networkx")
    nodes, edges = make(nx)
    c = graph(nodes, edges, flush_at=len(edges) // 2)
    simple = nx.Graph()
    simple.add_nodes_from(nodes)
    simple.add_edges_from((s, t) for s, t, _ in edges if s != t)
    triangles, clustering = nx.triangles(simple), nx.clustering(simple)
    for direction in DIRECTIONS:
        rows = call(c, "CALL algo.triangle_count($o) YIELD node_id, triangles, coefficient "
                       "RETURN node_id, triangles, coefficient", {"o": {"direction": direction}})
        got = by_number(rows)
        assert {v: t for v, (t, _) in got.items()} == triangles, (family, direction)
        for v, (_, coefficient) in got.items():
            assert coefficient == pytest.approx(clustering[v], abs=1e-12), (family, direction, v)
        assert [(-t, n) for n, t, _ in rows] == sorted((-t, n) for n, t, _ in rows)


def with_dangling(nodes, edges, extra):
    """The family's graph plus `extra` nodes that only receive edges: dangling in natural direction."""
    top = max(nodes) + 1
    more = list(range(top, top + extra))
    rng = random.Random(top)
    return nodes + more, edges + [(rng.choice(nodes), v, 10.0 - 10.0 * rng.random()) for v in more]


@pytest.mark.parametrize("family,make", FAMILIES)
def test_pagerank_matches_networkx(family, make):
    nx = peer("networkx")
    peer("scipy")  # networkx's PageRank runs on scipy
    nodes, edges = with_dangling(*make(nx), extra=3)
    c = graph(nodes, edges, flush_at=len(edges) // 2)
    n = len(nodes)
    for damping, tolerance in [(0.85, 1e-6), (0.5, 1e-9)]:
        for direction in DIRECTIONS:
            g = directed_view(nx, nodes, edges, direction)
            want = nx.pagerank(g, alpha=damping, weight="weight", tol=tolerance / n, max_iter=100)
            rows = call(c, "CALL algo.pagerank($o) YIELD node_id, score RETURN node_id, score",
                        {"o": {"damping": damping, "tolerance": tolerance, "direction": direction}})
            got = by_number(rows)
            assert set(got) == set(nodes)
            for v in nodes:
                assert got[v] == pytest.approx(want[v], abs=1e-6), (family, damping, direction, v)


@pytest.mark.parametrize("family,make", FAMILIES)
def test_pagerank_matches_igraph_without_a_tolerance(family, make):
    nx, ig = peer("networkx"), peer("igraph")
    nodes, edges = with_dangling(*make(nx), extra=2)
    c = graph(nodes, edges, flush_at=len(edges) // 2)
    index = {v: i for i, v in enumerate(nodes)}
    g = ig.Graph(n=len(nodes), edges=[(index[s], index[t]) for s, t, _ in edges], directed=True)
    want = g.pagerank(damping=0.85, weights=[w for _, _, w in edges], directed=True)
    got = by_number(call(c, "CALL algo.pagerank({tolerance: 0, max_iterations: 500}) YIELD node_id, score "
                            "RETURN node_id, score"))
    for v in nodes:
        assert got[v] == pytest.approx(want[index[v]], abs=1e-6), (family, v)


@pytest.mark.parametrize("family,make", FAMILIES)
def test_label_propagation_matches_its_transcription(family, make):
    nodes, edges = make(peer("networkx"))
    c = graph(nodes, edges, flush_at=len(edges) // 2)
    for direction in DIRECTIONS:
        order, adjacency = projection(nodes, edges, direction)
        for max_iterations in (1, 10, 1000):
            want, labels, sets = label_propagation_reference(order, adjacency, max_iterations)
            rows = call(c, "CALL algo.label_propagation($o) YIELD node_id, community RETURN node_id, community",
                        {"o": {"direction": direction, "max_iterations": max_iterations}})
            assert by_number(rows) == want, (family, direction, max_iterations)
            assert rows == sorted(rows, key=lambda r: (r[1], r[0]))
        # Converged: every node's label is among the most frequent of its neighbours' labels.
        position = {v: i for i, v in enumerate(order)}
        for v in order:
            if sets[v]:
                counts = {}
                for u in sets[v]:
                    counts[labels[position[u]]] = counts.get(labels[position[u]], 0) + 1
                assert counts.get(labels[position[v]]) == max(counts.values()), (family, direction, v)
