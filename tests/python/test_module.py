import korvel


def test_version():
    assert korvel.__version__ == "2.2.1"
    assert korvel._lib.__version__ == "2.2.1"


def test_pyarrow_pin_matches_the_build():
    # The extension links one libarrow soname (major, minor); the runtime requirement must not
    # admit a pyarrow that ships another one.
    import pathlib
    import re
    import tomllib

    project = tomllib.loads((pathlib.Path(__file__).parents[2] / "pyproject.toml").read_text())
    built = next(r for r in project["build-system"]["requires"] if r.startswith("pyarrow=="))
    major, minor = built.removeprefix("pyarrow==").split(".")[:2]
    (runtime,) = [d for d in project["project"]["dependencies"] if d.startswith("pyarrow")]
    assert re.fullmatch(rf"pyarrow~={major}\.{minor}\.0", runtime), runtime


def test_openssl_users_imported_after_korvel_work():
    # Arrow's Parquet library carries its own OpenSSL symbols; the system libcrypto must still
    # bind to itself, or the first hash after `import korvel` crashes the interpreter.
    import subprocess
    import sys

    code = "import korvel, hashlib, hmac; hashlib.sha256(b'x'); hmac.new(b'k', b'x', 'sha256').digest()"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
