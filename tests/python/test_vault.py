"""Client.load_vault: arguments, the report, and the graph a vault load writes and prunes."""
import inspect
import os

import pytest

import korvel

KEYS = ["notes_loaded", "links_resolved", "links_dangling", "embeds_resolved", "embeds_dangling",
        "name_collisions", "aliases_registered", "notes_pruned", "links_pruned", "embeds_pruned",
        "placeholders_created", "tags_loaded", "tag_links", "tags_pruned", "tag_links_pruned",
        "subtag_edges", "subtag_edges_pruned", "commit_batches"]


def report(**counts):
    out = dict.fromkeys(KEYS, 0)
    assert set(counts) <= set(KEYS)
    out.update(counts)
    return out


def write(root, files):
    root.mkdir(parents=True, exist_ok=True)
    for rel, text in files.items():
        p = root / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text(text, encoding="utf-8")
    return root


def client(tmp_path, name="v"):
    return korvel.Client(f"file://{tmp_path}/store?ns={name}")


def scenario_vault(root):
    return write(root, {"a.md": "[[B]] and ![[missing]]\n", "b.md": "#x/y\n",
                        "_templates/t.md": "[[a]]", "c.MD": "[[a]]"})


def graph(c, label="Note", edge_type="LINKS_TO"):
    """The loaded graph by names: note keys, "#"-prefixed tag names, edges as name pairs."""
    names = {n["id"]: n["properties"]["key"] for n in c.scan_label(label)}
    tags = {n["id"]: "#" + n["properties"]["name"] for n in c.scan_label("Tag")}
    names.update(tags)
    out = {"notes": sorted(v for k, v in names.items() if k not in tags),
           "tags": sorted(tags.values())}
    for t in [edge_type, "EMBEDS", "TAGGED", "SUBTAG_OF"]:
        out[t] = sorted((names.get(e["src"], e["src"]), names.get(e["dst"], e["dst"]))
                        for e in c.scan_edge_type(t))
    return out


def ids(c, label="Note"):
    return {n["properties"]["key"]: n["id"] for n in c.scan_label(label)}


def keys_of(c, label="Note"):
    return sorted(n["properties"]["key"] for n in c.scan_label(label))


def test_signature_and_argument_errors(tmp_path):
    c = client(tmp_path)
    sig = inspect.signature(c.load_vault)
    assert [(p.name, p.default) for p in sig.parameters.values()] == [
        ("path", inspect.Parameter.empty), ("label", "Note"), ("edge_type", "LINKS_TO"),
        ("commit_every", 1000), ("prune", False), ("placeholders", False)]
    bad = [
        (dict(path=tmp_path), TypeError, "argument 'path': "),
        (dict(path=None), TypeError, "argument 'path': "),
        (dict(path="/x", label=None), TypeError, "argument 'label': "),
        (dict(path="/x", edge_type=3), TypeError, "argument 'edge_type': "),
        (dict(path="/x", commit_every=None), TypeError, "argument 'commit_every': "),
        (dict(path="/x", commit_every=1.5), TypeError, "argument 'commit_every': "),
        (dict(path="/x", prune=1), TypeError, "argument 'prune': "),
        (dict(path="/x", placeholders="yes"), TypeError, "argument 'placeholders': "),
        (dict(path="/x", prune=None), TypeError, "argument 'prune': "),
    ]
    for kwargs, exc, text in bad:
        with pytest.raises(exc) as e:
            c.load_vault(**kwargs)
        assert str(e.value).startswith(text), (kwargs, str(e.value))
    with pytest.raises(OverflowError):
        c.load_vault("/x", commit_every=-1)
    with pytest.raises(TypeError):
        c.load_vault()
    # Kind checks run in parameter order, before the load starts.
    with pytest.raises(TypeError, match="argument 'label'"):
        c.load_vault("/no/such", label=1, prune=1)


def test_numpy_bool_is_accepted(tmp_path):
    np = pytest.importorskip("numpy")
    c = client(tmp_path)
    assert c.load_vault(str(write(tmp_path / "v", {})), prune=np.bool_(True)) == report()


def test_missing_vault_fails_and_empty_vault_reports_zeros(tmp_path):
    c = client(tmp_path)
    for bad in ["/no/such", str(write(tmp_path / "f", {"x.md": "x"}) / "x.md")]:
        with pytest.raises(RuntimeError) as e:
            c.load_vault(bad)
        assert str(e.value) == f"vault load failed: walking vault at {bad}"
    (tmp_path / "empty").mkdir()
    rep = c.load_vault(str(tmp_path / "empty"))
    assert rep == report() and list(rep) == KEYS


def test_scenario_load(tmp_path):
    d = scenario_vault(tmp_path / "vault")
    c = client(tmp_path)
    rep = c.load_vault(str(d))
    assert rep == report(notes_loaded=2, links_resolved=1, embeds_dangling=1, tags_loaded=2,
                         tag_links=1, subtag_edges=1)
    assert list(rep)[0] == "notes_loaded" and list(rep)[-1] == "commit_batches"
    assert keys_of(c) == ["a", "b"]  # committed: visible without commit()
    assert sorted(n["properties"]["name"] for n in c.scan_label("Tag")) == ["x", "x/y"]
    assert len(c.scan_edge_type("SUBTAG_OF")) == 1
    a_id, b_id = ids(c)["a"], ids(c)["b"]
    assert [e["dst"] for e in c.out_edges("LINKS_TO", a_id)] == [b_id]
    a = c.lookup_node("Note", a_id)
    assert a["properties"]["body"] == "[[B]] and ![[missing]]\n"
    assert (a["properties"]["path"], a["properties"]["title"]) == ("a.md", "a")

    fresh = korvel.Client(f"file://{tmp_path}/s2?ns=v")
    assert fresh.load_vault(str(d), commit_every=1)["commit_batches"] == 7
    ph = korvel.Client(f"file://{tmp_path}/s3?ns=v")
    rep = ph.load_vault(str(d), placeholders=True)
    assert (rep["placeholders_created"], rep["embeds_resolved"], rep["embeds_dangling"]) == (1, 0, 1)
    [(src, dst)] = [(e["src"], e["dst"]) for e in ph.scan_edge_type("EMBEDS")]
    assert src == a_id and ph.lookup_node("Note", dst)["properties"] == {
        "key": "missing", "title": "missing", "placeholder": True}


def test_commit_batches(tmp_path):
    # 2 notes, 1 link, 3 tags (a/b, a, c), 3 TAGGED, 1 SUBTAG_OF: 10 staged writes.
    d = write(tmp_path / "v", {"n1.md": "[[n2]] #a/b #c", "n2.md": "#a"})
    for i, (every, batches) in enumerate([(0, 0), (1, 10), (3, 3), (10, 1), (11, 0), (1000, 0)]):
        c = korvel.Client(f"file://{tmp_path}/s{i}?ns=v")
        rep = c.load_vault(str(d), commit_every=every)
        assert rep["commit_batches"] == batches, every
        assert rep["notes_loaded"] + rep["links_resolved"] + rep["tags_loaded"] + rep["tag_links"] \
            + rep["subtag_edges"] == 10
        assert c.commit() is None  # the final commit left nothing staged


def test_path_order_and_name_collisions(tmp_path):
    d = write(tmp_path / "v", {"a.md": "first", "sub/a.md": "second", "sub/A.markdown": "third",
                               "B.md": "", "aa.md": "", "a/b.md": ""})
    c = client(tmp_path)
    rep = c.load_vault(str(d))
    assert (rep["notes_loaded"], rep["name_collisions"]) == (6, 3)
    # Byte order of paths: sub/A.markdown < sub/a.md, so sub/a.md is written last.
    [a] = [n for n in c.scan_label("Note") if n["properties"]["key"] == "a"]
    assert (a["properties"]["body"], a["properties"]["path"]) == ("second", "sub/a.md")
    assert keys_of(c) == ["a", "aa", "b"]


def test_aliases_and_link_resolution(tmp_path):
    d = write(tmp_path / "v", {
        "a.md": "---\naliases: [Plan B, c, shared]\n---\n",
        "b.md": "---\naliases: shared\n---\n[[plan b]] [[a]] [[B]] [[self-b|me]]",
        "c.md": "[[Shared]] [[nowhere]] ![[Plan B]] ![[gone.png]]",
        "self-b.md": "[[Self B]]",
    })
    c = client(tmp_path)
    rep = c.load_vault(str(d))
    # c is a note key (alias ignored); shared goes to a, the first in path order.
    assert rep == report(notes_loaded=4, aliases_registered=2, links_resolved=6, links_dangling=1,
                         embeds_resolved=1, embeds_dangling=1)
    g = graph(c)
    # b reaches a twice (by alias and by key): the same edge, staged twice.
    assert g["LINKS_TO"] == [("b", "a"), ("b", "b"), ("b", "self-b"), ("c", "a"),
                             ("self-b", "self-b")]
    assert g["EMBEDS"] == [("c", "a")]

    ph = korvel.Client(f"file://{tmp_path}/ph?ns=v")
    rep = ph.load_vault(str(d), placeholders=True)
    assert (rep["links_resolved"], rep["links_dangling"], rep["placeholders_created"]) == (6, 1, 2)
    g = graph(ph)
    assert g["notes"] == ["a", "b", "c", "gone.png", "nowhere", "self-b"]
    assert ("c", "nowhere") in g["LINKS_TO"] and g["EMBEDS"] == [("c", "a"), ("c", "gone.png")]


def test_label_and_edge_type_arguments_and_reload(tmp_path):
    d = write(tmp_path / "v", {"x.md": "[[y]] #t", "y.md": "---\ntitle: Why\nn: 1\n---\nbody"})
    c = client(tmp_path)
    first = c.load_vault(str(d), "Doc", "REFS")
    assert c.scan_label("Note") == [] and len(c.scan_edge_type("REFS")) == 1
    before = {n["id"]: n["properties"] for n in c.scan_label("Doc")}
    assert before[ids(c, "Doc")["y"]]["title"] == "Why"
    assert c.load_vault(str(d), label="Doc", edge_type="REFS") == first
    after = {n["id"]: n["properties"] for n in c.scan_label("Doc")}
    assert after == before  # the same ids, overwritten in place


def test_nested_tags(tmp_path):
    d = write(tmp_path / "v", {"n1.md": "#a/b/c #Project", "n2.md": "#a/b #a/c #project",
                               "n3.md": "---\ntags: [/x, x/, a//b]\n---\n"})
    c = client(tmp_path)
    rep = c.load_vault(str(d))
    g = graph(c)
    assert g["tags"] == ["#/x", "#Project", "#a", "#a/", "#a//b", "#a/b", "#a/b/c", "#a/c",
                         "#project", "#x", "#x/"]
    assert g["SUBTAG_OF"] == [("#a/", "#a"), ("#a//b", "#a/"), ("#a/b", "#a"), ("#a/b/c", "#a/b"),
                              ("#a/c", "#a"), ("#x/", "#x")]
    assert rep["tags_loaded"] == 11 and rep["subtag_edges"] == 6 and rep["tag_links"] == 8
    assert ("n1", "#a/b/c") in g["TAGGED"] and ("n1", "#a/b") not in g["TAGGED"]


def test_prune(tmp_path):
    d = scenario_vault(tmp_path / "vault")
    c = client(tmp_path)
    c.load_vault(str(d))
    (d / "b.md").unlink()
    rep = c.load_vault(str(d), prune=True)
    assert rep == report(notes_loaded=1, links_dangling=1, embeds_dangling=1, notes_pruned=1,
                         links_pruned=1, tags_pruned=2, tag_links_pruned=1, subtag_edges_pruned=1)
    assert graph(c) == {"notes": ["a"], "tags": [], "LINKS_TO": [], "EMBEDS": [], "TAGGED": [],
                        "SUBTAG_OF": []}
    # Unchanged vault: nothing pruned, everything staged again.
    assert c.load_vault(str(d), prune=True) == report(notes_loaded=1, links_dangling=1,
                                                      embeds_dangling=1)


def test_prune_with_placeholders_and_renames(tmp_path):
    d = write(tmp_path / "v", {"a.md": "[[b]]", "b.md": "[[c]]", "c.md": "#t/u"})
    c = client(tmp_path)
    c.load_vault(str(d))
    # b is gone but still linked: with placeholders its id becomes a placeholder, edges stay.
    (d / "b.md").unlink()
    rep = c.load_vault(str(d), prune=True, placeholders=True)
    assert (rep["notes_pruned"], rep["links_pruned"], rep["placeholders_created"]) == (0, 1, 1)
    assert c.lookup_node("Note", ids(c)["b"])["properties"]["placeholder"] is True
    assert graph(c)["LINKS_TO"] == [("a", "b")]
    # Without placeholders the placeholder and the edge to it go.
    rep = c.load_vault(str(d), prune=True)
    assert (rep["notes_pruned"], rep["links_pruned"]) == (1, 1)
    assert graph(c)["notes"] == ["a", "c"] and graph(c)["LINKS_TO"] == []
    # A rename changes the key, so the id: the old node is pruned, the new one written.
    (d / "c.md").rename(d / "see.md")
    rep = c.load_vault(str(d), prune=True)
    assert (rep["notes_pruned"], rep["tags_pruned"], rep["tag_links_pruned"]) == (1, 0, 1)
    assert graph(c)["notes"] == ["a", "see"] and graph(c)["TAGGED"] == [("see", "#t/u")]
    # Removing the last use of a nested tag prunes it, its parent and the edges.
    (d / "see.md").write_text("plain")
    rep = c.load_vault(str(d), prune=True)
    assert (rep["tags_pruned"], rep["tag_links_pruned"], rep["subtag_edges_pruned"]) == (2, 1, 1)


def test_prune_acts_on_the_whole_namespace(tmp_path):
    d = write(tmp_path / "v", {"a.md": ""})
    c = client(tmp_path)
    other = "0190a8f0-0000-7000-8000-000000000001"
    pending = "0190a8f0-0000-7000-8000-000000000002"
    c.upsert_node("Note", other, {"key": "foreign"})
    c.commit()
    c.upsert_node("Note", pending, {"key": "staged"})  # not committed: not scanned
    rep = c.load_vault(str(d), prune=True)
    assert rep["notes_pruned"] == 1
    assert c.lookup_node("Note", other) is None and c.lookup_node("Note", pending) is not None
    assert c.load_vault(str(write(tmp_path / "empty", {})), prune=True)["notes_pruned"] == 2


def test_prune_with_label_tag(tmp_path):
    d = write(tmp_path / "v", {"n.md": "#t"})
    c = client(tmp_path)
    c.load_vault(str(d), label="Tag")
    rep = c.load_vault(str(d), label="Tag", prune=True)
    # Each kind of node misses the other's keep set; the upserts that follow make both live.
    assert (rep["notes_pruned"], rep["tags_pruned"]) == (1, 1)
    assert len(c.scan_label("Tag")) == 2


def with_batches(counts, placeholders=False, every=1000):
    """The full report of a load with these counts: commit_batches from the staged writes."""
    writes = sum(counts[k] for k in ["notes_loaded", "placeholders_created", "links_resolved",
                                     "embeds_resolved", "tags_loaded", "tag_links", "subtag_edges"])
    writes += sum(v for k, v in counts.items() if k.endswith("_pruned"))
    if placeholders:
        writes += counts["links_dangling"] + counts["embeds_dangling"]
    return report(**counts, commit_batches=writes // every)


def test_generated_vault(tmp_path):
    import vault_gen

    root, outside = str(tmp_path / "vault"), str(tmp_path / "outside")
    v = vault_gen.generate(root, outside, count=2000)
    rep_exp, graph_exp, last = vault_gen.expected(v.notes)
    full = with_batches(rep_exp)

    # A note that is not UTF-8 fails the walk before anything is staged.
    bad = tmp_path / "vault" / "archive" / "bad.md"
    bad.write_bytes(b"caf\xe9 [[Alpha Beta 0]]")
    c = client(tmp_path)
    with pytest.raises(RuntimeError) as e:
        c.load_vault(root)
    assert str(e.value) == (f"vault load failed: walking vault at {root}: reading {bad}: "
                            "stream did not contain valid UTF-8")
    assert c.commit() is None and c.scan_label("Note") == []
    bad.unlink()

    rep = c.load_vault(root)
    assert rep == full
    g = graph(c)
    assert g == graph_exp
    for n in c.scan_label("Note"):
        assert n["properties"]["path"] == last[n["properties"]["key"]]
    assert c.load_vault(root) == full  # a reload stages the same writes again

    rep_ph, graph_ph, _ = vault_gen.expected(v.notes, placeholders=True)
    ph = korvel.Client(f"file://{tmp_path}/ph?ns=v")
    assert ph.load_vault(root, placeholders=True) == with_batches(rep_ph, placeholders=True)
    assert graph(ph) == graph_ph

    # Delete and rename notes, then mirror the vault.
    rng = __import__("random").Random(3)
    regular = sorted(p for p in v.notes if not p.startswith(("links/", "mirror/")))
    for path in rng.sample(regular, 40):
        if path not in v.notes:
            continue
        note = v.notes.pop(path)
        os.unlink(os.path.join(root, path))
        if rng.random() < 0.5:
            renamed = vault_gen.Note(os.path.dirname(path) + "/Renamed " + note.name + ".md"
                                     if "/" in path else "Renamed " + note.name + ".md",
                                     "Renamed " + note.name)
            vault_gen.copy_refs(note, renamed)
            v.write(renamed)
    # Links to a deleted note keep resolving only if another note has its key.
    for link in [p for p in v.notes if p.startswith("links/")]:
        if not os.path.exists(os.path.join(root, link)):
            del v.notes[link]
    # mirror/ is a link to people/: it shows whatever people/ holds now.
    for p in [p for p in v.notes if p.startswith("mirror/")]:
        del v.notes[p]
    for p, note in list(v.notes.items()):
        if p.startswith("people/"):
            m = vault_gen.Note("mirror/" + p[len("people/"):], note.name)
            vault_gen.copy_refs(note, m)
            v.notes[m.path] = m
    rep2, graph2, _ = vault_gen.expected(v.notes)
    pruned = {f"{k}_pruned": len(set(graph_exp[t]) - set(graph2[t])) for k, t in [
        ("notes", "notes"), ("links", "LINKS_TO"), ("embeds", "EMBEDS"), ("tags", "tags"),
        ("tag_links", "TAGGED"), ("subtag_edges", "SUBTAG_OF")]}
    assert pruned["notes_pruned"] > 0 and pruned["links_pruned"] > 0
    assert c.load_vault(root, prune=True) == with_batches({**rep2, **pruned})
    assert graph(c) == graph2


def test_a_note_over_the_size_limit_is_refused_before_it_is_read(tmp_path):
    root = write(tmp_path / "v", {"a.md": "[[b]]\n"})
    big = root / "sub" / "big.md"
    big.parent.mkdir()
    with open(big, "wb") as f:
        f.truncate(16 * 2**20 + 1)  # sparse: refused by its size alone
    c = client(tmp_path)
    with pytest.raises(RuntimeError) as e:
        c.load_vault(str(root))
    assert str(e.value) == (f"vault load failed: note {root}/sub/big.md is larger than 16 MiB, "
                            "the most a note may hold")
    assert c.scan_label("Note") == []
    # A note of exactly the limit is read and loaded.
    with open(big, "wb") as f:
        f.write(b"x" * 16 * 2**20)
    assert c.load_vault(str(root))["notes_loaded"] == 2


def test_a_note_that_needs_more_memory_than_its_share_fails_the_load_naming_it(tmp_path):
    # Every emphasis is two parser nodes: far more memory than a multiple of the note's size.
    root = write(tmp_path / "v", {"a.md": "[[b]]\n", "deep/heavy.md": "*a* " * 2**19})
    c = client(tmp_path)
    with pytest.raises(RuntimeError) as e:
        c.load_vault(str(root))
    budget = 64 * 2**20 + 16 * 2**21
    assert str(e.value) == (f"vault load failed: parsing note {root}/deep/heavy.md: it needs "
                            f"more than {budget} bytes of memory to parse")
    assert c.scan_label("Note") == []
    (root / "deep" / "heavy.md").write_text("*a* " * 1000)
    assert c.load_vault(str(root))["notes_loaded"] == 2


CAPPED_LOAD = r"""
import resource, sys
import korvel
empty, vault = sys.argv[1], sys.argv[2]
c = korvel.Client("memory://capped")
c.load_vault(empty)  # every thread and pool the load uses exists before the cap
with open("/proc/self/status") as f:
    vm = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (vm + (30 << 20), resource.RLIM_INFINITY))
try:
    c.load_vault(vault)
    print("loaded")
except BaseException as e:
    print(type(e).__name__, e)
"""


def test_a_note_the_parser_cannot_get_memory_for_fails_the_load_not_the_process(tmp_path):
    import subprocess
    import sys
    # One paragraph of emphases: the parser's tree of it (some 60 MiB) is within the note's
    # share but beyond what the capped process can give, so the parser's allocations fail.
    root = write(tmp_path / "v", {"ok.md": "[[x]]\n", "heavy.md": "*a* " * (120 * 1024)})
    empty = write(tmp_path / "empty", {})
    # One malloc arena: no thread reserves address space of its own under the cap.
    env = dict(os.environ, MALLOC_ARENA_MAX="1")
    run = subprocess.run([sys.executable, "-c", CAPPED_LOAD, str(empty), str(root)],
                         capture_output=True, text=True, timeout=300, env=env)
    assert run.returncode == 0, run.stderr  # no signal: the process lives on
    assert run.stdout.strip() == (f"RuntimeError vault load failed: parsing note {root}/heavy.md: "
                                  "out of memory"), run.stderr
    # Without the cap the same vault loads.
    assert client(tmp_path).load_vault(str(root))["notes_loaded"] == 2
