import importlib
import importlib.machinery
import importlib.util
import inspect
import sys

import pytest

import korvel
from korvel import _lib


def test_module_publishes_exactly_the_classes_and_version():
    assert _lib.__all__ == ["Client", "QueryResult", "__version__"]
    assert _lib.__version__ == "2.2.1"


def test_a_second_initialisation_is_refused():
    # Under another package name the interpreter's cache of loaded extensions does not apply,
    # so the initialiser really runs a second time.
    name = "korvel_again._lib"
    loader = importlib.machinery.ExtensionFileLoader(name, _lib.__file__)
    spec = importlib.util.spec_from_file_location(name, _lib.__file__, loader=loader)
    with pytest.raises(ImportError, match="only once per interpreter process"):
        importlib.util.module_from_spec(spec)


@pytest.mark.parametrize("cls", [korvel.Client, korvel.QueryResult])
def test_class_shape(cls):
    name = cls.__name__
    assert korvel.__dict__[name] is _lib.__dict__[name]
    assert cls.__module__ == "korvel"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert not hasattr(cls, "__dict__") or "__dict__" not in cls.__dict__
    assert "__weakref__" not in cls.__dict__


def test_query_result_has_no_constructor():
    with pytest.raises(TypeError) as e:
        korvel.QueryResult()
    assert str(e.value) == "No constructor defined for QueryResult"


def test_query_result_members():
    for name in ["rows", "first", "to_arrow", "to_pandas", "to_polars"]:
        assert getattr(korvel.QueryResult, name).__text_signature__ == "($self)"
    assert korvel.QueryResult.first.__doc__ == (
        "First row as `dict[str, Any]` or `None` if the result is empty."
    )
    assert inspect.isgetsetdescriptor(inspect.getattr_static(korvel.QueryResult, "columns"))
    assert not hasattr(korvel.QueryResult, "__iter__")
    assert not hasattr(korvel.QueryResult, "__getitem__")


def test_client_signatures(tmp_path):
    assert korvel.Client.__text_signature__ == "(uri, cache_bytes=None)"
    assert "namespace" in korvel.Client.__doc__
    c = korvel.Client(f"file://{tmp_path}?ns=acme")
    expected = {
        "upsert_node": "(label, id, properties)",
        "upsert_node_with_labels": "(labels, id, properties)",
        "tombstone_node": "(label, id)",
        "upsert_edge": "(edge_type, src, dst, properties)",
        "tombstone_edge": "(edge_type, src, dst)",
        "commit": "()",
        "namespace_prefix": "()",
        "store_repr": "()",
    }
    for name, sig in expected.items():
        assert str(inspect.signature(getattr(c, name))) == sig, name
    # Docstrings say what a call does for its caller, in the caller's terms.
    assert korvel.Client.namespace_prefix.__doc__.startswith("The key prefix")
    assert korvel.Client.commit.__doc__.startswith("Make every staged write durable and visible")
    assert korvel.Client.upsert_node.__doc__.startswith("Stage a node with one label")
    assert korvel.Client.cache_stats.__doc__.startswith(
        "`(hits, misses, inserts, bytes in use)` of this client's table cache.")
    for name in (n for n in dir(korvel.Client) if not n.startswith("_")):
        doc = getattr(korvel.Client, name).__doc__
        assert doc, name
        for internal in ("WAL", "CAS", "SST", "memtable", "mutex", "LSN"):
            assert internal not in doc, (name, internal)
    with pytest.raises(AttributeError):
        c.anything = 1


def test_query_result_methods_check_their_receiver():
    for name in ["rows", "first", "to_arrow", "to_pandas", "to_polars"]:
        method = getattr(korvel.QueryResult, name)
        with pytest.raises(TypeError) as e:
            method(5)
        assert str(e.value) == "'int' object cannot be converted to 'QueryResult'"
        with pytest.raises(TypeError) as e:
            method()
        assert str(e.value) == f"unbound method QueryResult.{name}() needs an argument"


def test_query_result_methods_look_at_the_real_type_of_their_receiver():
    class Impostor:
        @property
        def __class__(self):
            return korvel.QueryResult

    fake = Impostor()
    assert isinstance(fake, korvel.QueryResult)
    for name in ["rows", "first", "to_arrow", "to_pandas", "to_polars"]:
        with pytest.raises(TypeError) as e:
            getattr(korvel.QueryResult, name)(fake)
        assert str(e.value) == "'Impostor' object cannot be converted to 'QueryResult'"


def test_the_module_cannot_be_initialised_again_by_a_fresh_import():
    # Dropping the module from sys.modules does not make a second initialisation possible.
    saved = sys.modules.pop("korvel._lib")
    try:
        with pytest.raises(ImportError, match="only once per interpreter process"):
            importlib.import_module("korvel._lib")
    finally:
        sys.modules["korvel._lib"] = saved
