"""Client.flush: level-0 tables on a file store, what a flush leaves behind and its failures."""
import json

import pyarrow.parquet as pq
import pytest

import korvel

ID = "0190a8f0-0000-7000-8000-000000000001"
ID2 = "0190a8f0-0000-7000-8000-000000000002"


def versions(ns):
    """The manifest versions present (bodies and pointers)."""
    bodies = sorted(p.name for p in (ns / "manifest").glob("v*.json"))
    pointers = sorted(p.name for p in (ns / "manifest" / "pointer").glob("p*.json"))
    return bodies, pointers


def newest_manifest(ns):
    pointers = sorted((ns / "manifest" / "pointer").iterdir())
    pointer = json.loads(pointers[-1].read_text())
    return pointer, json.loads((ns.parent / pointer["manifest_path"]).read_text())


@pytest.fixture(autouse=True)
def _no_flush_settings(monkeypatch):
    for name in ("KORVEL_SIDECAR_SORT_MEMORY_BYTES", "KORVEL_LEGACY_PROPERTY_INDEX_MAX_BYTES",
                 "KORVEL_FLUSH_BUILD_GATE_TIMEOUT_SECS"):
        monkeypatch.delenv(name, raising=False)


def test_flush_writes_level0_objects_and_one_version_without_wal(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    ns = tmp_path / "acme"
    c = korvel.Client(uri)
    c.upsert_node("Person", ID, {"name": "Ada", "age": 36})
    c.upsert_node_with_labels(["Person", "Admin"], ID2, {"name": "Bob", "tags": [1, 2]})
    c.commit()
    c.tombstone_node("Person", ID)  # staged: the flush commits it first
    before, _ = newest_manifest(ns)

    assert c.flush() is None
    assert c.commit() is None  # nothing left staged

    pointer, manifest = newest_manifest(ns)
    assert pointer["version"] == before["version"] + 2  # the staged commit, then the flush
    assert manifest["wal_segments"] == []
    assert [s["kind"] for s in manifest["ssts"]] == ["Nodes"]
    sst = manifest["ssts"][0]
    assert sst["level"] == 0 and sst["scope"] == "" and sst["row_count"] == 2

    level0 = sorted(p.name for p in (ns / "sst" / "level0").iterdir())
    table = sst["path"].split("/")[-1]
    assert sst["path"] == f"sst/level0/{table}" and table.endswith("-nodes.parquet")
    uuid = table[: -len("-nodes.parquet")]
    assert all(name.startswith(uuid) for name in level0)
    assert {f"{uuid}-nodes.labelidx.pidx", f"{uuid}-nodes.nloc2", f"{uuid}-nodes.npp"} <= set(level0)

    rows = pq.read_table(ns / sst["path"])
    assert rows.column_names == ["node_id", "tombstone", "lsn", "__labels", "__overflow_json",
                                 "__schema_version"]
    assert rows.column("tombstone").to_pylist() == [True, False]
    assert rows.column("__overflow_json").to_pylist()[0] is None
    assert json.loads(rows.column("__overflow_json").to_pylist()[1]) == {"name": "Bob", "tags": [1, 2]}
    del c

    # A reopened client starts from the flushed version and replays nothing.
    c2 = korvel.Client(uri)
    c2.upsert_node("Person", ID, {"name": "Eve"})
    c2.commit()
    _, after = newest_manifest(ns)
    assert after["ssts"] == manifest["ssts"]
    assert len(after["wal_segments"]) == 1


def test_nothing_to_flush_writes_nothing(tmp_path):
    ns = tmp_path / "acme"
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    before = versions(ns)
    assert c.flush() is None
    assert versions(ns) == before
    assert not (ns / "sst").exists()


def test_edges_only_make_edge_tables_and_no_node_table(tmp_path):
    ns = tmp_path / "acme"
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    c.upsert_edge("b", ID, ID2, {"since": 2020})
    c.upsert_edge("a", ID2, ID, {})
    c.flush()
    _, manifest = newest_manifest(ns)
    assert manifest["wal_segments"] == []
    assert [(s["kind"], s["scope"]) for s in manifest["ssts"]] == [
        ("EdgesFwd", "a"), ("EdgesInv", "a"), ("EdgesFwd", "b"), ("EdgesInv", "b")]
    level0 = {p.name for p in (ns / "sst" / "level0").iterdir()}
    for sst in manifest["ssts"]:
        assert sst["path"].split("/")[-1] in level0
    assert not any(name.endswith("-nodes.parquet") for name in level0)


def test_a_failed_build_keeps_the_data_and_a_later_flush_succeeds(tmp_path, monkeypatch):
    ns = tmp_path / "acme"
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    c.upsert_node("Person", ID, {"name": "Ada"})
    c.commit()
    before = versions(ns)
    monkeypatch.setenv("KORVEL_SIDECAR_SORT_MEMORY_BYTES", "65535")
    with pytest.raises(RuntimeError) as failure:
        c.flush()
    assert str(failure.value) == (
        "korvel storage error: precondition failed: external pair sort memory must be at least 65536 bytes")
    assert versions(ns) == before
    monkeypatch.delenv("KORVEL_SIDECAR_SORT_MEMORY_BYTES")
    c.flush()
    _, manifest = newest_manifest(ns)
    assert [s["kind"] for s in manifest["ssts"]] == ["Nodes"]
    assert manifest["wal_segments"] == []
