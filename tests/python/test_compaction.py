"""Client.compact and Client.acompact: the report dict, what a pass keeps, and the future."""
import asyncio
import inspect
import threading
import uuid

import pytest

import korvel

KEYS = ["applied", "manifest_version_before", "manifest_version_after", "l0_before", "l0_after",
        "source_ssts_removed", "new_ssts_written", "bloom_sidecars_written"]


def nid(n):
    return str(uuid.UUID(int=n + 1))


def client(tmp_path, name="c"):
    return korvel.Client(f"file://{tmp_path}/store?ns={name}")


def three_flushes(c, label="Doc"):
    for n in range(300):
        c.upsert_node(label, nid(n), {"v": n, "body": f"text {n}"})
    c.commit()
    c.flush()
    for n in range(30):
        c.upsert_node(label, nid(n), {"v": 1000 + n, "body": "new"})
    c.commit()
    c.flush()
    for n in range(290, 300):
        c.tombstone_node(label, nid(n))
    c.commit()
    c.flush()


def test_empty_namespace_report_and_signatures():
    c = korvel.Client("memory://t")
    r = c.compact()
    assert list(r) == KEYS
    assert r["applied"] is False
    assert r["manifest_version_after"] == r["manifest_version_before"]
    assert all(type(r[k]) is int and r[k] == 0 for k in KEYS[3:])
    assert str(inspect.signature(c.compact)) == "()"
    assert str(inspect.signature(c.acompact)) == "()"
    assert korvel.Client.compact.__doc__.startswith("Merge the store's sorted tables one level down")
    assert korvel.Client.acompact.__doc__.startswith("`compact()` on the asyncio loop of the caller")
    with pytest.raises(TypeError):
        c.compact(1)
    with pytest.raises(TypeError):
        c.acompact(1)


def test_leveled_merge_of_one_label(tmp_path):
    c = client(tmp_path)
    three_flushes(c)
    r = c.compact()
    assert r["applied"] is True
    assert r["l0_before"] == 3 and r["l0_after"] == 0
    assert r["source_ssts_removed"] >= 1 and r["new_ssts_written"] >= 1
    assert r["bloom_sidecars_written"] >= 0
    assert r["manifest_version_after"] > r["manifest_version_before"]

    def check(c):
        assert len(c.scan_label("Doc")) == 290
        assert c.lookup_node("Doc", nid(5))["properties"]["v"] == 1005
        assert c.lookup_node("Doc", nid(100))["properties"]["v"] == 100
        assert c.lookup_node("Doc", nid(295)) is None
    check(c)
    del c
    check(client(tmp_path))


def test_two_passes_back_to_back(tmp_path):
    c = client(tmp_path)
    three_flushes(c)
    first = c.compact()
    second = c.compact()
    assert second["manifest_version_before"] == first["manifest_version_after"]
    assert second["l0_before"] == first["l0_after"]
    assert second["applied"] is False


def test_edge_merge_shows_newest_values_only(tmp_path):
    c = client(tmp_path)
    a, bs = nid(0), [nid(n) for n in range(1, 11)]
    c.upsert_node("A", a, {})
    for b in bs:
        c.upsert_node("B", b, {})
        c.upsert_edge("R", a, b, {"w": 1})
    c.commit()
    c.flush()
    for b in bs[:3]:
        c.upsert_edge("R", a, b, {"w": 2})
    c.tombstone_edge("R", a, bs[9])
    c.commit()
    c.flush()
    c.upsert_edge("R", a, bs[0], {"w": 3})
    c.commit()
    c.flush()
    assert c.compact()["applied"] is True
    out = {e["dst"]: e["properties"]["w"] for e in c.out_edges("R", a)}
    assert out == {bs[0]: 3, bs[1]: 2, bs[2]: 2, **{b: 1 for b in bs[3:9]}}
    assert len(c.out_edges("R", a)) == 9
    assert [e["properties"]["w"] for e in c.in_edges("R", bs[1])] == [2]


def test_two_labels_keep_tombstones(tmp_path):
    c = client(tmp_path)
    c.upsert_node("A", nid(1), {"v": 1})
    c.upsert_node("B", nid(2), {"v": 2})
    c.commit()
    c.flush()
    c.tombstone_node("A", nid(1))
    c.commit()
    c.flush()
    c.upsert_node("B", nid(1), {"v": 9})
    c.commit()
    c.flush()
    assert c.compact()["applied"] is True
    assert c.lookup_node("A", nid(1)) is None
    assert c.lookup_node("B", nid(1))["properties"]["v"] == 9


def test_env_fallbacks_give_the_default_report(tmp_path, monkeypatch):
    def run(name):
        c = client(tmp_path, name)
        three_flushes(c)
        r = c.compact()
        return {k: r[k] for k in KEYS if not k.startswith("manifest_version")}
    plain = run("plain")
    monkeypatch.setenv("KORVEL_COMPACTION_LEVEL_RATIO", "1")
    monkeypatch.setenv("KORVEL_COMPACTION_BASE_BYTES", " 4096")
    assert run("odd") == plain


def test_truncated_input_is_an_error_not_a_crash(tmp_path):
    c = client(tmp_path)
    three_flushes(c)
    tables = sorted((tmp_path / "store" / "c" / "sst" / "level0").glob("*.parquet"))
    assert tables
    data = tables[0].read_bytes()
    tables[0].write_bytes(data[:-1])
    with pytest.raises(RuntimeError, match=r"^korvel storage error: .*SST object size \d+ disagrees with manifest size \d+"):
        c.compact()


def test_acompact_resolves_to_the_same_dict(tmp_path):
    c = client(tmp_path)
    three_flushes(c)

    async def run():
        return await c.acompact()
    r = asyncio.run(run())
    assert list(r) == KEYS
    assert r["applied"] is True
    assert [type(v) for v in r.values()] == [bool] + [int] * 7


def test_acompact_outside_a_loop_raises_and_starts_nothing(tmp_path):
    c = client(tmp_path)
    three_flushes(c)
    with pytest.raises(RuntimeError):
        c.acompact()
    assert c.compact()["l0_before"] == 3


def test_acompact_futures_back_to_back_do_not_overlap(tmp_path):
    c = client(tmp_path)
    three_flushes(c)

    async def run():
        f1, f2 = c.acompact(), c.acompact()
        assert isinstance(f1, asyncio.Future)
        return await f1, await f2
    a, b = asyncio.run(run())
    first, second = sorted([a, b], key=lambda r: r["manifest_version_before"])
    assert second["manifest_version_before"] >= first["manifest_version_after"]
    assert a["applied"] != b["applied"]


def test_cancelled_acompact_leaves_the_client_usable(tmp_path):
    c = client(tmp_path)
    three_flushes(c)

    async def run():
        f = c.acompact()
        f.cancel()
        await asyncio.sleep(0.05)
        assert f.cancelled()
        return f
    f = asyncio.run(run())
    assert f.cancelled()
    r = c.compact()
    assert list(r) == KEYS
    assert c.lookup_node("Doc", nid(5))["properties"]["v"] == 1005


def test_dropping_the_client_stops_its_acompact_at_the_next_step(tmp_path):
    async def run():
        c = client(tmp_path)
        three_flushes(c)
        f = c.acompact()
        # The pass holds no reference to the client: dropping it stops the pass before its next
        # step instead of waiting for the whole pass.
        del c
        with pytest.raises(RuntimeError, match="^korvel storage error: precondition failed: compaction pass "
                                               "cancelled before its install$"):
            await f
    asyncio.run(run())
    # Nothing was installed: the three level-0 tables are still there.
    c = client(tmp_path)
    assert c.compact()["l0_before"] == 3
    assert c.lookup_node("Doc", nid(5))["properties"]["v"] == 1005


def test_passes_of_two_threads_wait_for_each_other_while_writes_go_on(tmp_path):
    c = client(tmp_path)
    three_flushes(c)
    reports, errors = [], []

    def compact():
        try:
            reports.append(c.compact())
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def write():
        for n in range(3):
            c.upsert_node("Doc", nid(1000 + n), {"v": n})
            c.commit()
            c.flush()
    threads = [threading.Thread(target=compact), threading.Thread(target=compact),
               threading.Thread(target=write)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    first, second = sorted(reports, key=lambda r: r["manifest_version_before"])
    assert second["manifest_version_before"] >= first["manifest_version_after"]
    assert c.lookup_node("Doc", nid(1002))["properties"]["v"] == 2
    assert c.compact()["l0_before"] >= 0
