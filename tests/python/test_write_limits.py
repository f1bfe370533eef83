"""Writes the node tables cannot hold are refused when they are staged, on every write path, so a
committed write never stops the flushes after it; one already in the WAL fails the flush with a
way out."""
import json
import os
import resource
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel

ID = "0190a8f0-0000-7000-8000-000000000001"
OTHER = "0190a8f0-0000-7000-8000-000000000002"

# Small ceilings keep the large cases cheap; the checks are those of the default ones.
ENV = {
    "KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES": "4096",
    "KORVEL_NODE_PROPERTY_MAX_VALUE_ELEMENTS": "100",
    "KORVEL_NODE_PROPERTY_MAX_PROPERTIES": "16",
}


def nested(depth, inner):
    v = inner
    for _ in range(depth):
        v = [v]
    return v


# limit -> (accepted properties, refused properties, text of the refusal). Every case sits on
# the limit: the accepted one is exactly at it, the refused one a step past it.
LIMITS = {
    "name": ({"n" * 1024: 1}, {"n" * 1025: 1},
             "node property name requires 1025 bytes; allowed range is 1..=1024"),
    "empty name": ({"e": 1}, {"": 1}, "node property name requires 0 bytes"),
    "map key": ({"m": {"k" * 1024: 1}}, {"m": {"k" * 1025: 1}},
                "node property Map key requires 1025 bytes, above 1024"),
    # The value itself is depth 0: the innermost list of 33 nested lists is at depth 32.
    "depth": ({"d": nested(32, [])}, {"d": nested(32, [1])}, "node property Value depth exceeds 32"),
    # The list counts as one element.
    "elements": ({"l": list(range(99))}, {"l": list(range(100))},
                 "node property Value elements exceed 100"),
    # A string is a tag, a u32 length and its bytes.
    "value bytes": ({"s": "x" * 4091}, {"s": "x" * 4092},
                    "encoded node property value exceeds 4096 bytes"),
    "properties": ({f"p{i:02}": i for i in range(16)}, {f"p{i:02}": i for i in range(17)},
                   "node property catalog exceeds KORVEL_NODE_PROPERTY_MAX_PROPERTIES=16"),
    # With an index on L.s (the value ceiling left at its default).
    "index key": ({"s": "x" * 65535}, {"s": "x" * 65536},
                  "secondary-index key exceeds paged wire limit (an indexed string is at most 65535 bytes)"),
}


# Each path stages the node of `props` (with a companion node in the same statement or load
# where the path has one, which must go with it) and commits.
def direct(c, tmp_path, props):
    c.upsert_node("L", ID, props)
    c.commit()


def with_labels(c, tmp_path, props):
    c.upsert_node_with_labels(["L", "M"], ID, props)
    c.commit()


def merge(c, tmp_path, props):
    c.merge_nodes("L", [dict(props, id=ID)])
    c.commit()


# The companions and seeds use "p00", a name of the "properties" case, so that every object
# stays within the object's own name count.
def cypher_create(c, tmp_path, props):
    c.cypher("UNWIND [$ok, $p] AS p CREATE (n:L) SET n = p", {"ok": {"p00": 10}, "p": props})


def cypher_set(c, tmp_path, props):
    c.cypher("CREATE (:L {p00: 1}), (:L {p00: 2})")
    c.cypher("MATCH (n:L) WITH n ORDER BY n.p00 SET n += CASE n.p00 WHEN 1 THEN {p00: 10} ELSE $p END",
             {"p": props})


def cypher_merge(c, tmp_path, props):
    c.cypher("MERGE (a:L {p00: 10}) MERGE (n:L {p00: 2}) ON CREATE SET n += $p", {"p": props})


def parquet_column(v):
    if isinstance(v, list):  # fixed-size float lists load as vectors
        return pa.array([[float(x) for x in v]] * 2, pa.list_(pa.float32(), len(v)))
    return pa.array([v] * 2)


def parquet(c, tmp_path, props):
    ids = [uuid.UUID(ID).bytes, uuid.UUID(OTHER).bytes]
    cols = {"node_id": pa.array(ids, pa.binary(16))}
    cols.update({k: parquet_column(v) for k, v in props.items()})
    path = tmp_path / "nodes.parquet"
    pq.write_table(pa.table(cols), path)
    c.load_parquet_nodes("L", str(path))
    c.commit()


def vault(c, tmp_path, props):
    d = tmp_path / "vault"
    d.mkdir(exist_ok=True)
    (d / "a.md").write_text("body", encoding="utf-8")
    # JSON is YAML's flow style.
    front = "".join(f"{json.dumps(k)}: {json.dumps(v)}\n" for k, v in props.items())
    (d / "b.md").write_text(f"---\n{front}---\n", encoding="utf-8")
    c.load_vault(str(d), label="L")


PATHS = {"upsert_node": direct, "upsert_node_with_labels": with_labels, "merge_nodes": merge,
         "cypher CREATE": cypher_create, "cypher SET": cypher_set, "cypher MERGE": cypher_merge,
         "load_parquet_nodes": parquet, "load_vault": vault}

# What a path cannot express: the direct methods and Parquet columns take no maps and no nested
# lists (Parquet lists are vectors); a note brings five properties of its own, and the YAML of its
# front matter takes no key longer than 1024 characters.
NOT_EXPRESSIBLE = {(path, limit) for path in ("upsert_node", "upsert_node_with_labels", "merge_nodes",
                                             "load_parquet_nodes") for limit in ("map key", "depth")}
NOT_EXPRESSIBLE |= {("load_vault", "properties"), ("load_vault", "name"), ("load_vault", "map key")}


@pytest.fixture
def limits_env(monkeypatch):
    for k, v in ENV.items():
        monkeypatch.setenv(k, v)


def names_in(c):
    return sorted(k for n in c.scan_label("L") for k in n["properties"])


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize("path", PATHS)
def test_every_value_limit_on_every_write_path(tmp_path, limits_env, monkeypatch, path, limit):
    if (path, limit) in NOT_EXPRESSIBLE:
        pytest.skip("the path cannot express this value")
    ok, bad, text = LIMITS[limit]
    write = PATHS[path]

    def client(name):
        c = korvel.Client(f"file://{tmp_path}/{name}?ns=t")
        if limit == "index key":
            c.cypher("CREATE INDEX i FOR (n:L) ON (n.s)")
        return c

    if limit == "index key":
        monkeypatch.delenv("KORVEL_NODE_PROPERTY_MAX_VALUE_BYTES")
    c = client("ok")
    write(c, tmp_path, ok)
    c.flush()
    assert set(ok) <= set(names_in(c))

    c = client("bad")
    with pytest.raises(RuntimeError) as e:
        write(c, tmp_path, bad)
    message = str(e.value)
    assert text in message
    # The refusal names the property and, where the path gave one, the node.
    assert "property '" in message
    if path in ("upsert_node", "upsert_node_with_labels", "merge_nodes"):
        assert f"node {ID} " in message
    # Nothing of the refused statement or load was staged (its companion node neither), and the
    # session goes on.
    c.commit()
    assert sorted(n["properties"].get("p00") for n in c.scan_label("L")) == \
        ([1, 2] if path == "cypher SET" else [])
    c.upsert_node("L", OTHER, {"after": 1})
    c.commit()
    c.flush()
    assert "after" in names_in(c)


def test_a_wal_record_past_a_limit_fails_the_flush_with_the_way_out(tmp_path, monkeypatch):
    uri = f"file://{tmp_path}/s?ns=t"
    c = korvel.Client(uri)
    # Written while the ceiling was higher, then lowered: the committed record breaks it now.
    monkeypatch.setenv("KORVEL_NODE_PROPERTY_MAX_NAME_BYTES", "2048")
    c.upsert_node("L", ID, {"n" * 1500: 1})
    c.commit()
    monkeypatch.delenv("KORVEL_NODE_PROPERTY_MAX_NAME_BYTES")
    c.upsert_node("L", OTHER, {"x": 1})
    c.commit()
    for client in (c, korvel.Client(uri)):  # also after a reopen
        with pytest.raises(RuntimeError) as e:
            client.flush()
        message = str(e.value)
        assert f"node {ID} property 'nnnn" in message
        assert "node property name requires 1500 bytes; allowed range is 1..=1024" in message
        assert "KORVEL_NODE_PROPERTY_MAX_NAME_BYTES" in message
        assert f"tombstone node {ID} or rewrite it within the limit" in message
    c = korvel.Client(uri)
    c.upsert_node("L", ID, {"n": 1})  # the rewrite replaces the record the flush could not write
    c.commit()
    c.flush()
    assert sorted(n["properties"] == {"n": 1} or n["properties"] == {"x": 1} for n in c.scan_label("L")) \
        == [True, True]


def test_a_tombstone_unwedges_the_flush(tmp_path, monkeypatch):
    uri = f"file://{tmp_path}/s?ns=t"
    c = korvel.Client(uri)
    monkeypatch.setenv("KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH", "40")
    c.cypher("CREATE (:L {d: $d, _id: $id})", {"d": nested(35, []), "id": ID})
    monkeypatch.delenv("KORVEL_NODE_PROPERTY_MAX_VALUE_DEPTH")
    with pytest.raises(RuntimeError, match=f"node {ID} property 'd': node property Value depth exceeds 32 .*"
                                           f"tombstone node {ID} or rewrite it"):
        c.flush()
    c.tombstone_node("L", ID)
    c.commit()
    c.flush()
    assert c.scan_label("L") == []


def test_a_node_with_the_most_properties_flushes(tmp_path, monkeypatch):
    # A small sort memory makes the writer spill the row's cells: a file per name ran out of
    # file handles.
    monkeypatch.setenv("KORVEL_NODE_PROPERTY_SORT_MEMORY_BYTES", "65536")
    c = korvel.Client(f"file://{tmp_path}/s?ns=t")
    props = {f"p{i:05}": i for i in range(65536)}
    c.upsert_node("L", ID, props)
    c.commit()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, len(os.listdir("/proc/self/fd")) + 256), hard))
    try:
        c.flush()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert c.lookup_node("L", ID)["properties"] == props
    props["p65536"] = 0
    with pytest.raises(RuntimeError, match="KORVEL_NODE_PROPERTY_MAX_PROPERTIES=65536"):
        c.upsert_node("L", OTHER, props)


# Edges: each path stages an edge ID -> OTHER of `props` (with a companion edge where the path
# has one) and commits.
def edge_direct(c, tmp_path, props):
    c.upsert_edge("E", ID, OTHER, props)
    c.commit()


def edge_merge(c, tmp_path, props):
    c.merge_edges("E", [dict(props, src=ID, dst=OTHER)])
    c.commit()


def edge_cypher_create(c, tmp_path, props):
    c.cypher("CREATE (a:N), (b:N) WITH a, b UNWIND [$ok, $p] AS p CREATE (a)-[r:E]->(b) SET r = p",
             {"ok": {"c": 1}, "p": props})


def edge_cypher_set(c, tmp_path, props):
    c.cypher("CREATE (a:N)-[:E {seed: 1}]->(b:N)")
    c.cypher("MATCH ()-[r:E]->() SET r = $p", {"p": props})


def edge_cypher_merge(c, tmp_path, props):
    c.cypher("MERGE (a:N {k: 1}) MERGE (b:N {k: 2}) MERGE (a)-[r:E]->(b) ON CREATE SET r += $p", {"p": props})


def edge_parquet(c, tmp_path, props):
    ids = [uuid.UUID(ID).bytes, uuid.UUID(OTHER).bytes]
    cols = {"src": pa.array(ids, pa.binary(16)), "dst": pa.array(ids[::-1], pa.binary(16))}
    cols.update({k: pa.array([v] * 2) for k, v in props.items()})
    path = tmp_path / "edges.parquet"
    pq.write_table(pa.table(cols), path)
    c.load_parquet_edges("E", str(path))
    c.commit()


EDGE_PATHS = {"upsert_edge": edge_direct, "merge_edges": edge_merge, "cypher CREATE": edge_cypher_create,
              "cypher SET": edge_cypher_set, "cypher MERGE": edge_cypher_merge,
              "load_parquet_edges": edge_parquet}


def edge_keys(c):
    return sorted(k for e in c.scan_edge_type("E") for k in e["properties"])


def longest_staged(c, limit_ok, start=0):
    """The longest string property an edge may carry, found by staging longer ones."""
    n = start
    while n < 1000:
        try:
            c.upsert_edge("E", ID, OTHER, {"s": "x" * (n + 1)})
        except RuntimeError as e:
            assert limit_ok in str(e)
            return n
        n += 1
    raise AssertionError("no string was refused")


@pytest.mark.parametrize("path", EDGE_PATHS)
def test_the_edge_point_entry_limit_on_every_edge_write_path(tmp_path, monkeypatch, path):
    monkeypatch.setenv("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", "300")
    text = "encoded edge point record exceeds KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=300 for E"
    probe = korvel.Client(f"file://{tmp_path}/probe?ns=t")
    n = longest_staged(probe, text)
    probe.commit()
    probe.flush()  # what staging took, the flush writes
    write = EDGE_PATHS[path]

    c = korvel.Client(f"file://{tmp_path}/ok?ns=t")
    write(c, tmp_path, {"s": "x" * n})
    c.flush()
    assert "s" in edge_keys(c)

    c = korvel.Client(f"file://{tmp_path}/bad?ns=t")
    with pytest.raises(RuntimeError) as e:
        write(c, tmp_path, {"s": "x" * (n + 1)})
    assert text in str(e.value)
    assert "property 's'" in str(e.value)
    c.commit()
    assert not {"s", "c"} & set(edge_keys(c))
    c.upsert_edge("E", OTHER, ID, {"after": 1})
    c.commit()
    c.flush()
    assert "after" in edge_keys(c)


def test_an_edge_value_past_one_property_page_is_refused(tmp_path, monkeypatch):
    # The JSON around a string is found on small values with the entry limit, then used at the
    # page's 64 MiB ceiling (a page of one row: 9 bytes and the value).
    monkeypatch.setenv("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", "300")
    probe = korvel.Client(f"file://{tmp_path}/probe?ns=t")
    overhead = 300 - 21 - 114 - longest_staged(probe, "KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=300")
    monkeypatch.delenv("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES")
    longest = 67108864 - 9 - overhead
    c = korvel.Client(f"file://{tmp_path}/s?ns=t")
    with pytest.raises(RuntimeError) as e:
        c.upsert_edge("E", ID, OTHER, {"s": "x" * (longest + 1)})
    assert f"edge E {ID} -> {OTHER} property 's': edge property 's' page requires 67108865 decoded bytes, " \
           "above 67108864" in str(e.value)
    c.upsert_edge("E", ID, OTHER, {"s": "x" * longest})
    c.commit()
    c.flush()
    assert len(c.out_edges("E", ID)[0]["properties"]["s"]) == longest


def test_an_index_over_a_long_committed_string_fails_the_flush_with_the_way_out(tmp_path):
    # The string was no index key when it was written; the index made it one.
    c = korvel.Client(f"file://{tmp_path}/s?ns=t")
    c.upsert_node("L", ID, {"s": "x" * 65536})
    c.commit()
    c.cypher("CREATE INDEX i FOR (n:L) ON (n.s)")
    with pytest.raises(RuntimeError) as e:
        c.flush()
    assert f"node {ID} property 's': secondary-index key exceeds paged wire limit; no flush can write this " \
           f"committed node: tombstone node {ID} or rewrite it within the limit" in str(e.value)
    c.upsert_node("L", ID, {"s": "x" * 65535})
    c.commit()
    c.flush()
    assert len(c.lookup_node("L", ID)["properties"]["s"]) == 65535


def test_a_wal_edge_past_a_limit_fails_the_flush_with_the_way_out(tmp_path, monkeypatch):
    c = korvel.Client(f"file://{tmp_path}/s?ns=t")
    c.upsert_edge("E", ID, OTHER, {"s": "x" * 400})
    c.commit()
    monkeypatch.setenv("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", "300")  # lowered after the commit
    with pytest.raises(RuntimeError) as e:
        c.flush()
    edge = f"edge E {ID} -> {OTHER}"
    assert f"{edge} property 's': encoded edge point record exceeds KORVEL_EDGE_POINT_MAX_ENTRY_BYTES=300 for E; " \
           f"no flush can write this committed edge: tombstone {edge} or rewrite it within the limit" in str(e.value)
    c.tombstone_edge("E", ID, OTHER)
    c.commit()
    c.flush()
    assert c.out_edges("E", ID) == []
