"""Reference nearest-neighbour kernels in NumPy: every sum is sequential (np.add.accumulate from
-0.0, never np.sum, which adds pairwise) and every f32 step rounds to f32, so the results must
match the engine's kernels bit for bit."""
import numpy as np

F32 = np.float32
F64 = np.float64


def seq_sum(terms, dtype):
    acc = np.empty(len(terms) + 1, dtype=dtype)
    acc[0] = -0.0
    acc[1:] = terms
    return np.add.accumulate(acc)[-1]


def _clamp(s):
    if s < F32(-1):
        s = F32(-1)
    if s > F32(1):
        s = F32(1)
    return s


def _norm(x):
    s = seq_sum(x * x, F32)
    return s if len(x) == 0 else np.sqrt(s)


def cosine_distance(q, v):
    p = F32(_norm(q) * _norm(v))
    if p == 0:
        return F32(0) if np.all(q == 0) and np.all(v == 0) else F32(1)
    m = min(len(q), len(v))
    dot = seq_sum(q[:m] * v[:m], F32)
    return F32(F32(1) - _clamp(F32(dot / p)))


def euclidean_distance(q, v):
    m = min(len(q), len(v))
    if m == 0:
        return F32(-0.0)
    d = q[:m] - v[:m]
    return np.sqrt(seq_sum(d * d, F32))


def int8_cosine_distance(codes, scale, q):
    c = codes.astype(F32)
    m = min(len(c), len(q))
    dot = seq_sum(c[:m] * q[:m], F32)
    cc = seq_sum(c * c, F32)
    cs = F32((cc if len(c) == 0 else np.sqrt(cc)) * scale)
    qq = seq_sum(q * q, F32)
    p = F32(np.sqrt(qq) * cs)
    if p == 0:
        return F32(0) if cs == 0 and qq == 0 else F32(1)
    return F32(F32(1) - _clamp(F32(F32(scale * dot) / p)))


def exact_score(metric, row, query):
    r = row.astype(F64)
    q = query.astype(F64)
    m = min(len(r), len(q))
    if metric in (0, 1):
        dot = seq_sum(r[:m] * q[:m], F64)
        if metric == 1:
            return dot
        rr = seq_sum(r * r, F64)
        if len(q) == 0:
            return F64(0)
        qq = seq_sum(q * q, F64)
        if rr == 0 or qq == 0:
            return F64(0)
        return F64(dot / (np.sqrt(rr) * np.sqrt(qq)))
    if m == 0:
        return F64(-0.0)
    d = r[:m] - q[:m]
    return np.sqrt(seq_sum(d * d, F64))
