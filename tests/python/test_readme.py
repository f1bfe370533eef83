"""Every python block of the README runs as written, each in a fresh process and directory, so
the manual cannot drift from what the package does."""
import os
import re
import subprocess
import sys

import pytest

from readme_blocks import blocks

BLOCKS = blocks()


def test_the_readme_has_blocks_and_skips_only_with_a_reason():
    assert len(BLOCKS) >= 10
    assert all(reason for _, _, reason in BLOCKS if reason is not None)


@pytest.mark.parametrize("line,code,skip", BLOCKS, ids=[f"line{b[0]}" for b in BLOCKS])
def test_readme_block_runs(tmp_path, line, code, skip):
    if skip:
        pytest.skip(skip)
    env = dict(os.environ)
    env.pop("KORVEL_QUERY_MEMORY_BYTES", None)
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, f"README block at line {line} failed:\n{done.stderr}"


def test_every_setting_the_engine_reads_is_in_the_readme():
    root = os.path.join(os.path.dirname(__file__), "..", "..")

    names = set()
    for folder, _, files in os.walk(os.path.join(root, "src")):
        for f in files:
            if f.endswith((".cpp", ".h")):
                with open(os.path.join(folder, f), encoding="utf-8") as src:
                    names.update(re.findall(r'"(KORVEL_[A-Z0-9_]+)"', src.read()))
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    assert names, "no settings found in src"
    assert sorted(n for n in names if f"`{n}`" not in text) == []
