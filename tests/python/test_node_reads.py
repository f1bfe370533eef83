"""Client.lookup_node, scan_label and scan_label_arrow: last write wins across the memtable and
flushed tables, committed state only, accelerators optional, stores kept apart."""
import gc
import pathlib

import pyarrow as pa
import pytest

import korvel

A = "0190a8f0-0000-7000-8000-00000000000a"
B = "0190a8f0-0000-7000-8000-00000000000b"
C = "0190a8f0-0000-7000-8000-00000000000c"
D = "0190a8f0-0000-7000-8000-00000000000d"


def ids(nodes):
    return [n["id"] for n in nodes]


@pytest.fixture(params=["memory", "file"])
def client(request, tmp_path):
    if request.param == "memory":
        return korvel.Client(f"memory://reads-{id(request)}")
    return korvel.Client(f"file://{tmp_path}?ns=acme")


def test_last_write_wins_across_memtable_and_tables(client):
    client.upsert_node("Person", A, {"name": "Ada", "age": 36})
    client.upsert_node("Person", B, {"name": "Bob"})
    client.upsert_node("Person", C, {"name": "Cy"})
    client.commit()
    client.flush()
    # Newer writes in a second table and in the memtable override the first table's rows.
    client.upsert_node("Person", A, {"name": "Ada", "age": 37})
    client.tombstone_node("Person", B)
    client.flush()
    client.upsert_node_with_labels(["Person", "Admin"], C, {"name": "Cy", "rank": 1})
    client.commit()

    ada = client.lookup_node("Person", A)
    assert ada["properties"] == {"name": "Ada", "age": 37}
    assert ada["labels"] == ["Person"] and ada["label"] == "Person"
    assert client.lookup_node("Person", B) is None
    assert client.lookup_node("Admin", C)["properties"] == {"name": "Cy", "rank": 1}
    assert client.lookup_node("Admin", A) is None
    assert client.lookup_node("", A)["id"] == A
    assert ids(client.scan_label("Person")) == [A, C]
    assert ids(client.scan_label("Admin")) == [C]
    assert client.scan_label("Nobody") == []


def test_staged_writes_are_invisible_until_commit(client):
    client.upsert_node("Person", A, {"name": "Ada"})
    assert client.lookup_node("Person", A) is None
    assert client.scan_label("Person") == []
    assert client.scan_label_arrow("Person").num_rows == 0
    client.commit()
    assert client.lookup_node("Person", A)["properties"] == {"name": "Ada"}
    assert ids(client.scan_label("Person")) == [A]


def test_scan_order_over_two_tables_and_the_memtable(client):
    for i, node in enumerate([D, B]):
        client.upsert_node("Item", node, {"i": i})
    client.flush()
    client.upsert_node("Item", C, {"i": 2})
    client.flush()
    client.upsert_node("Item", A, {"i": 3})
    client.commit()
    assert ids(client.scan_label("Item")) == [A, B, C, D]
    table = client.scan_label_arrow("Item")
    assert table.column("id").to_pylist() == [A, B, C, D]
    assert table.column("i").to_pylist() == [3, 1, 2, 0]


def test_scan_label_arrow_columns(client):
    client.upsert_node_with_labels(["Person", "Actor"], A, {"b": 1, "name": "Ada"})
    client.upsert_node("Person", B, {"a": 2.5, "c": "x"})
    client.upsert_node("Person", C, {})
    client.upsert_node("Person", C, {"b": 7})  # upserted twice: the later write
    client.commit()
    client.flush()
    table = client.scan_label_arrow(label="Person")
    assert isinstance(table, pa.Table)
    assert table.column_names == ["id", "label", "labels", "lsn", "schema_version", "a", "b", "c", "name"]
    assert table.column("label").to_pylist() == ["Actor", "Person", "Person"]
    assert table.column("labels").to_pylist() == [["Actor", "Person"], ["Person"], ["Person"]]
    assert table.column("b").to_pylist() == [1, None, 7]
    assert table.column("a").to_pylist() == [None, 2.5, None]
    lsns = table.column("lsn").to_pylist()
    assert lsns[2] > lsns[0] and lsns[2] > lsns[1]
    empty = client.scan_label_arrow("Nobody")
    assert empty.column_names == ["id", "label", "labels", "lsn", "schema_version"]
    assert empty.num_rows == 0


@pytest.mark.parametrize("flushed", [False, True])
def test_scan_label_arrow_keeps_properties_named_like_fixed_columns(client, flushed):
    # The fixed columns come first and keep their meaning; such a property, and one already
    # starting with "prop_", takes the prefix "prop_", so no two columns share a name.
    props = {"id": "mine", "label": 1, "labels": "x", "lsn": 2.5, "schema_version": True, "prop_id": "p", "z": 0}
    client.upsert_node("Item", A, props)
    client.upsert_node("Item", B, {"z": 1})
    client.commit()
    if flushed:
        client.flush()
    table = client.scan_label_arrow("Item")
    assert table.column_names == ["id", "label", "labels", "lsn", "schema_version", "prop_id", "prop_label",
                                  "prop_labels", "prop_lsn", "prop_prop_id", "prop_schema_version", "z"]
    rows = table.to_pylist()
    assert [r["id"] for r in rows] == [A, B]
    assert [r["label"] for r in rows] == ["Item", "Item"]
    assert all(isinstance(r["lsn"], int) for r in rows)
    assert [r["prop_id"] for r in rows] == ["mine", None]
    assert [r["prop_labels"] for r in rows] == ["x", None]
    assert [r["prop_prop_id"] for r in rows] == ["p", None]
    assert [r["prop_schema_version"] for r in rows] == [True, None]


@pytest.mark.parametrize("enabled", [True, False])
def test_scan_label_leaves_the_garbage_collector_as_found(client, enabled):
    # The list is built with the cyclic collector paused; it must come back as it was.
    client.upsert_node("Person", A, {"name": "Ada", "age": 36})
    client.upsert_node("Person", B, {})
    client.commit()
    (gc.enable if enabled else gc.disable)()
    try:
        nodes = client.scan_label("Person")
        assert ids(nodes) == [A, B]
        assert [n["properties"] for n in nodes] == [{"name": "Ada", "age": 36}, {}]
        assert gc.isenabled() == enabled
    finally:
        gc.enable()


def test_accelerators_deleted_give_the_same_answers(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    c = korvel.Client(uri)
    for i, node in enumerate([A, B, C]):
        c.upsert_node_with_labels(["Person"] + (["Admin"] if i else []), node, {"i": i})
    c.flush()
    c.upsert_node("Person", D, {"i": 3})
    c.flush()
    before = (c.scan_label("Person"), c.scan_label("Admin"), [c.lookup_node("Admin", n) for n in (A, B, C, D)])
    del c
    level0 = tmp_path / "acme" / "sst" / "level0"
    removed = [p for p in level0.iterdir() if p.name.endswith((".nloc2", ".labelidx.pidx"))]
    assert len(removed) == 4
    for p in removed:
        p.unlink()
    again = korvel.Client(uri)
    after = (again.scan_label("Person"), again.scan_label("Admin"),
             [again.lookup_node("Admin", n) for n in (A, B, C, D)])
    assert after == before


def test_two_stores_with_one_namespace_text_keep_their_nodes_apart(tmp_path):
    first = korvel.Client("memory://acme")
    first.upsert_node("Person", A, {"who": "first"})
    first.commit()
    assert first.lookup_node("Person", A)["properties"] == {"who": "first"}
    second = korvel.Client("memory://acme")
    assert second.lookup_node("Person", A) is None
    assert second.scan_label("Person") == []

    one = korvel.Client(f"file://{tmp_path / 'one'}?ns=acme")
    two = korvel.Client(f"file://{tmp_path / 'two'}?ns=acme")
    one.upsert_node("Person", A, {"root": 1})
    one.commit()
    one.flush()
    assert one.lookup_node("Person", A)["properties"] == {"root": 1}
    assert two.lookup_node("Person", A) is None


def test_argument_errors_come_before_any_store_access(client):
    with pytest.raises(ValueError, match=r"^invalid UUID 'nope': "):
        client.lookup_node("Person", "nope")
    with pytest.raises(TypeError, match="id"):
        client.lookup_node("Person", 5)
    with pytest.raises(TypeError, match="label"):
        client.scan_label(3)
    with pytest.raises(TypeError, match="label"):
        client.scan_label_arrow()
    client.upsert_node("Person", A, {})
    client.commit()
    assert client.lookup_node(label="Person", id=A) == client.lookup_node("Person", A)
    assert client.scan_label(label="Person") == client.scan_label("Person")


def test_a_storage_fault_is_reported_and_the_next_call_works(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    c = korvel.Client(uri)
    c.upsert_node("Person", A, {"n": 1})
    c.flush()
    # The table and its node locator, whose exact records would answer the point read alone.
    level0 = tmp_path / "acme" / "sst" / "level0"
    moved = [p for p in level0.iterdir() if p.name.endswith((".parquet", ".nloc2"))]
    assert len(moved) == 2
    for p in moved:
        p.rename(p.with_name(p.name + ".moved"))
    fresh = korvel.Client(uri)  # nothing cached yet
    with pytest.raises(RuntimeError, match=r"^korvel storage error: "):
        fresh.lookup_node("Person", A)
    for p in moved:
        p.with_name(p.name + ".moved").rename(p)
    assert fresh.lookup_node("Person", A)["properties"] == {"n": 1}
    assert ids(fresh.scan_label("Person")) == [A]


@pytest.mark.parametrize("disjoint", [False, True])
def test_scan_label_arrow_equals_scan_label_on_random_histories(tmp_path, disjoint):
    # The Arrow table is built from the tables' columns; scan_label decodes whole records. On
    # random histories (overlapping tables, tombstones, memtable versions over flushed ones,
    # one name holding several kinds) both must name the same nodes with the same values.
    # Disjoint: one flush per window of ids that no other window meets, so tables and memtable
    # stand alone and row groups are built as they are decoded.
    import random

    rng = random.Random(5)
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    nodes = [f"0190a8f0-0000-7000-8000-{n:012x}" for n in range(1, 120)]
    labels = ["P", "Q", "R"]
    # "m" mixes integers and floats (a float column), "z" vectors and nulls (the general path).
    kinds = [lambda: rng.randrange(-5, 1000), lambda: rng.random() * 100, lambda: None]
    for step in range(300):
        op = rng.randrange(12)
        if disjoint:
            node = nodes[(step // 60) * 24 + rng.randrange(20)]
        else:
            node = nodes[(step // 60) * 20 + rng.randrange(40) if step < 240 else rng.randrange(len(nodes))]
        if op < 7:
            props = {"n": rng.randrange(1000), "s": "x" * rng.randrange(30), "q\"uote": "é\\n"}
            if rng.random() < 0.6:
                props["m"] = kinds[rng.randrange(1 if step < 150 else len(kinds))]()
            if step >= 100 and rng.random() < 0.3:
                props["z"] = [1.5, 2.5] if rng.random() < 0.5 else None
            if rng.random() < 0.2:
                props["b"] = rng.random() < 0.5
            if rng.random() < 0.3:
                props.pop("s")
            chosen = [l for l in labels if rng.random() < 0.5] or [labels[0]]
            c.upsert_node_with_labels(chosen, node, props)
        elif op < 9:
            c.tombstone_node(labels[0], node)
        elif op < 11 or disjoint:
            c.commit()
        else:
            c.commit()
            c.flush()
        if disjoint and step % 60 == 59:
            c.commit()
            c.flush()
        if step % 50 == 49 or step == 299:
            c.commit()
            for label in labels + ["None"]:
                rows = c.scan_label(label)
                table = c.scan_label_arrow(label)
                names = sorted({k for r in rows for k in r["properties"]}, key=lambda k: k.encode())
                assert table.num_rows == len(rows), (step, label)
                if not rows:
                    continue
                assert table.column_names == ["id", "label", "labels", "lsn", "schema_version"] + names
                assert table.column("id").to_pylist() == [r["id"] for r in rows]
                assert table.column("labels").to_pylist() == [r["labels"] for r in rows]
                assert table.column("label").to_pylist() == [r["label"] for r in rows]
                assert table.column("lsn").to_pylist() == [r["lsn"] for r in rows]
                assert table.column("schema_version").to_pylist() == [r["schema_version"] for r in rows]
                for name in names:
                    values = [r["properties"].get(name) for r in rows]
                    assert table.column(name).to_pylist() == values, (step, label, name)
                    present = {type(v) for v in values if v is not None}
                    expected = {int: pa.int64(), float: pa.float64(), str: pa.string(), bool: pa.bool_()}
                    if len(present) == 1 and next(iter(present)) in expected:
                        assert table.column(name).type == expected[next(iter(present))], (name, present)


def test_scan_label_arrow_reads_number_texts_as_scan_label_does(client):
    # Integers at the edges of the short form and of 64 bits, and floats whose texts take
    # fractions, exponents, signs and subnormals, read back from a flushed table.
    ints = [0, 7, -1, -7, 10**17, 10**18 - 1, 10**18, -(10**18) + 1, -(10**18), 2**63 - 1, -(2**63)]
    floats = [0.0, -0.0, 0.5, -1.25, 1.0, -2.0, 0.1 + 0.2, 1e-7, 1e22, 1e300, -1e-300, 5e-324, 2.5e-310,
              123456789.123, 1.7976931348623157e308]
    for k in range(max(len(ints), len(floats))):
        props = {"s": f"plain-{k}"}
        if k < len(ints):
            props["i"] = ints[k]
        if k < len(floats):
            props["f"] = floats[k]
        client.upsert_node("Num", f"0190a8f0-0000-7000-8000-{k:012x}", props)
    client.commit()
    client.flush()
    rows = client.scan_label("Num")
    table = client.scan_label_arrow("Num")
    assert table.column("i").type == pa.int64() and table.column("f").type == pa.float64()
    for name in ("i", "f"):
        got = table.column(name).to_pylist()
        want = [r["properties"].get(name) for r in rows]
        assert [repr(v) for v in got] == [repr(v) for v in want], name
    assert [repr(v) for v in table.column("f").to_pylist() if v is not None] == [repr(v) for v in floats]


def test_scan_label_arrow_refuses_a_property_of_two_kinds(client):
    client.upsert_node("Person", A, {"m": 1})
    client.commit()
    client.flush()
    client.upsert_node("Person", B, {"m": "one"})
    client.commit()
    with pytest.raises(Exception, match="column 'm' mixes integer and string values"):
        client.scan_label_arrow("Person")
    client.flush()
    with pytest.raises(Exception, match="column 'm' mixes integer and string values"):
        client.scan_label_arrow("Person")
