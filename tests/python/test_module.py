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
