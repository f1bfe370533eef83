"""The fenced python blocks of the README, for the test that runs them and for mypy.

A block directly under the line "<!-- readme: skip (reason) -->" is type-checked but not run
(it needs credentials or files of the reader's own).
"""
import pathlib
import re
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
_BLOCK = re.compile(r"^```python\n(.*?)^```\n", re.S | re.M)
_SKIP = re.compile(r"<!-- readme: skip \((.+?)\) -->\n$")


def blocks(text=None):
    """(first line number, code, skip reason or None) of every python block, in order."""
    text = README.read_text() if text is None else text
    out = []
    for m in _BLOCK.finditer(text):
        before = text[: m.start()]
        skip = _SKIP.search(before)
        out.append((before.count("\n") + 2, m.group(1), skip.group(1) if skip else None))
    return out


def write(folder):
    """Writes each block to `folder`/readme_<line>.py (for mypy); returns the paths."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for line, code, _ in blocks():
        path = folder / f"readme_{line}.py"
        path.write_text(code)
        paths.append(path)
    return paths


if __name__ == "__main__":
    for p in write(sys.argv[1]):
        print(p)
