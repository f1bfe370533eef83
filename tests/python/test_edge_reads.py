"""Client.out_edges, Client.in_edges and Client.scan_edge_type over memtable and edge tables."""
import gc
import os
import subprocess
import sys
import textwrap

import pytest

import korvel


def nid(n):
    return f"0190a8f0-0000-7000-8000-{n:012x}"


A, B, C, D = nid(1), nid(2), nid(3), nid(4)


@pytest.fixture(params=["memory", "file"])
def client(request, tmp_path):
    uri = "memory://acme" if request.param == "memory" else f"file://{tmp_path}?ns=acme"
    return korvel.Client(uri)


def ends(edges):
    return [(e["src"], e["dst"]) for e in edges]


def test_order_and_visibility(client):
    client.upsert_edge("R", A, D, {"w": 1})
    client.upsert_edge("R", A, B, {"w": 2})
    client.upsert_edge("R", C, B, {})
    assert client.out_edges("R", A) == []  # staged only
    client.commit()
    client.flush()
    client.upsert_edge("R", A, C, {"w": 3})
    client.upsert_edge("R", A, A, {})
    client.commit()
    out = client.out_edges("R", A)
    assert ends(out) == [(A, A), (A, B), (A, C), (A, D)]
    assert list(out[1]) == ["edge_type", "src", "dst", "lsn", "properties"]
    assert out[1]["properties"] == {"w": 2} and out[1]["edge_type"] == "R"
    assert ends(client.in_edges("R", B)) == [(A, B), (C, B)]
    # By keyword too.
    assert client.in_edges(edge_type="R", dst=B) == client.in_edges("R", B)
    assert client.out_edges("r", A) == [] and client.out_edges("R", D) == []


def test_tombstone_after_flush_and_memtable_update_beats_table(client):
    client.upsert_edge("R", A, B, {"w": 1})
    client.upsert_edge("R", A, C, {"w": 1})
    client.flush()
    client.tombstone_edge("R", A, B)
    client.upsert_edge("R", A, C, {"w": 2})
    lsn = client.commit()
    out = client.out_edges("R", A)
    assert ends(out) == [(A, C)]
    assert out[0]["properties"] == {"w": 2} and out[0]["lsn"] == lsn
    assert client.in_edges("R", B) == []
    client.flush()  # the same answers once everything is in tables
    assert client.out_edges("R", A) == out
    assert client.scan_edge_type("R") == out


def test_self_loop_and_prefix_type_names(client):
    client.upsert_edge("R", A, A, {"k": "loop"})
    client.upsert_edge("RX", A, B, {})
    client.upsert_edge("RX", A, A, {})
    client.commit()
    client.flush()
    client.upsert_edge("R", B, A, {})
    client.commit()
    assert ends(client.out_edges("R", A)) == [(A, A)]
    assert ends(client.in_edges("R", A)) == [(A, A), (B, A)]
    assert ends(client.out_edges("RX", A)) == [(A, A), (A, B)]
    assert ends(client.scan_edge_type("R")) == [(A, A), (B, A)]
    assert ends(client.scan_edge_type("RX")) == [(A, A), (A, B)]


def test_scan_over_several_flushed_tables(client):
    client.upsert_edge("R", B, A, {"v": [1, 2]})
    client.upsert_edge("R", A, C, {"v": 1})
    client.flush()
    client.upsert_edge("R", A, C, {"v": 2})  # newer version in a second table
    client.upsert_edge("R", A, B, {})
    client.flush()
    client.tombstone_edge("R", B, A)
    client.flush()
    client.upsert_edge("R", D, A, {"x": 1.5})
    client.upsert_edge("R", A, D, {})
    client.upsert_edge("R", A, D, {"twice": True})  # staged twice: one edge, the later write
    client.commit()
    client.upsert_edge("R", C, C, {})  # not committed
    scan = client.scan_edge_type("R")
    assert ends(scan) == [(A, B), (A, C), (A, D), (D, A)]
    assert [e["properties"] for e in scan] == [{}, {"v": 2}, {"twice": True}, {"x": 1.5}]
    assert client.scan_edge_type("NONE") == []


@pytest.mark.parametrize("enabled", [True, False])
def test_edge_lists_leave_the_garbage_collector_as_found(client, enabled):
    # The lists are built with the cyclic collector paused; it must come back as it was.
    client.upsert_edge("R", A, B, {"v": [1]})
    client.commit()
    (gc.enable if enabled else gc.disable)()
    try:
        for read in (lambda: client.out_edges("R", A), lambda: client.in_edges("R", B),
                     lambda: client.scan_edge_type("R")):
            assert ends(read()) == [(A, B)]
            assert gc.isenabled() == enabled
    finally:
        gc.enable()


@pytest.mark.parametrize("edge_type", ["caf\u00e9", "a#b", "a%b", "a b", "a/b"])
def test_edge_types_whose_names_need_escaping_read_after_flush_and_reopen(tmp_path, edge_type):
    for uri in ("memory://acme", f"file://{tmp_path}?ns=acme"):
        c = korvel.Client(uri)
        c.upsert_edge(edge_type, A, B, {"w": 1})
        c.commit()
        c.flush()
        for reopen in (False, True) if uri.startswith("file") else (False,):
            if reopen:
                del c
                gc.collect()
                c = korvel.Client(uri)
            assert [(e["src"], e["dst"], e["properties"]) for e in c.scan_edge_type(edge_type)] == [(A, B, {"w": 1})]
            assert ends(c.out_edges(edge_type, A)) == [(A, B)]
            assert ends(c.in_edges(edge_type, B)) == [(A, B)]


def test_bad_arguments_fail_before_any_read(tmp_path):
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    c.upsert_edge("R", A, B, {})
    c.flush()
    for f in tmp_path.glob("acme/sst/**/*"):
        if f.is_file():
            f.unlink()  # any read of a table would now fail
    with pytest.raises(ValueError, match="invalid UUID 'nope'"):
        c.out_edges("R", "nope")
    with pytest.raises(ValueError, match="invalid UUID"):
        c.in_edges("R", "")
    with pytest.raises(TypeError, match="src"):
        c.out_edges("R", 5)
    with pytest.raises(TypeError, match="edge_type"):
        c.scan_edge_type(None)
    with pytest.raises(TypeError):
        c.in_edges("R")
    # The storage failure itself, and the client still answers afterwards.
    with pytest.raises(RuntimeError, match="^korvel storage error: "):
        c.out_edges("R", A)
    with pytest.raises(RuntimeError, match="^korvel storage error: "):
        c.scan_edge_type("R")
    assert c.out_edges("OTHER", A) == []


def run_with_adjacency(code, value="1"):
    env = dict(os.environ, KORVEL_ADJACENCY=value)
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_adjacency_path_gives_the_same_edges_without_table_properties():
    out = run_with_adjacency(f"""
        import korvel
        c = korvel.Client("memory://acme")
        c.upsert_edge("R", "{A}", "{B}", {{"w": 1}})
        c.upsert_edge("R", "{A}", "{C}", {{"w": 2}})
        c.flush()
        c.upsert_edge("R", "{A}", "{D}", {{"w": 3}})
        c.tombstone_edge("R", "{A}", "{C}")
        c.commit()
        for e in c.out_edges("R", "{A}") + c.in_edges("R", "{B}"):
            print(e["edge_type"], e["src"], e["dst"], e["lsn"], sorted(e["properties"].items()))
    """)
    c = korvel.Client("memory://acme")  # no adjacency in this process: the table path
    c.upsert_edge("R", A, B, {"w": 1})
    c.upsert_edge("R", A, C, {"w": 2})
    c.flush()
    c.upsert_edge("R", A, D, {"w": 3})
    c.tombstone_edge("R", A, C)
    c.commit()
    table = c.out_edges("R", A) + c.in_edges("R", B)
    lines = out.splitlines()
    assert [line.split()[:4] for line in lines] == [[e["edge_type"], e["src"], e["dst"], str(e["lsn"])]
                                                   for e in table]
    # The flushed edge has no properties on the adjacency path; the memtable edge keeps them.
    assert lines[0].endswith("[]") and lines[1].endswith("[('w', 3)]")


def test_adjacency_never_mixes_two_stores_with_one_namespace():
    out = run_with_adjacency(f"""
        import korvel
        first = korvel.Client("memory://acme")
        first.upsert_edge("R", "{A}", "{B}", {{}})
        first.flush()
        assert [e["dst"] for e in first.out_edges("R", "{A}")] == ["{B}"]
        second = korvel.Client("memory://acme")
        second.upsert_edge("R", "{A}", "{C}", {{}})
        second.flush()
        print([e["dst"] for e in second.out_edges("R", "{A}")])
        print([e["dst"] for e in first.out_edges("R", "{A}")])
    """, value=" TRUE ")
    assert out.splitlines() == [f"['{C}']", f"['{B}']"]
