"""Differential runs over random small graphs (self-loops, edges of two types between the same nodes,
edges whose endpoint was tombstoned or never written, label-less nodes, x values mixing 1, 1.0, 0,
0.0 and -0.0, part of the graph flushed and part only committed): pairs of queries that ask one
question two ways give the same rows, and the rows a small Python model gives; write statements
through every kind of pattern leave the graph the model leaves.

CI runs a few rounds with a fresh seed (printed with any failure); KORVEL_TEST_SEED=<n> replays
one, and KORVEL_SOAK=1 (scripts/soak) runs 1,000 rounds."""
import os
import random
import time
import uuid

import pytest

import korvel

ROUNDS = 1000 if os.environ.get("KORVEL_SOAK") == "1" else 8
SEED = int(os.environ.get("KORVEL_TEST_SEED", time.time_ns() % 1_000_000))

X_VALUES = [1, 1.0, 0, 0.0, -0.0, 2, 2.5, -1]
LOOKUP_VALUES = [1, 1.0, 0, 0.0, -0.0, 2, 2.5]
GHOST = 99  # an endpoint no node is ever written for


def nid(n):
    return str(uuid.UUID(int=n))


def unique_key(v):
    """The uniqueness index's key of a number: 1 and 1.0 differ, 0.0 and -0.0 do not."""
    if isinstance(v, float):
        return ("float", 0.0 if v == 0 else v)
    return ("int", v)


def typed(v):
    """A value compared with its type: 1 and 1.0, 0.0 and -0.0 stay apart."""
    if isinstance(v, dict):
        return tuple(sorted((k, typed(x)) for k, x in v.items()))
    if isinstance(v, list):
        return tuple(typed(x) for x in v)
    return (type(v).__name__, repr(v))


def rows_of(result):
    return sorted(tuple(sorted((k, typed(v)) for k, v in row.items())) for row in result.rows())


class Model:
    """The graph as the statements should see it: nodes by number, edges by (type, src, dst)."""

    def __init__(self):
        self.nodes = {}  # n -> {"labels": set, "props": dict}
        self.dead = set()
        self.edges = {}  # (type, src, dst) -> props

    def live(self, n):
        return n in self.nodes and n not in self.dead

    def visible_edges(self):
        return {k: p for k, p in self.edges.items() if self.live(k[1]) and self.live(k[2])}

    def live_with(self, label):
        return [n for n in sorted(self.nodes) if self.live(n) and label in self.nodes[n]["labels"]]

    def hop0_1(self, sources, edge_type):
        """(source, target) rows of (a)-[:type*0..1]->(t) for each source."""
        rows = []
        for a in sources:
            rows.append((a, a))
            for (t, s, d) in self.visible_edges():
                if t == edge_type and s == a:
                    rows.append((a, d))
        return rows

    def props(self, n):
        return self.nodes[n]["props"]

    def name(self, n):
        return self.props(n)["name"]

    def graph(self):
        nodes = sorted((self.name(n), typed(sorted(self.nodes[n]["labels"])), typed(self.props(n)))
                       for n in self.nodes if self.live(n))
        edges = sorted((self.name(s), t, self.name(d), typed(p)) for (t, s, d), p in self.visible_edges().items())
        return nodes, edges


def graph_of(c):
    nodes = sorted((r["name"], typed(sorted(r["l"])), typed(r["p"]))
                   for r in c.cypher("MATCH (n) RETURN n.name AS name, labels(n) AS l, properties(n) AS p").rows())
    edges = sorted((r["a"], r["t"], r["b"], typed(r["p"])) for r in c.cypher(
        "MATCH (a)-[r]->(b) RETURN a.name AS a, type(r) AS t, b.name AS b, properties(r) AS p").rows())
    return nodes, edges


def random_graph(rng):
    """The writes of one graph: (model, steps), a step being ("node", n, labels, props),
    ("edge", type, src, dst, props), ("tombstone", n, label) or ("flush",)."""
    model = Model()
    steps = []
    taken = set()  # unique keys held by A nodes, live or not
    for n in range(1, rng.randint(3, 7) + 1):
        labels = rng.choice([["A"], ["A"], ["B"], ["A", "B"], []])
        props = {"name": f"n{n}", "y": rng.randint(0, 3)}
        if rng.random() < 0.8:
            x = rng.choice(X_VALUES)
            if "A" not in labels or unique_key(x) not in taken:
                props["x"] = x
                if "A" in labels:
                    taken.add(unique_key(x))
        model.nodes[n] = {"labels": set(labels), "props": dict(props)}
        steps.append(("node", n, labels, props))
    ends = list(model.nodes) + [GHOST]
    for _ in range(rng.randint(0, 10)):
        t = rng.choice(["T", "T", "U"])
        s = rng.choice(list(model.nodes)) if rng.random() < 0.9 else GHOST
        d = rng.choice(ends) if rng.random() < 0.9 else s  # self-loops
        steps.append(("edge", t, s, d, {"w": rng.randint(0, 2)}))
    rng.shuffle(steps)
    for step in steps:  # the last write of an edge wins
        if step[0] == "edge":
            model.edges[step[1:4]] = dict(step[4])
    for n in rng.sample(sorted(model.nodes), rng.randint(0, 2)):
        model.dead.add(n)
        steps.append(("tombstone", n, (sorted(model.nodes[n]["labels"]) or [""])[0]))
    steps.insert(rng.randint(0, len(steps)), ("flush",))
    return model, steps


def load(steps, constraint_first, name):
    c = korvel.Client(f"memory://differential-{name}-{uuid.uuid4()}")
    if constraint_first:
        c.cypher("CREATE CONSTRAINT FOR (u:A) REQUIRE u.x IS UNIQUE")
    for step in steps:
        if step[0] == "node":
            c.upsert_node_with_labels(step[2], nid(step[1]), step[3])
        elif step[0] == "edge":
            c.upsert_edge(step[1], nid(step[2]), nid(step[3]), step[4])
        elif step[0] == "tombstone":
            c.commit()  # a tombstone follows the writes it removes
            c.tombstone_node(step[2], nid(step[1]))
        else:
            c.commit()
            c.flush()
    c.commit()
    if constraint_first is False:
        c.cypher("CREATE CONSTRAINT FOR (u:A) REQUIRE u.x IS UNIQUE")
    return c


def check_reads(model, plain, unique, where):
    # An index-backed lookup returns what = returns, and what the computed comparison returns.
    for v in LOOKUP_VALUES:
        want = sorted(((("n", typed(model.name(n))),)) for n in model.live_with("A")
                      if "x" in model.props(n) and model.props(n)["x"] == v)
        params = {"v": v}
        indexed = rows_of(unique.cypher("MATCH (u:A) WHERE u.x = $v RETURN u.name AS n", params))
        scanned = rows_of(plain.cypher("MATCH (u:A) WHERE u.x = $v RETURN u.name AS n", params))
        computed = rows_of(plain.cypher("MATCH (u:A) WHERE u.x + 0 = $v RETURN u.name AS n", params))
        assert indexed == scanned == computed == want, (where, v)
    # The edge-count shortcut against the same count beside count(*), and the model.
    for t in ("T", "U"):
        want = sum(1 for k in model.visible_edges() if k[0] == t)
        for c in (plain, unique):
            short = c.cypher(f"MATCH ()-[r:{t}]->() RETURN count(r) AS c").rows()
            both = c.cypher(f"MATCH ()-[r:{t}]->() RETURN count(r) AS c, count(*) AS n").rows()
            assert short == [{"c": want}] and both == [{"c": want, "n": want}], (where, t)
    # The node-count shortcuts likewise, label-less nodes included in the unlabelled count.
    for label, want in (("A", len(model.live_with("A"))), ("", sum(1 for n in model.nodes if model.live(n)))):
        pattern = f"(n:{label})" if label else "(n)"
        for c in (plain, unique):
            short = c.cypher(f"MATCH {pattern} RETURN count(n) AS c").rows()
            both = c.cypher(f"MATCH {pattern} RETURN count(n) AS c, count(*) AS k").rows()
            assert short == [{"c": want}] and both == [{"c": want, "k": want}], (where, label)
    # A zero-length hop binds the whole node, directly or after WITH, with the source scan
    # filtered (so projected) or not.
    ret = "RETURN a.name AS a, t.name AS t, t.y AS y, t.x AS x, labels(t) AS l"
    for filt, keep in (("", lambda n: True), ("WHERE a.y >= 1 ", lambda n: model.props(n).get("y", -1) >= 1)):
        rows = model.hop0_1([n for n in model.live_with("A") if keep(n)], "T")
        want = sorted(tuple(sorted({
            "a": typed(model.name(a)), "t": typed(model.name(t)), "y": typed(model.props(t).get("y")),
            "x": typed(model.props(t).get("x")), "l": typed(sorted(model.nodes[t]["labels"]))}.items()))
            for a, t in rows)
        direct = rows_of(plain.cypher(f"MATCH (a:A)-[:T*0..1]->(t) {filt}{ret}"))
        carried = rows_of(plain.cypher(f"MATCH (a:A) {filt}WITH a MATCH (a)-[:T*0..1]->(t) {ret}"))
        assert direct == carried == want, (where, filt)


def bump(props, key):
    props[key] = props.get(key, 0) + 1


def w_seen(m):
    for _, t in m.hop0_1(m.live_with("A"), "T"):
        bump(m.props(t), "seen")


def w_scaled(m):
    for n in m.live_with("A"):
        if m.props(n).get("y", -1) >= 1:
            m.props(n)["z"] = m.props(n)["y"] * 10


def w_reach(m):
    for (t, s, d) in m.visible_edges():
        if t == "U" and "B" in m.nodes[d]["labels"]:
            for _, r in m.hop0_1([d], "T"):
                m.props(r)["reach"] = True


def w_one(m):
    for n in m.live_with("A"):
        if "x" in m.props(n) and m.props(n)["x"] == 1:
            m.props(n)["one"] = True


def w_remove_y(m):
    for _, t in m.hop0_1(m.live_with("A"), "T"):
        m.props(t).pop("y", None)


def w_label(m):
    for _, t in m.hop0_1(m.live_with("A"), "T"):
        m.nodes[t]["labels"].add("Seen")


def w_edge_weight(m):
    for k, p in m.visible_edges().items():
        if k[0] == "T":
            bump(p, "w")


def w_foreach(m):
    for n in m.live_with("A"):
        m.props(n)["f"] = 1


def w_merge_loop(m):
    for n in m.live_with("A"):
        if ("T", n, n) in m.edges:
            m.props(n)["loop"] = True
        else:
            m.edges[("T", n, n)] = {}
            m.props(n)["made"] = True


# (statement, the model's change)
WRITES = [
    ("MATCH (a:A)-[:T*0..1]->(t) SET t.seen = coalesce(t.seen, 0) + 1", w_seen),
    ("MATCH (a:A) WHERE a.y >= 1 SET a.z = a.y * 10", w_scaled),
    ("MATCH (a)-[:U]->(b:B) MATCH (b)-[:T*0..1]->(t) SET t.reach = true", w_reach),
    ("MATCH (u:A) WHERE u.x = 1 SET u.one = true", w_one),
    ("MATCH (a:A)-[:T*0..1]->(t) REMOVE t.y", w_remove_y),
    ("MATCH (a:A)-[:T*0..1]->(t) SET t:Seen", w_label),
    ("MATCH (a)-[r:T]->(b) SET r.w = coalesce(r.w, 0) + 1", w_edge_weight),
    ("MATCH (a:A) FOREACH (i IN [1] | SET a.f = i)", w_foreach),
    ("MATCH (a:A)-[:T*0..0]->(t) MERGE (t)-[:T]->(t) ON CREATE SET t.made = true ON MATCH SET t.loop = true",
     w_merge_loop),
]

# Statements whose CALL { ... } form (a body that reads, run per outer row) asks the same as the
# statement unrolled; they join the pairs above once such bodies run.
CALL_BODY_PAIRS = [
    ("MATCH (a:A) CALL { WITH a MATCH (a)-[:T*0..1]->(t) SET t.called = true }",
     "MATCH (a:A) MATCH (a)-[:T*0..1]->(t) SET t.called = true"),
]


@pytest.mark.parametrize("round_", range(ROUNDS))
def test_one_question_one_answer(round_, monkeypatch):
    seed = SEED + round_
    rng = random.Random(seed)
    where = f"seed {seed} (replay with KORVEL_TEST_SEED={SEED}, round {round_})"
    print(where)  # shown with any failure, an error raised by a statement included
    # Either executor, set before the clients open.
    monkeypatch.setenv("KORVEL_FACTORIZE", rng.choice(["0", "1"]))
    model, steps = random_graph(rng)
    plain = load(steps, None, "plain")
    unique = load(steps, rng.random() < 0.5, "unique")
    check_reads(model, plain, unique, where)
    for statement, change in rng.sample(WRITES, len(WRITES)):
        for c in (plain, unique):
            c.cypher(statement)
        change(model)
        want = model.graph()
        assert graph_of(plain) == want, (where, statement)
        assert graph_of(unique) == want, (where, statement)
    check_reads(model, plain, unique, where + " after the writes")


def test_call_bodies_ask_what_the_unrolled_statement_asks():
    rng = random.Random(SEED)
    for _ in range(ROUNDS):
        model, steps = random_graph(rng)
        for body, unrolled in CALL_BODY_PAIRS:
            a, b = load(steps, None, "call"), load(steps, None, "unrolled")
            a.cypher(body)
            b.cypher(unrolled)
            assert graph_of(a) == graph_of(b), (SEED, body)
