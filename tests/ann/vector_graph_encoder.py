"""Test-only writer of single-object nearest-neighbour graphs ("KORVVG03"/"KORVVG04"), and the
graph the tests and benchmarks search: exact k nearest neighbours plus reverse edges, entered at
the medoid. The engine never writes these objects."""
import struct

import numpy as np


def node_id(i):
    return bytes([1] + [0] * 11) + struct.pack(">I", i)


def ordinal_of(id_bytes):
    return struct.unpack(">I", id_bytes[12:16])[0]


def _text(s):
    b = s.encode()
    return struct.pack("<Q", len(b)) + b


def encode_graph(metric, rows, adjacency, entry, *, dim=None, ids=None, int8=None,
                 filters=None, version=4):
    """rows: float32 matrix (or None with int8=(codes int8 matrix, scales float32));
    filters: {property: {key: ("sparse", ordinals) | ("dense", words)}}."""
    n = len(int8[0]) if int8 is not None else len(rows)
    if dim is None:
        dim = (int8[0] if int8 is not None else rows).shape[1]
    ids = ids if ids is not None else [node_id(i) for i in range(n)]
    out = [b"KORVVG04" if version == 4 else b"KORVVG03", struct.pack("<I", dim), _text(metric),
           struct.pack("<Q", len(ids)), b"".join(ids)]
    if int8 is not None:
        codes, scales = int8
        out.append(struct.pack("<IQ", 1, len(codes)))
        for row in codes:
            out.append(struct.pack("<Q", len(row)) + np.asarray(row, dtype=np.int8).tobytes())
        out.append(struct.pack("<Q", len(scales)) + np.asarray(scales, dtype="<f4").tobytes())
    else:
        out.append(struct.pack("<IQ", 0, len(rows)))
        for row in rows:
            out.append(struct.pack("<Q", len(row)) + np.asarray(row, dtype="<f4").tobytes())
    out.append(struct.pack("<Q", len(adjacency)))
    for lst in adjacency:
        out.append(struct.pack("<Q", len(lst)) + np.asarray(lst, dtype="<u4").tobytes())
    out.append(struct.pack("<I", entry))
    if version == 4:
        filters = filters or {}
        out.append(struct.pack("<Q", len(filters)))
        for prop, postings in filters.items():
            out.append(_text(prop) + struct.pack("<Q", len(postings)))
            for key, (kind, values) in postings.items():
                if kind == "sparse":
                    out.append(_text(key) + struct.pack("<IQ", 0, len(values)) +
                               np.asarray(values, dtype="<u4").tobytes())
                else:
                    out.append(_text(key) + struct.pack("<IQ", 1, len(values)) +
                               np.asarray(values, dtype="<u8").tobytes())
    return b"".join(out)


def mips_extend(rows):
    """The extra component of a dot-mips graph: all rows get the largest norm."""
    s = np.einsum("ij,ij->i", rows.astype(np.float64), rows.astype(np.float64))
    extra = np.sqrt(np.maximum(s.max() - s, 0.0))
    return np.hstack([rows, extra[:, None]]).astype(np.float32)


def knn_graph(rows, k=32, metric="cosine", block=2048):
    """Exact k nearest neighbours of every row (itself excluded) plus reverse edges, and the
    medoid (least total distance to all rows) as the entry."""
    x = rows.astype(np.float32)
    if metric == "cosine":
        norms = np.linalg.norm(x, axis=1, keepdims=True)
        x = x / np.where(norms == 0, 1, norms)
    sq = np.einsum("ij,ij->i", x, x)
    n = len(x)
    k = min(k, n - 1)
    neighbours = np.empty((n, k), dtype=np.int64)
    totals = np.zeros(n)
    for lo in range(0, n, block):
        hi = min(n, lo + block)
        if metric == "cosine":
            d = 1.0 - x[lo:hi] @ x.T
        else:
            d = np.sqrt(np.maximum(sq[lo:hi, None] + sq[None, :] - 2.0 * (x[lo:hi] @ x.T), 0))
        totals[lo:hi] = d.sum(axis=1)
        d[np.arange(hi - lo), np.arange(lo, hi)] = np.inf
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, axis=1).argsort(axis=1)
        neighbours[lo:hi] = np.take_along_axis(part, order, axis=1)
    lists = [list(map(int, row)) for row in neighbours]
    members = [set(lst) for lst in lists]
    for i in range(n):
        for j in neighbours[i]:
            j = int(j)
            if i not in members[j]:
                members[j].add(i)
                lists[j].append(i)
    return lists, int(np.argmin(totals))
