"""The engine's distance kernels against the sequential NumPy reference, bit for bit, on
thousands of random pairs: lengths that differ between query and row, denormals, values near the
f32 overflow limit, zeros of both signs. Usage: kernel_differential.py DRIVER [SEED]."""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vector_reference as ref  # noqa: E402

F32 = np.float32


def random_vector(rng, n):
    style = rng.integers(6)
    if style == 0:  # ordinary values
        v = rng.standard_normal(n)
    elif style == 1:  # denormals and values around the smallest normal
        v = rng.standard_normal(n) * 10.0 ** rng.uniform(-45, -36, n)
    elif style == 2:  # near the overflow limit: squares and sums overflow
        v = rng.standard_normal(n) * 10.0 ** rng.uniform(18, 38.5, n)
    elif style == 3:  # mixed magnitudes: rounding of every step matters
        v = rng.standard_normal(n) * 10.0 ** rng.uniform(-8, 8, n)
    elif style == 4:  # zeros of both signs, some non-zero
        v = np.where(rng.random(n) < 0.7, np.copysign(0.0, rng.standard_normal(n)),
                     rng.standard_normal(n))
    else:  # small integers: many exact ties and cancellations
        v = rng.integers(-3, 4, n).astype(np.float64)
    with np.errstate(all="ignore"):
        return np.clip(v, -3.4e38, 3.4e38).astype(F32)


def main():
    driver = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else int.from_bytes(os.urandom(4), "little")
    print(f"seed {seed}", flush=True)
    rng = np.random.default_rng(seed)
    records, expected = [], []
    count = 6000
    with np.errstate(all="ignore"):
        for i in range(count):
            kind = i % 6
            n = int(rng.integers(0, 40))
            m = n if rng.random() < 0.6 else int(rng.integers(0, 40))
            q = random_vector(rng, n)
            rec = [struct.pack("<BI", kind, len(q)), q.astype("<f4").tobytes()]
            if kind == 2:
                codes = rng.integers(-127, 128, m).astype(np.int8)
                if rng.random() < 0.1:
                    codes[:] = 0
                scale = F32(abs(random_vector(rng, 1)[0])) if m else F32(rng.random())
                rec.append(struct.pack("<I", m) + codes.tobytes() + struct.pack("<f", scale))
                want = ref.int8_cosine_distance(codes, scale, q)
            else:
                v = random_vector(rng, m)
                rec.append(struct.pack("<I", m) + v.astype("<f4").tobytes())
                if kind == 0:
                    want = ref.cosine_distance(q, v)
                elif kind == 1:
                    want = ref.euclidean_distance(q, v)
                else:
                    want = ref.exact_score(kind - 3, v, q)
            records.append(b"".join(rec))
            expected.append((kind, want))
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
        with open(src, "wb") as f:
            f.write(struct.pack("<I", count) + b"".join(records))
        subprocess.run([driver, "kernels", src, dst], check=True)
        got = np.frombuffer(open(dst, "rb").read(), dtype="<u8").reshape(count, 3)
    names = ["cosine", "euclidean", "int8 cosine", "exact cosine", "exact dot", "exact euclidean"]
    failures = 0
    for i, (kind, want) in enumerate(expected):
        if kind <= 2:
            bits = int(np.array(want, dtype=F32).view(np.uint32))
            values = [np.array(g & 0xFFFFFFFF, dtype=np.uint32).view(F32) for g in got[i]]
            nan = np.isnan(want)
        else:
            bits = int(np.array(want, dtype=np.float64).view(np.uint64))
            values = [np.array(g, dtype=np.uint64).view(np.float64) for g in got[i]]
            nan = np.isnan(want)
        for form, g, v in zip(("one-row", "batch first", "batch last"), got[i], values):
            same = (np.isnan(v) and nan) or int(g) == bits
            if not same:
                failures += 1
                if failures <= 10:
                    print(f"record {i} {names[kind]} {form}: got {v!r} ({int(g):#x}), "
                          f"want {want!r} ({bits:#x})")
    passed = count * 3 - failures
    print(f"{passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
