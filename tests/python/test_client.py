"""Client construction, staging, commit, reopening and fencing."""
import json
import threading

import pytest

import korvel

ID = "0190a8f0-0000-7000-8000-000000000001"
ID2 = "0190a8f0-0000-7000-8000-000000000002"

SUPPORTED = (
    "Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, `s3://<bucket>[/<prefix>]?ns=<ns>`, "
    "`gs://<bucket>?ns=<ns>`, `az://<account>/<container>?ns=<ns>`"
)


@pytest.mark.parametrize(
    "uri,message",
    [
        ("ftp://x", f"unsupported URI scheme 'ftp://x'. {SUPPORTED}"),
        ("", f"unsupported URI scheme ''. {SUPPORTED}"),
        ("memory://", "invalid URI 'memory://': memory:// requires a namespace (e.g. memory://acme)"),
        ("memory://Acme",
         "bad namespace 'Acme': invalid identifier: namespace 'Acme' must start with [a-z0-9]"),
        ("memory://a_b",
         "bad namespace 'a_b': invalid identifier: namespace 'a_b' contains invalid char '_' (allowed: [a-z0-9-])"),
        ("file://", "invalid URI 'file://': file:// requires a directory path "
                    "(e.g. file:///var/lib/korvel?ns=acme or file://./data?ns=acme)"),
        ("file://?ns=acme", "invalid URI 'file://?ns=acme': file:// path is empty"),
        ("file:///tmp/korvel-never", "URI 'file:///tmp/korvel-never' is missing required parameter: ns"),
        ("file:///tmp/korvel-never?ns",
         "bad namespace '': invalid identifier: namespace '' has invalid length (1..=63)"),
        ("memory://-a", "bad namespace '-a': invalid identifier: namespace '-a' must start with [a-z0-9]"),
        ("S3://bucket?ns=a", f"unsupported URI scheme 'S3://bucket?ns=a'. {SUPPORTED}"),
        ("s3://?ns=a", "invalid URI 's3://?ns=a': s3:// requires a bucket name"),
        ("az://acct?ns=acme",
         "invalid URI 'az://acct?ns=acme': az:// requires a container: `az://<account>/<container>?ns=<ns>`"),
    ],
)
def test_malformed_uris_raise_value_error(uri, message):
    with pytest.raises(ValueError) as e:
        korvel.Client(uri)
    assert type(e.value) is ValueError
    assert str(e.value) == message


def test_backend_open_failure_raises_runtime_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    uri = f"file://{blocker}/sub?ns=acme"
    with pytest.raises(RuntimeError) as e:
        korvel.Client(uri)
    assert str(e.value).startswith(f"failed to open backend for '{uri}': ")


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def test_fresh_namespace_is_bootstrapped(tmp_path):
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    ns = tmp_path / "acme"
    assert files_under(ns) == [
        "manifest/current.json",
        "manifest/pointer/p0000000000000000.json",
        "manifest/v0000000000000000.json",
    ]
    pointer = json.loads((ns / "manifest/pointer/p0000000000000000.json").read_text())
    assert pointer["version"] == 0 and pointer["epoch"] == 0
    assert c.namespace_prefix() == "acme"
    assert c.store_repr().startswith("LocalFileObjectStore(")
    assert korvel.Client("memory://acme").namespace_prefix() == "acme"


def test_writes_are_staged_until_commit_and_survive_reopening(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    wal = tmp_path / "acme" / "wal"
    c = korvel.Client(uri)
    assert c.commit() is None  # nothing staged: no segment, no manifest version
    assert not wal.exists()

    c.upsert_node(
        "Person",
        ID,
        {"name": "Ada", "flag": True, "big": 2**63, "vec": [1, 2.5], "tup": (0.5, 1),
         "raw": bytearray(b"ab"), "empty": [], "none": None},
    )
    c.upsert_node_with_labels(["B", "A", "B"], ID2, {})
    c.upsert_edge("KNOWS", ID, ID2, {"since": 2020})
    c.tombstone_edge("KNOWS", ID2, ID)
    c.tombstone_node("Other", ID2)
    assert not wal.exists()  # staged only

    last = c.commit()
    assert isinstance(last, int)
    assert c.commit() is None
    segments = sorted(p.name for p in wal.iterdir())
    assert len(segments) == 1
    body = (wal / segments[0]).read_bytes()
    for fragment in [
        b'"name":"Ada"', b'"flag":true', b'"big":9.223372036854776e+18', b'"vec":[1.0,2.5]',
        b'"tup":[0.5,1.0]', b'"raw":[97.0,98.0]', b'"empty":[]', b'"none":null', b'"since":2020',
    ]:
        assert fragment in body, fragment
    del c

    # A new client on the namespace recovers from the committed state; its manifest records
    # the segment and the label names.
    c2 = korvel.Client(uri)
    manifest_dir = tmp_path / "acme" / "manifest"
    pointers = sorted((manifest_dir / "pointer").iterdir())
    newest = json.loads(pointers[-1].read_text())
    manifest = json.loads((tmp_path / newest["manifest_path"]).read_text())
    assert [s["last_lsn"] for s in manifest["wal_segments"]] == [last]
    assert set(manifest["label_dict"]) >= {"Person", "A", "B"}
    c2.upsert_node("Person", ID, {})
    assert c2.commit() > last


def test_commit_returns_the_lsn_of_the_last_staged_write():
    c = korvel.Client("memory://acme")
    c.upsert_node("L", ID, {})
    c.upsert_node("L", ID2, {})
    assert c.commit() == 2
    assert c.commit() is None
    # Tombstones of keys that never existed are staged like any write.
    c.tombstone_node("L", ID)
    c.tombstone_edge("T", ID, ID2)
    assert c.commit() == 4


def test_uncommitted_writes_are_lost_with_the_client(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    c = korvel.Client(uri)
    c.upsert_node("L", ID, {})
    del c
    korvel.Client(uri)
    assert not (tmp_path / "acme" / "wal").exists()


def test_a_second_client_fences_the_first(tmp_path):
    uri = f"file://{tmp_path}?ns=acme"
    first = korvel.Client(uri)
    second = korvel.Client(uri)
    first.upsert_node("L", ID, {})
    with pytest.raises(RuntimeError) as e:
        first.commit()
    assert str(e.value) == "korvel storage error: writer fenced: local epoch 0, current epoch 1"
    second.upsert_node("L", ID, {})
    assert second.commit() is not None


def test_threads_share_a_client_without_deadlock(tmp_path):
    # Blocking calls let go of the GIL while they wait for storage or the writer lock, so
    # writers, committers and pure-Python threads all finish.
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    errors = []
    counted = []

    def writer(k):
        try:
            for i in range(40):
                c.upsert_node("L", f"0190a8f0-0000-7000-8000-{k:04x}{i:08x}", {"i": i})
                if i % 10 == 0:
                    c.commit()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def busy():
        counted.append(sum(range(200_000)))

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(6)]
    threads += [threading.Thread(target=busy) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert len(counted) == 3
    c.commit()
