"""search.bm25, search.vector and search.hybrid through Client.cypher: every refusal, YIELD
renaming and defaults, the result, document and workspace budgets (each in a process of its own,
the settings being read once per process), and the answers against independent oracles: a
brute-force BM25 over the current nodes, and the fusion rules applied to the two legs fetched
separately."""
import itertools
import math
import os
import random
import subprocess
import sys
import textwrap

import pytest

import korvel

_clients = itertools.count()
DIM = 4


def ID(i):
    return f"00000000-0000-0000-0000-{i:012d}"


def client():
    return korvel.Client(f"memory://search-procs-{next(_clients)}")


def small_corpus():
    c = client()
    docs = {1: ("quick brown fox", [1.0, 0.0, 0.0, 0.0], "a"), 2: ("lazy dog", [0.0, 1.0, 0.0, 0.0], "b"),
            3: ("quick dog", [0.7, 0.7, 0.0, 0.0], "a"), 4: ("fox fox fox", [0.0, 0.0, 1.0, 0.0], "b")}
    for i, (body, emb, tag) in docs.items():
        c.upsert_node("Doc", ID(i), {"body": body, "emb": emb, "tag": tag, "year": 2000 + i})
    c.upsert_node("Other", ID(9), {"body": "quick fox", "emb": [1.0, 0.0, 0.0, 0.0]})
    c.commit()
    return c


def rows(c, query, params=None):
    return c.cypher(query, params or {}).rows()


def pairs(c, query, params=None):
    return [(r["id"], r["score"]) for r in rows(c, query, params)]


V = "query: [1.0, 0.0, 0.0, 0.0]"
B = "label: 'Doc', text_property: 'body', query: 'fox'"
H = "label: 'Doc', query_text: 'fox', text_property: 'body'"


@pytest.mark.parametrize("query,message", [
    ("CALL search.nearest({})", "unknown procedure `search.nearest` (supported: search.bm25, search.vector, search.hybrid)"),
    # search.bm25
    ("CALL search.bm25({label: 'Doc'}, 1)",
     "search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"),
    ("CALL search.bm25('Doc')",
     "search.bm25 expects a single map argument, e.g. {label: 'Note', text_property: 'body', query: $q}"),
    ("CALL search.bm25({text_property: 'body', query: 'x'})", "search.bm25 requires a `label` string"),
    ("CALL search.bm25({label: 1, text_property: 'body', query: 'x'})", "search.bm25 requires a `label` string"),
    ("CALL search.bm25({label: 'Doc', text_property: 'body'})", "search.bm25 requires a `query` string"),
    ("CALL search.bm25({label: 'Doc', text_properties: 'body', query: 'x'})",
     "search.bm25 `text_properties` must be a list of strings"),
    ("CALL search.bm25({label: 'Doc', text_properties: ['body', 2], query: 'x'})",
     "search.bm25 `text_properties` must be a list of strings"),
    # With both keys the list is used and `text_property` is not looked at.
    ("CALL search.bm25({label: 'Doc', text_properties: [], text_property: 'body', query: 'x'})",
     "search.bm25 `text_properties` must be non-empty"),
    ("CALL search.bm25({label: 'Doc', text_property: ['body'], query: 'x'})", "search.bm25 `text_property` must be a string"),
    ("CALL search.bm25({label: 'Doc', query: 'x'})",
     "search.bm25 requires `text_property` (string) or `text_properties` (list)"),
    (f"CALL search.bm25({{{B}, k: -1}})", "search.bm25 `k` must be a non-negative integer"),
    (f"CALL search.bm25({{{B}, k: 2.0}})", "search.bm25 `k` must be a non-negative integer"),
    (f"CALL search.bm25({{{B}, filter: 'x'}})", "`filter` must be a map of property \u2192 value or { op: value }"),
    (f"CALL search.bm25({{{B}, filter: {{}}}})", "`filter` must not be empty"),
    (f"CALL search.bm25({{{B}, k: 3, filter: {{n: {{}}}}}})",
     "`filter` `n`: a condition map needs at least one operator (eq|ne|gt|gte|lt|lte|in)"),
    (f"CALL search.bm25({{{B}, filter: {{n: {{`in`: 3}}}}}})", "`filter` `n.in` must be a list"),
    (f"CALL search.bm25({{{B}, filter: {{n: {{BETWEEN: 1}}}}}})",
     "`filter` `n`: unknown operator `between` (eq|ne|gt|gte|lt|lte|in)"),
    (f"CALL search.bm25({{{B}, filter: {{n: [1, null]}}}})",
     "`filter` values cannot be null (a null comparison matches no rows); omit the key instead"),
    (f"CALL search.bm25({{{B}, filter: {{n: date('2020-01-01')}}}})",
     "`filter` values must be scalars (string/number/bool) or lists of them"),
    (f"CALL search.bm25({{{B}}}) YIELD distance",
     "procedure `search.bm25` has no output column `distance` (available: node, score)"),
    # search.vector
    ("CALL search.vector()", "search.vector requires one map argument"),
    ("CALL search.vector([1])", "search.vector expects a single map argument"),
    # The unknown key is found before the missing label.
    ("CALL search.vector({top: 3})",
     "search.vector does not recognise the option `top`; allowed options: label, property, query, k, ef, metric, filter"),
    ("CALL search.vector({property: 'emb', query: [1.0]})", "search.vector requires a `label` string"),
    ("CALL search.vector({label: 'Doc', query: [1.0]})", "search.vector requires a `property` string"),
    ("CALL search.vector({label: 'Doc', property: 'emb', query: 'x'})",
     "search.vector requires a `query` vector (list or vector())"),
    ("CALL search.vector({label: 'Doc', property: 'emb'})", "search.vector requires a `query` vector (list or vector())"),
    (f"CALL search.vector({{label: 'Doc', property: 'emb', {V}, k: -1}})", "search.vector `k` must be a non-negative integer"),
    (f"CALL search.vector({{label: 'Doc', property: 'emb', {V}, ef: 'x'}})",
     "search.vector `ef` must be a non-negative integer"),
    (f"CALL search.vector({{label: 'Doc', property: 'emb', {V}, metric: 2}})", "`metric` must be a string"),
    (f"CALL search.vector({{label: 'Doc', property: 'emb', {V}, metric: 'Manhattan'}})",
     "unknown metric `manhattan` (cosine|dot|euclidean)"),
    (f"CALL search.vector({{label: 'Doc', property: 'emb', {V}}}) YIELD node, distance",
     "procedure `search.vector` has no output column `distance` (available: node, score)"),
    # search.hybrid
    ("CALL search.hybrid({label: 'Doc'}, {})", "search.hybrid requires one map argument"),
    ("CALL search.hybrid(1)", "search.hybrid expects a single map argument"),
    ("CALL search.hybrid({query: 'x'})",
     "search.hybrid does not recognise the option `query`; allowed options: label, query_text, text_property, "
     "text_properties, query_vector, vector_property, k, k_dense, k_sparse, ef, fusion, rrf_k, alpha, metric, filter"),
    ("CALL search.hybrid({query_text: 'x'})", "search.hybrid requires a `label` string"),
    (f"CALL search.hybrid({{{H}, k: -1}})", "search.hybrid `k` must be a non-negative integer"),
    (f"CALL search.hybrid({{{H}, k_dense: -1}})", "search.hybrid `k_dense` must be a non-negative integer"),
    (f"CALL search.hybrid({{{H}, k_sparse: 'x'}})", "search.hybrid `k_sparse` must be a non-negative integer"),
    (f"CALL search.hybrid({{{H}, ef: -2}})", "search.hybrid `ef` must be a non-negative integer"),
    (f"CALL search.hybrid({{{H}, metric: 'cos'}})", "unknown metric `cos` (cosine|dot|euclidean)"),
    (f"CALL search.hybrid({{{H}, rrf_k: 'x'}})", "search.hybrid `rrf_k` must be a number"),
    (f"CALL search.hybrid({{{H}, rrf_k: 0}})", "search.hybrid `rrf_k` must be > 0"),
    (f"CALL search.hybrid({{{H}, rrf_k: -1.0}})", "search.hybrid `rrf_k` must be > 0"),
    (f"CALL search.hybrid({{{H}, rrf_k: 0.0/0.0}})", "search.hybrid `rrf_k` must be > 0"),
    (f"CALL search.hybrid({{{H}, rrf_k: 1.0/0.0}})", "search.hybrid `rrf_k` must be finite"),
    (f"CALL search.hybrid({{{H}, alpha: '0.5'}})", "search.hybrid `alpha` must be a number"),
    (f"CALL search.hybrid({{{H}, alpha: 1.5}})", "search.hybrid `alpha` must be in [0, 1]"),
    (f"CALL search.hybrid({{{H}, alpha: -0.1}})", "search.hybrid `alpha` must be in [0, 1]"),
    (f"CALL search.hybrid({{{H}, alpha: 0.0/0.0}})", "search.hybrid `alpha` must be in [0, 1]"),
    ("CALL search.hybrid({label: 'Doc', query_vector: [1.0, 0.0, 0.0, 0.0]})",
     "search.hybrid dense leg needs both `query_vector` and `vector_property`"),
    ("CALL search.hybrid({label: 'Doc', vector_property: 'emb', query_text: 'x', text_property: 'body'})",
     "search.hybrid dense leg needs both `query_vector` and `vector_property`"),
    ("CALL search.hybrid({label: 'Doc'})",
     "search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg "
     "(query_text + text_property/properties)"),
    ("CALL search.hybrid({label: 'Doc', query_vector: 'x', vector_property: 'emb'})",
     "search.hybrid `query_vector` must be a list or vector()"),
    ("CALL search.hybrid({label: 'Doc', query_vector: [1.0, 0.0, 0.0, 0.0], vector_property: 3})",
     "search.hybrid `vector_property` must be a string"),
    ("CALL search.hybrid({label: 'Doc', query_text: 3, text_property: 'body'})", "search.hybrid `query_text` must be a string"),
    ("CALL search.hybrid({label: 'Doc', query_text: 'x', text_properties: [1]})",
     "search.hybrid `text_properties` must be a list of strings"),
    ("CALL search.hybrid({label: 'Doc', query_text: 'x', text_properties: []})",
     "search.hybrid `text_properties` must be non-empty"),
    ("CALL search.hybrid({label: 'Doc', query_text: 'x', text_property: 1})", "search.hybrid `text_property` must be a string"),
    # Reported after the dense leg ran.
    ("CALL search.hybrid({label: 'Doc', query_text: 'x', query_vector: [1.0, 0.0, 0.0, 0.0], vector_property: 'emb'})",
     "search.hybrid sparse leg requires `text_property` or `text_properties`"),
    (f"CALL search.hybrid({{{H}, fusion: 'Max'}})", "unknown fusion `max` (rrf|linear)"),
    (f"CALL search.hybrid({{{H}, fusion: ''}})", "unknown fusion `` (rrf|linear)"),
    (f"CALL search.hybrid({{{H}, filter: {{tag: null}}}})",
     "`filter` values cannot be null (a null comparison matches no rows); omit the key instead"),
    (f"CALL search.hybrid({{{H}}}) YIELD node, rank",
     "procedure `search.hybrid` has no output column `rank` (available: node, score)"),
])
def test_refusals(query, message):
    c = small_corpus()
    with pytest.raises(RuntimeError) as e:
        c.cypher(query)
    assert message in str(e.value)


def test_yield_renaming_defaults_and_zero_k():
    c = small_corpus()
    got = rows(c, f"CALL search.bm25({{{B}}}) YIELD node AS n, score RETURN n._id AS id, score")
    assert [r["id"] for r in got] == [ID(4), ID(1)]
    assert set(got[0]) == {"id", "score"}
    # Without YIELD both columns keep their names; an unknown key is ignored by search.bm25 only.
    got = rows(c, f"CALL search.bm25({{{B}, top: 1}})")
    assert [(set(r), r["node"]["id"]) for r in got] == [({"node", "score"}, ID(4)), ({"node", "score"}, ID(1))]
    got = rows(c, f"CALL search.bm25({{{B}}}) YIELD score AS s RETURN s")
    assert len(got) == 2 and got[0]["s"] > got[1]["s"] > 0.0
    # search.vector and search.hybrid default to k = 10, search.bm25 to every hit.
    for i in range(10, 30):
        c.upsert_node("Doc", ID(i), {"body": "fox", "emb": [1.0, 0.1 * i, 0.0, 0.0]})
    c.commit()
    assert len(rows(c, f"CALL search.vector({{label: 'Doc', property: 'emb', {V}}}) YIELD node RETURN node")) == 10
    assert len(rows(c, f"CALL search.hybrid({{{H}}}) YIELD node RETURN node")) == 10
    assert len(rows(c, f"CALL search.bm25({{{B}}}) YIELD node RETURN node")) == 22
    for call in (f"search.bm25({{{B}, k: 0}})", f"search.vector({{label: 'Doc', property: 'emb', {V}, k: 0}})",
                 f"search.hybrid({{{H}, k: 0}})", f"search.bm25({{{B}, k: 0, filter: {{tag: 'a'}}}})"):
        assert rows(c, f"CALL {call} YIELD node RETURN node") == []
    # Metric names in any case and their aliases.
    vec = "CALL search.vector({label: 'Doc', property: 'emb', query: [0.2, 1.0, 0.0, 0.0], metric: $m, k: 5}) " \
          "YIELD node, score RETURN node._id AS id, score"
    assert pairs(c, vec, {"m": "L2"}) == pairs(c, vec, {"m": "euclidean"})
    assert pairs(c, vec, {"m": "DOT_product"}) == pairs(c, vec, {"m": "dot"}) != pairs(c, vec, {"m": "Cosine"})
    # Parameters reach the map; a query of punctuation matches nothing.
    got = pairs(c, "CALL search.bm25({label: 'Doc', text_properties: $p, query: $q, k: 1}) YIELD node, score "
                   "RETURN node._id AS id, score", {"p": ["body", "body"], "q": "FOX"})
    assert len(got) == 1
    assert rows(c, "CALL search.bm25({label: 'Doc', text_property: 'body', query: '?!'}) YIELD node RETURN node") == []


def test_deleted_or_relabelled_hits_are_left_out_and_the_next_takes_their_place():
    c = small_corpus()
    c.tombstone_node("Doc", ID(4))
    c.commit()
    assert [i for i, _ in pairs(c, f"CALL search.bm25({{{B}}}) YIELD node, score RETURN node._id AS id, score")] == [ID(1)]
    got = pairs(c, f"CALL search.hybrid({{{H}, k: 1}}) YIELD node, score RETURN node._id AS id, score")
    assert [i for i, _ in got] == [ID(1)]


def test_filters_restrict_every_leg():
    c = small_corpus()
    q = "CALL search.bm25({label: 'Doc', text_property: 'body', query: 'quick fox dog', filter: $f%s}) " \
        "YIELD node, score RETURN node._id AS id, score"
    unfiltered = dict(pairs(c, q % "", {"f": {"year": {"gte": 0}}}))
    for f, want in [({"tag": "a"}, {ID(1), ID(3)}), ({"year": {"gte": 2002, "lt": 2004}}, {ID(2), ID(3)}),
                    ({"tag": ["b"], "year": 2004}, {ID(4)}), ({"missing": 1}, set())]:
        for k in ("", ", k: 10"):
            got = pairs(c, q % k, {"f": f})
            assert {i for i, _ in got} == want
            # The filter does not change the statistics: scores are the unfiltered ones.
            assert all(unfiltered[i] == s for i, s in got)
    got = pairs(c, "CALL search.hybrid({label: 'Doc', query_text: 'quick fox', text_property: 'body', "
                   "query_vector: [1.0, 0.0, 0.0, 0.0], vector_property: 'emb', filter: {tag: 'b'}}) "
                   "YIELD node, score RETURN node._id AS id, score")
    assert {i for i, _ in got} == {ID(4), ID(2)}


# ---- Oracles.

def tokens(text):
    """The analyzer for the corpora below: runs of ASCII letters and digits lower-cased, and runs
    of CJK ideographs as overlapping bigrams (a lone one, itself)."""
    out = []
    word = ""
    cjk = ""

    def end_cjk():
        nonlocal cjk
        if len(cjk) == 1:
            out.append(cjk)
        out.extend(cjk[i:i + 2] for i in range(len(cjk) - 1))
        cjk = ""

    for ch in text + " ":
        if ch.isascii() and ch.isalnum():
            end_cjk()
            word += ch.lower()
        elif "\u4e00" <= ch <= "\u9fff":
            if word:
                out.append(word)
                word = ""
            cjk += ch
        else:
            if word:
                out.append(word)
                word = ""
            end_cjk()
    return out


def holds(toks, phrase):
    return any(toks[at:at + len(phrase)] == phrase for at in range(len(toks) - len(phrase) + 1))


def bm25_oracle(docs, query_terms, k, keep=lambda i: True, phrases=()):
    """Okapi BM25 (k1 1.5, b 0.75) with the engine's order of operations, over the documents that
    hold text; statistics over every document, the filter applied after. A document must hold
    every phrase as consecutive tokens; phrase tokens score as terms."""
    lengths = {i: len(tokens(t)) for i, t in docs.items() if t is not None}
    n = len(lengths)
    avgdl = sum(lengths.values()) / n if n else 1.0
    counted = {i: tokens(docs[i]) for i in lengths}
    terms = sorted(set(query_terms) | {t for p in phrases for t in p})
    idf = {}
    for t in terms:
        df = sum(1 for toks in counted.values() if t in toks)
        idf[t] = math.log(((float(n) - float(df)) + 0.5) / (float(df) + 0.5) + 1.0)
    hits = []
    for i, toks in counted.items():
        if not keep(i) or not all(holds(toks, p) for p in phrases):
            continue
        score = 0.0
        for t in terms:
            tf = toks.count(t)
            if tf == 0:
                s = 0.0
            else:
                num = (float(tf) * 2.5) * idf[t]
                r = float(lengths[i]) / max(avgdl, 1.0)
                s = num / (((r * 0.75) + 0.25) * 1.5 + float(tf))
            score += s
        if score > 0.0 and math.isfinite(score):
            hits.append((-score, ID(i), score))
    hits.sort()
    hits = [(node, s) for _, node, s in hits]
    return hits if k is None else hits[:k]


VOCAB = ["ant", "bee", "cat", "dog", "Eel", "fox", "GNU", "日本", "東京都", "日本語"]


def random_text(rng):
    if rng.random() < 0.1:
        return None
    return " ".join(rng.choice(VOCAB) for _ in range(rng.randint(0, 6))) + rng.choice(["", ".", "!?"])


def bm25_call(c, query, k=None, filt=None):
    opts = "label: 'Doc', text_properties: ['body'], query: $q"
    if k is not None:
        opts += f", k: {k}"
    if filt is not None:
        opts += ", filter: $f"
    return pairs(c, f"CALL search.bm25({{{opts}}}) YIELD node, score RETURN node._id AS id, score",
                 {"q": query, "f": filt})


@pytest.mark.parametrize("indexed", [False, True])
def test_bm25_equals_brute_force_through_updates_tombstones_and_flushes(indexed):
    rng = random.Random(75 + indexed)
    c = client()
    if indexed:
        c.cypher("CREATE FULLTEXT INDEX doc_body ON :Doc(body)")
    docs, tags = {}, {}
    for rnd in range(5):
        for _ in range(40):
            i = rng.randrange(120)
            body = random_text(rng)
            tag = rng.choice("ab")
            props = {"tag": tag}
            if body is not None:
                props["body"] = body
            c.upsert_node("Doc", ID(i), props)
            docs[i], tags[i] = body, tag
        for i in rng.sample(sorted(docs), min(len(docs), 4)):
            c.tombstone_node("Doc", ID(i))
            del docs[i], tags[i]
        c.upsert_node("Other", ID(1000 + rnd), {"body": "cat dog 日本"})
        c.commit()
        if rnd % 2 == 1:
            c.flush()
        for _ in range(6):
            words = rng.sample(VOCAB, rng.randint(1, 3))
            query = " ".join(words)
            terms = [t for w in words for t in tokens(w)]
            phrases = []
            if rng.random() < 0.4:
                quoted = rng.sample(VOCAB, 2)
                query += ' "' + " ".join(quoted) + '"'
                phrases.append([t for w in quoted for t in tokens(w)])
            for k in (None, 1, 5, 1000):
                assert bm25_call(c, query, k) == bm25_oracle(docs, terms, k, phrases=phrases), (query, k)
            for k in (None, 3, 1000):
                assert bm25_call(c, query, k, {"tag": "a"}) == \
                    bm25_oracle(docs, terms, k, keep=lambda i: tags[i] == "a", phrases=phrases), (query, k)


def rrf(dense, sparse, rrf_k):
    acc = {}
    for lst in (dense, sparse):
        for r, (node, _) in enumerate(lst):
            t = float(r) + 1.0
            t = t + rrf_k
            acc[node] = 1.0 / t + acc.get(node, 0.0)
    return ordered_by_score(acc)


def linear(dense, sparse, alpha):
    acc = {}
    for lst, w in ((dense, alpha), (sparse, 1.0 - alpha)):
        if not lst:
            continue
        first, last = lst[0][1], lst[-1][1]
        span = first - last
        for node, s in lst:
            norm = 1.0 if span == 0.0 else (s - last) / span
            acc[node] = norm * w + acc.get(node, 0.0)
    return ordered_by_score(acc)


def ordered_by_score(acc):
    # Node ids here are canonical UUID texts, whose text order is their byte order.
    return sorted(acc.items(), key=lambda e: (-e[1], e[0]))


def test_hybrid_equals_the_fusion_rules_over_the_two_legs():
    rng = random.Random(105)
    c = client()
    for i in range(80):
        props = {"tag": rng.choice("ab")}
        if rng.random() < 0.9:
            props["body"] = random_text(rng) or "ant"
        if rng.random() < 0.9:
            props["emb"] = [float(rng.randint(-3, 3)) for _ in range(DIM)]
        c.upsert_node("Doc", ID(i), props)
    c.commit()
    for _ in range(12):
        text = " ".join(rng.sample(VOCAB, 2))
        vec = [float(rng.randint(-3, 3)) for _ in range(DIM)]
        metric = rng.choice(["cosine", "dot", "euclidean"])
        k = rng.choice([0, 1, 5, 30])
        kd, ks = rng.choice([None, 0, 3, 50]), rng.choice([None, 0, 3, 50])
        p = {"t": text, "v": vec, "m": metric}
        dense = pairs(c, f"CALL search.vector({{label: 'Doc', property: 'emb', query: $v, metric: $m, "
                         f"k: {8 * k if kd is None else kd}}}) YIELD node, score RETURN node._id AS id, score", p)
        sparse = pairs(c, f"CALL search.bm25({{label: 'Doc', text_property: 'body', query: $t, "
                          f"k: {8 * k if ks is None else ks}}}) YIELD node, score RETURN node._id AS id, score", p)
        extra = "".join(f", {name}: {v}" for name, v in (("k_dense", kd), ("k_sparse", ks)) if v is not None)
        for fusion, param, want in [("rrf", 60, rrf(dense, sparse, 60.0)), ("RRF", 0.5, rrf(dense, sparse, 0.5)),
                                    ("linear", 0.3, linear(dense, sparse, 0.3)),
                                    ("Linear", 1, linear(dense, sparse, 1.0))]:
            name = "rrf_k" if fusion.lower() == "rrf" else "alpha"
            got = pairs(c, f"CALL search.hybrid({{label: 'Doc', query_text: $t, text_property: 'body', "
                           f"query_vector: $v, vector_property: 'emb', metric: $m, k: {k}, fusion: '{fusion}', "
                           f"{name}: {param}{extra}}}) YIELD node, score RETURN node._id AS id, score", p)
            assert got == want[:k], (fusion, text, vec, metric, k, kd, ks)
    # A fusion that is not a string counts as absent: reciprocal rank with the default 60.
    p = {"t": "cat dog", "v": [1.0, 0.0, 0.0, 0.0]}
    dense = pairs(c, "CALL search.vector({label: 'Doc', property: 'emb', query: $v, k: 24}) "
                     "YIELD node, score RETURN node._id AS id, score", p)
    sparse = pairs(c, "CALL search.bm25({label: 'Doc', text_property: 'body', query: $t, k: 24}) "
                      "YIELD node, score RETURN node._id AS id, score", p)
    got = pairs(c, "CALL search.hybrid({label: 'Doc', query_text: $t, text_property: 'body', query_vector: $v, "
                   "vector_property: 'emb', k: 3, fusion: 7}) YIELD node, score RETURN node._id AS id, score", p)
    assert got == rrf(dense, sparse, 60.0)[:3]
    # The sparse leg alone.
    got = pairs(c, "CALL search.hybrid({label: 'Doc', query_text: $t, text_property: 'body', k: 5}) "
                   "YIELD node, score RETURN node._id AS id, score", p)
    assert got == rrf([], sparse[:40], 60.0)[:5]


BUDGET_SCRIPT = textwrap.dedent("""
    import sys, korvel
    c = korvel.Client("memory://budget")
    for i in range(4):
        c.upsert_node("Doc", f"00000000-0000-0000-0000-{i:012d}", {"body": "fox " * (i + 1)})
    c.commit()
    try:
        c.cypher("CALL search.bm25({label: 'Doc', text_property: 'body', query: 'fox'" + sys.argv[1] + "}) "
                 "YIELD node RETURN node")
        print("no error")
    except RuntimeError as e:
        print(e)
""")


@pytest.mark.parametrize("variable,value,options,message", [
    ("KORVEL_SEARCH_MAX_RESULT_BYTES", "640", "",
     "full-text search without a finite k requires an estimated 960 result bytes, exceeding "
     "KORVEL_SEARCH_MAX_RESULT_BYTES=640"),
    ("KORVEL_SEARCH_MAX_RESULT_BYTES", "640", ", k: 4", "no error"),
    ("KORVEL_BM25_MAX_DOCUMENT_BYTES", "10", ", k: 2",
     "exact full-text fallback document contains 12 UTF-8 bytes across its configured string fields, exceeding "
     "KORVEL_BM25_MAX_DOCUMENT_BYTES=10"),
    ("KORVEL_SEARCH_WORKSPACE_MAX_BYTES", "4096", ", k: 2",
     "exact full-text fallback requires"),
])
def test_budgets(variable, value, options, message):
    env = dict(os.environ, **{variable: value})
    done = subprocess.run([sys.executable, "-c", BUDGET_SCRIPT, options], env=env, text=True, capture_output=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert message in done.stdout
    if variable == "KORVEL_SEARCH_WORKSPACE_MAX_BYTES":
        assert "bytes of query workspace, but KORVEL_SEARCH_WORKSPACE_MAX_BYTES provides" in done.stdout
