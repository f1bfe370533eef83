"""A generated vault and the graph and report a load of it must produce.

The generator decides every note's links, embeds, tags and aliases itself and writes them in
the many forms a vault holds them (headings, display texts, aliases, Markdown links, front
matter, code that must not count, symbolic links in and out of the vault). The expected graph
is worked out from those decisions, never by parsing the notes back.
"""
import os
import random
import urllib.parse

WORDS = ["alpha", "beta", "gamma", "delta", "river", "stone", "cloud", "ember", "field", "harbor"]
FOLDERS = ["", "projects/", "projects/alpha/", "archive/2023/", "people/", "deep/a/b/c/"]
TAGS = ["topic", "topic/sub", "topic/sub/leaf", "area/x", "Status", "status", "misc-1", "y2024a"]
LOREM = ("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor "
         "incididunt ut labore et dolore magna aliqua ").split()


class Note:
    def __init__(self, path, name):
        self.path = path          # relative path
        self.name = name          # file stem
        self.key = key_of(name)
        self.links = set()        # target keys (wikilinks, Markdown links, front matter)
        self.embeds = set()
        self.tags = set()
        self.aliases = []         # alias keys in order
        self.text = ""


def key_of(name):
    """Keys of the generator's names: ASCII letters, digits and single spaces."""
    return "-".join(name.lower().split())


class Vault:
    def __init__(self, root, outside):
        self.root = root
        self.outside = outside
        self.notes = {}           # path -> Note (regular files and links inside the vault)

    def write(self, note):
        p = os.path.join(self.root, note.path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w", encoding="utf-8", newline="") as f:
            f.write(note.text)
        self.notes[note.path] = note


def generate(root, outside, count=2000, seed=7, pad_words=0, links=True):
    rng = random.Random(seed)
    v = Vault(root, outside)
    names = []
    for i in range(count):
        words = [w.capitalize() if rng.random() < 0.5 else w for w in rng.sample(WORDS, 2)]
        names.append(f"{words[0]} {words[1]} {i}")
    # Name collisions: the same key in two folders (different case, same key).
    for j in range(0, count, 97):
        names.append(names[j].upper())
    folder_of = {n: rng.choice(FOLDERS) for n in names}
    for j in range(count, len(names)):
        folder_of[names[j]] = "collide/" + folder_of[names[j]]
    alias_pool = [f"Alias {w} {k}" for k, w in enumerate(rng.choices(WORDS, k=count // 4))]

    notes = []
    for n in names:
        ext = ".markdown" if rng.random() < 0.1 else ".md"
        notes.append(Note(folder_of[n] + n + ext, n))

    for note in notes:
        fm, body = [], []
        if rng.random() < 0.5:
            fm.append(f"title: \"{note.name} title\"")
            k = rng.randrange(3)
            if k:
                chosen = rng.sample(alias_pool, k)
                if rng.random() < 0.1:
                    chosen.append(rng.choice(names))  # an alias that is a note's name: ignored
                fm.append("aliases: [" + ", ".join(f"\"{a}\"" for a in chosen) + "]")
                note.aliases = [key_of(a) for a in chosen]
            if rng.random() < 0.5:
                ts = rng.sample(TAGS, 2)
                fm.append("tags: [" + ", ".join(ts) + "]")
                note.tags.update(ts)
            if rng.random() < 0.3:
                t = rng.choice(names)
                fm.append(f"related: \"[[{t}]]\"")
                note.links.add(key_of(t))
            fm.append(f"n: {rng.randrange(1000)}")
        for _ in range(rng.randrange(1, 8)):
            kind = rng.randrange(11)
            t = rng.choice(names)
            if kind == 0:
                body.append(f"See [[{t}]].")
                note.links.add(key_of(t))
            elif kind == 1:
                body.append(f"See [[{folder_of[t]}{t}#Some Heading|the {t}]].")
                note.links.add(key_of(t))
            elif kind == 2:
                a = rng.choice(alias_pool)
                body.append(f"Alias link [[{a}]]")
                note.links.add(key_of(a))
            elif kind == 3:
                body.append(f"![[{t}]]")
                note.embeds.add(key_of(t))
            elif kind == 4:
                m, image = f"Missing {rng.randrange(50)}", f"image-{rng.randrange(20)}.png"
                body.append(f"Dangling [[{m}]] and ![[{image}]]")
                note.links.add(key_of(m))
                note.embeds.add(image)
            elif kind == 5:
                quoted = urllib.parse.quote(folder_of[t] + t + ".md")
                body.append(f"A [markdown link](./{quoted}#part) here.")
                note.links.add(key_of(t))
            elif kind == 6:
                body.append(f"Inline `[[{t}]] #codetag` code.")
            elif kind == 7:
                body.append(f"```\n[[{t}]] #fenced\n```")
            elif kind == 8:
                tag = rng.choice(TAGS)
                body.append(f"Tagged #{tag} here")
                note.tags.add(tag)
            elif kind == 9:
                body.append(f"Not a tag: x#{rng.choice(TAGS)} or #2024 or [[{t}]")
            else:
                body.append(f"A [[{t}|shown]] link and a web [site](https://example.com/{t}.md)")
                note.links.add(key_of(t))
        if pad_words:
            body.append(" ".join(rng.choices(LOREM, k=pad_words)))
        text = ""
        if fm:
            text = "---\n" + "\n".join(fm) + "\n---\n"
        note.text = text + "\n\n".join(body) + "\n"
        v.write(note)

    if links:
        add_links(v, notes, rng)
    # Not notes at all.
    for p, text in [("_templates/T.md", "[[Alpha Beta 0]]"), (".obsidian/x.md", "#hidden"),
                    ("README.MD", "#readme"), ("notes.txt", "[[x]]")]:
        os.makedirs(os.path.dirname(os.path.join(root, p)) or root, exist_ok=True)
        with open(os.path.join(root, p), "w") as f:
            f.write(text)
    return v


def add_links(v, notes, rng):
    """Links inside the vault behave as files and directories there; links out are skipped."""
    root, outside = v.root, v.outside
    os.makedirs(outside, exist_ok=True)
    with open(os.path.join(outside, "secret.md"), "w") as f:
        f.write("[[Alpha Beta 0]] #secret")
    os.makedirs(os.path.join(outside, "dir"), exist_ok=True)
    with open(os.path.join(outside, "dir", "leak.md"), "w") as f:
        f.write("#secret")
    os.makedirs(os.path.join(root, "links"), exist_ok=True)
    os.symlink(os.path.join(outside, "secret.md"), os.path.join(root, "links", "Out.md"))
    os.symlink(os.path.join(outside, "dir"), os.path.join(root, "outdir"))
    for k, note in enumerate(rng.sample(notes, 5)):
        link = Note(f"links/Link {k}.md", f"Link {k}")
        os.symlink(os.path.join(root, note.path), os.path.join(root, link.path))
        copy_refs(note, link)
        v.notes[link.path] = link
    os.symlink(os.path.join(root, "people"), os.path.join(root, "mirror"))
    for note in list(v.notes.values()):
        if note.path.startswith("people/"):
            m = Note("mirror/" + note.path[len("people/"):], note.name)
            copy_refs(note, m)
            v.notes[m.path] = m
    os.makedirs(os.path.join(root, "deep"), exist_ok=True)
    os.symlink(root, os.path.join(root, "deep", "loop"))  # a cycle: never entered


def copy_refs(src, dst):
    dst.links, dst.embeds, dst.tags = set(src.links), set(src.embeds), set(src.tags)
    dst.aliases = list(src.aliases)
    dst.text = src.text


def parents(tag):
    out = []
    while True:
        i = tag.rfind("/")
        if i <= 0:
            return out
        out.append((tag, tag[:i]))
        tag = tag[:i]


def expected(notes, placeholders=False):
    """The report (without prune or batch counters) and the graph by names of a load of
    `notes` (path -> Note)."""
    order = sorted(notes.values(), key=lambda n: n.path.encode())
    rep = dict.fromkeys(["notes_loaded", "links_resolved", "links_dangling", "embeds_resolved",
                         "embeds_dangling", "name_collisions", "aliases_registered",
                         "placeholders_created", "tags_loaded", "tag_links", "subtag_edges"], 0)
    keys = set()
    for n in order:
        rep["name_collisions"] += n.key in keys
        keys.add(n.key)
    rep["notes_loaded"] = len(order)
    alias = {}
    for n in order:
        for a in n.aliases:
            if a not in keys and a not in alias:
                alias[a] = n.key
    rep["aliases_registered"] = len(alias)
    links, embeds, placeholders_made = set(), set(), set()
    for kind, store in [("links", links), ("embeds", embeds)]:
        for n in order:
            for t in getattr(n, kind):
                target = t if t in keys else alias.get(t)
                if target is None:
                    rep[f"{kind}_dangling"] += 1
                    if placeholders:
                        placeholders_made.add(t)
                        store.add((n.key, t))
                    continue
                rep[f"{kind}_resolved"] += 1
                store.add((n.key, target))
    rep["placeholders_created"] = len(placeholders_made)
    tags, tagged, subtags = set(), set(), set()
    for n in order:
        for t in n.tags:
            tags.add(t)
            tagged.add((n.key, "#" + t))
            rep["tag_links"] += 1
            for child, parent in parents(t):
                tags.add(parent)
                subtags.add(("#" + child, "#" + parent))
    rep["tags_loaded"] = len(tags)
    rep["subtag_edges"] = len(subtags)
    graph = {"notes": sorted(keys | placeholders_made), "tags": sorted("#" + t for t in tags),
             "LINKS_TO": sorted(links), "EMBEDS": sorted(embeds), "TAGGED": sorted(tagged),
             "SUBTAG_OF": sorted(subtags)}
    last = {n.key: n.path for n in order}
    return rep, graph, last
