"""The power-law :Person / :KNOWS graph the relationship benchmarks share, and their timing helper.

One generator, so the expand and the join benchmarks measure the same graph: --nodes :Person nodes
named "p<i>" and about --edges distinct :KNOWS pairs without self loops (out-degrees follow a
Pareto law scaled to the edge count, targets uniform), from a fixed seed.
"""
import random
import statistics
import time

SEED = 45


def nid(n):
    return f"0190a8f0-0000-7000-8000-{n:012x}"


def power_law_pairs(nodes, edges, seed=SEED):
    """Distinct (src, dst) pairs, src != dst, sorted."""
    rng = random.Random(seed)
    weights = [rng.paretovariate(1.2) for _ in range(nodes)]
    scale = edges / sum(weights)
    out = set()
    for src, w in enumerate(weights):
        for dst in rng.sample(range(nodes), min(nodes, int(w * scale + rng.random()))):
            if dst != src:
                out.add((src, dst))
    return sorted(out)


def sampled_starts(nodes, count=1000):
    """The start nodes of the hop counts: the 3-hop ones are the first 100 of these."""
    return random.Random(46).sample(range(nodes), min(count, nodes))


def load_korvel(uri, nodes, pairs, name_index=True):
    """The graph in a flushed namespace at `uri`; returns the client."""
    import korvel
    client = korvel.Client(uri)
    if name_index:
        client.cypher("CREATE INDEX ON :Person(name)")
    for i in range(nodes):
        client.upsert_node("Person", nid(i), {"name": f"p{i}"})
    client.commit()
    for i, (s, d) in enumerate(pairs, 1):
        client.upsert_edge("KNOWS", nid(s), nid(d), {})
        if i % 200_000 == 0:
            client.commit()
    client.commit()
    client.flush()
    return client


def timed(fn, reps, once_after=30.0):
    """Median seconds of `reps` warm runs (one unmeasured run first) and the last result. A query
    whose first run takes longer than `once_after` seconds is timed by that run alone."""
    start = time.perf_counter()
    result = fn()
    first = time.perf_counter() - start
    if first > once_after:
        return first, result
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result
