"""The same rows written through every write path read back the same after a reopen, and the WAL
bytes of a batch of row dicts and of a Parquet batch stay what they have always been."""
import datetime
import hashlib
import uuid

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import korvel


def uid(n):
    return str(uuid.UUID(int=(0x0190A8F0_0000_7000_8000 << 48) | n))


# The last row writes node 1 again: a later write of the same key in one batch wins.
NODES = [
    {"id": uid(1), "name": "first", "age": -3, "score": 0.25, "active": True},
    {"id": uid(2), "name": "ü \"q\" \\", "age": 2**40, "score": -1e300, "active": False},
    {"id": uid(3), "name": "", "age": 0, "score": 1.5, "active": True},
    {"id": uid(1), "name": "again", "age": 7, "score": 2.0, "active": False},
]
EDGES = [
    {"src": uid(1), "dst": uid(2), "w": 1, "t": "x"},
    {"src": uid(2), "dst": uid(3), "w": -5, "t": ""},
    {"src": uid(1), "dst": uid(2), "w": 9, "t": "again"},
]


def props(row, *ids):
    return {k: v for k, v in row.items() if k not in ids}


def by_merge(c, tmp_path):
    c.merge_nodes("P", NODES)
    c.merge_edges("E", EDGES)


def by_upserts(c, tmp_path):
    for r in NODES:
        c.upsert_node("P", r["id"], props(r, "id"))
    for r in EDGES:
        c.upsert_edge("E", r["src"], r["dst"], props(r, "src", "dst"))


def id_column(ids):
    return pa.array([uuid.UUID(i).bytes for i in ids], pa.binary(16))


def by_parquet(c, tmp_path):
    nodes = pa.table({"node_id": id_column(r["id"] for r in NODES),
                      **{k: [r[k] for r in NODES] for k in ("name", "age", "score", "active")}})
    edges = pa.table({"src": id_column(r["src"] for r in EDGES), "dst": id_column(r["dst"] for r in EDGES),
                      "w": [r["w"] for r in EDGES], "t": [r["t"] for r in EDGES]})
    pq.write_table(nodes, tmp_path / "n.parquet")
    pq.write_table(edges, tmp_path / "e.parquet")
    c.load_parquet_nodes("P", str(tmp_path / "n.parquet"))
    c.load_parquet_edges("E", str(tmp_path / "e.parquet"))


def by_cypher(c, tmp_path):
    c.cypher("UNWIND $rows AS r MERGE (n:P {_id: r.id}) "
             "SET n.name = r.name, n.age = r.age, n.score = r.score, n.active = r.active", {"rows": NODES})
    c.cypher("UNWIND $rows AS r MATCH (a:P {_id: r.src}), (b:P {_id: r.dst}) "
             "MERGE (a)-[e:E]->(b) SET e.w = r.w, e.t = r.t", {"rows": EDGES})


def read_back(uri):
    c = korvel.Client(uri)
    nodes = [(n["id"], n["labels"], n["properties"]) for n in c.scan_label("P")]
    edges = [(e["src"], e["dst"], e["properties"]) for e in c.scan_edge_type("E")]
    return sorted(nodes), sorted(edges)


WANT_NODES = sorted((i, ["P"], props(r, "id")) for i, r in {r["id"]: r for r in NODES}.items())
WANT_EDGES = sorted((s, d, props(r, "src", "dst"))
                    for (s, d), r in {(r["src"], r["dst"]): r for r in EDGES}.items())


@pytest.mark.parametrize("write", [by_merge, by_upserts, by_parquet, by_cypher])
@pytest.mark.parametrize("flushed", [False, True], ids=["from the wal", "from tables"])
def test_every_write_path_reads_back_the_same_rows(tmp_path, write, flushed):
    uri = f"file://{tmp_path}/store?ns=acme"
    c = korvel.Client(uri)
    write(c, tmp_path)
    c.commit()
    if flushed:
        c.flush()
    del c
    assert read_back(uri) == (WANT_NODES, WANT_EDGES)


# What a batch of every property kind a path takes encodes to in the WAL; taken from the encoder
# before writes kept their typed values through staging. (segment length, sha256)
SEGMENT_OF_DICTS = (2079, "1625441f96cb580f6c4ad3ab177ce2bf5b512bd54a2569dce008368ba87966c2")
SEGMENT_OF_PARQUET = (2301, "5a5440360c48f5161c220455d077ed92a4afc57a98e5fd9f07fe5647c2ed9a27")
KINDS = 6


def kind_rows():
    return [{"id": uid(i), "name": f"n{i}" if i != 3 else "ü\"\\x", "age": i * 7 - 3, "score": i / 3,
             "active": i % 2 == 0, "blob": bytes([i, 0, 255]), "vec": [i, 0.5, -1.25]} for i in range(KINDS)]


def kind_edges():
    return [{"src": uid(i), "dst": uid(i + 1), "w": i, "t": "x"} for i in range(KINDS - 1)]


def only_segment(root):
    segments = sorted((root / "acme" / "wal").iterdir())
    assert len(segments) == 1
    body = segments[0].read_bytes()
    return len(body), hashlib.sha256(body).hexdigest()


def test_wal_segment_of_row_dicts_is_unchanged(tmp_path):
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    c.merge_nodes("P", kind_rows())
    c.merge_edges("E", kind_edges())
    c.commit()
    assert only_segment(tmp_path) == SEGMENT_OF_DICTS


def test_wal_segment_of_parquet_batches_is_unchanged(tmp_path):
    rows = kind_rows()
    nodes = pa.table({
        "node_id": id_column(r["id"] for r in rows),
        "name": [r["name"] for r in rows], "age": pa.array([r["age"] for r in rows], pa.int64()),
        "score": [r["score"] for r in rows], "active": [r["active"] for r in rows],
        "born": pa.array([datetime.date(2000, 1, 1 + i) for i in range(KINDS)], pa.date32()),
        "seen": pa.array([datetime.datetime(2020, 5, 1, 12, 0, i, 123456) for i in range(KINDS)], pa.timestamp("us")),
        "vec": pa.array([r["vec"] for r in rows], pa.list_(pa.float32(), 3)),
        "blob": pa.array([r["blob"] for r in rows], pa.binary())})
    edges = kind_edges()
    pq.write_table(nodes, tmp_path / "n.parquet")
    pq.write_table(pa.table({"src": id_column(r["src"] for r in edges), "dst": id_column(r["dst"] for r in edges),
                             "w": pa.array([r["w"] for r in edges], pa.int64()), "t": [r["t"] for r in edges]}),
                   tmp_path / "e.parquet")
    store = tmp_path / "store"
    c = korvel.Client(f"file://{store}?ns=acme")
    c.load_parquet_nodes("P", str(tmp_path / "n.parquet"))
    c.load_parquet_edges("E", str(tmp_path / "e.parquet"))
    c.commit()
    assert only_segment(store) == SEGMENT_OF_PARQUET
