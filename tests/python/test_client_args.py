"""Argument binding, kind checks and value refusals of the Client call frame."""
import datetime as dt

import pytest

import korvel

ID = "0190a8f0-0000-7000-8000-000000000001"
ID2 = "0190a8f0-0000-7000-8000-000000000002"


@pytest.fixture
def client(tmp_path):
    return korvel.Client(f"file://{tmp_path}?ns=acme")


# (call, exception type, exact message)
BINDING = [
    (lambda c: c.upsert_node("L", ID), TypeError,
     "Client.upsert_node() missing 1 required positional argument: 'properties'"),
    (lambda c: c.upsert_node("L", ID, {}, 1), TypeError,
     "Client.upsert_node() takes 3 positional arguments but 4 were given"),
    (lambda c: c.upsert_node("L", ID, {}, x=1), TypeError,
     "Client.upsert_node() got an unexpected keyword argument 'x'"),
    (lambda c: c.upsert_node("L", ID, {}, label="M"), TypeError,
     "Client.upsert_node() got multiple values for argument 'label'"),
    (lambda c: c.upsert_edge("T", ID, ID2), TypeError,
     "Client.upsert_edge() missing 1 required positional argument: 'properties'"),
    (lambda c: c.tombstone_edge(), TypeError,
     "Client.tombstone_edge() missing 3 required positional arguments: 'edge_type', 'src', and 'dst'"),
    (lambda c: c.tombstone_node(id=ID), TypeError,
     "Client.tombstone_node() missing 1 required positional argument: 'label'"),
    # Surplus arguments, for every method.
    (lambda c: c.upsert_node_with_labels(["L"], ID, {}, 1), TypeError,
     "Client.upsert_node_with_labels() takes 3 positional arguments but 4 were given"),
    (lambda c: c.tombstone_node("L", ID, 1), TypeError,
     "Client.tombstone_node() takes 2 positional arguments but 3 were given"),
    (lambda c: c.upsert_edge("T", ID, ID2, {}, 1), TypeError,
     "Client.upsert_edge() takes 4 positional arguments but 5 were given"),
    (lambda c: c.tombstone_edge("T", ID, ID2, 1), TypeError,
     "Client.tombstone_edge() takes 3 positional arguments but 4 were given"),
    (lambda c: c.commit(5), TypeError, "Client.commit() takes no arguments (1 given)"),
    (lambda c: c.commit(x=1), TypeError, "Client.commit() takes no keyword arguments"),
    (lambda c: c.namespace_prefix(1, 2), TypeError,
     "Client.namespace_prefix() takes no arguments (2 given)"),
    (lambda c: c.store_repr(1, x=2), TypeError, "Client.store_repr() takes no keyword arguments"),
]

# Methods taken from the class get their receiver as the first argument; the frame checks it.
RECEIVERS = [
    (lambda c: korvel.Client.commit(5), TypeError, "'int' object cannot be converted to 'Client'"),
    (lambda c: korvel.Client.store_repr("x"), TypeError,
     "'str' object cannot be converted to 'Client'"),
    (lambda c: korvel.Client.upsert_node(None, "L", ID, {}), TypeError,
     "'NoneType' object cannot be converted to 'Client'"),
    (lambda c: korvel.Client.tombstone_edge([], "T", ID, ID2), TypeError,
     "'list' object cannot be converted to 'Client'"),
    # Arguments are bound before the receiver is looked at.
    (lambda c: korvel.Client.tombstone_node(5, "L"), TypeError,
     "Client.tombstone_node() missing 1 required positional argument: 'id'"),
    (lambda c: korvel.Client.commit(), TypeError,
     "unbound method Client.commit() needs an argument"),
    (lambda c: korvel.Client.upsert_edge(), TypeError,
     "unbound method Client.upsert_edge() needs an argument"),
]

KINDS = [
    # The first parameter of the wrong kind is reported, even when later ones are wrong too.
    (lambda c: c.upsert_node(5, "not-a-uuid", []), TypeError,
     "argument 'label': 'int' object cannot be converted to 'str'"),
    # Every kind check comes before every value conversion.
    (lambda c: c.upsert_node("L", "not-a-uuid", []), TypeError,
     "argument 'properties': 'list' object cannot be converted to 'dict'"),
    (lambda c: c.upsert_node("L", None, {}), TypeError,
     "argument 'id': 'NoneType' object cannot be converted to 'str'"),
    (lambda c: c.upsert_node_with_labels("AB", ID, {}), TypeError,
     "argument 'labels': 'str' object cannot be converted to 'list of str' (give a list, e.g. ['Person'])"),
    (lambda c: c.upsert_node_with_labels(5, ID, {}), TypeError,
     "argument 'labels': 'int' object cannot be converted to 'list of str'"),
    (lambda c: c.upsert_node_with_labels(["A", 1], ID, {}), TypeError,
     "argument 'labels': 'int' object cannot be converted to 'str'"),
    (lambda c: c.tombstone_node(1, "bad"), TypeError,
     "argument 'label': 'int' object cannot be converted to 'str'"),
    (lambda c: c.tombstone_edge(1, "bad", ID), TypeError,
     "argument 'edge_type': 'int' object cannot be converted to 'str'"),
    (lambda c: c.upsert_edge("T", ID, ID2, ()), TypeError,
     "argument 'properties': 'tuple' object cannot be converted to 'dict'"),
]

VALUES = [
    (lambda c: c.upsert_node("L", "abc", {}), ValueError,
     "invalid UUID 'abc': invalid length: expected length 32 for simple format, found 3"),
    (lambda c: c.upsert_node("L", "", {}), ValueError,
     "invalid UUID '': invalid length: expected length 32 for simple format, found 0"),
    (lambda c: c.upsert_node("L", "0190a8f0-0000-7000-8000", {}), ValueError,
     "invalid UUID '0190a8f0-0000-7000-8000': invalid group count: expected 5, found 4"),
    (lambda c: c.upsert_node("L", "0190a8f-00000-7000-8000-000000000001", {}), ValueError,
     "invalid UUID '0190a8f-00000-7000-8000-000000000001': invalid group length in group 0: expected 8, found 7"),
    (lambda c: c.tombstone_edge("T", ID, "abcd"), ValueError,
     "invalid UUID 'abcd': invalid length: expected length 32 for simple format, found 4"),
    (lambda c: c.upsert_node("L", ID, {"a": {}}), ValueError, "unsupported Python value: dict for property `a` (expected None, bool, int, float, str, bytes or a list of numbers)"),
    (lambda c: c.upsert_node("L", ID, {"a": ["x"]}), ValueError, "unsupported Python value: list for property `a` (expected None, bool, int, float, str, bytes or a list of numbers)"),
    (lambda c: c.upsert_node("L", ID, {"a": dt.date(2024, 1, 1)}), ValueError,
     "unsupported Python value: date for property `a` (expected None, bool, int, float, str, bytes or a list of numbers)"),
    (lambda c: c.upsert_node("L", ID, {"a": {1, 2}}), ValueError, "unsupported Python value: set for property `a` (expected None, bool, int, float, str, bytes or a list of numbers)"),
    # A vector that could be written but never read back is refused.
    (lambda c: c.upsert_node("L", ID, {"v": [1.0, float("nan")]}), ValueError,
     "type error: float vector element 1 is NaN; stored vector elements must be finite"),
    (lambda c: c.upsert_node("L", ID, {1: 2}), TypeError,
     "'int' object cannot be converted to 'str' (dict keys must be str)"),
]


@pytest.mark.parametrize("call,exc,message", BINDING + RECEIVERS + KINDS + VALUES)
def test_argument_errors(client, call, exc, message):
    with pytest.raises(exc) as e:
        call(client)
    assert type(e.value) is exc
    assert str(e.value) == message
    # A refused call stages nothing, takes no LSN and leaves the client usable.
    assert client.commit() is None
    client.upsert_node("L", ID, {})
    assert client.commit() == 1


def test_invalid_character_names_the_character(client):
    # The parser's reason names the first character that is neither a hex digit nor a hyphen,
    # and its byte position counted from 1.
    for text, char, pos in [("0190a8f0-0000-7000-8000-00000000000g", "g", 36), ("nope", "n", 1)]:
        with pytest.raises(ValueError) as e:
            client.upsert_node("L", text, {})
        assert str(e.value) == f"invalid UUID '{text}': invalid character: found `{char}` at {pos}"


def test_every_standard_id_form_is_accepted(client):
    forms = [ID, ID.upper(), ID.replace("-", ""), "{" + ID + "}", "urn:uuid:" + ID]
    for form in forms:
        client.upsert_node("L", form, {})
        client.tombstone_edge("T", form, form)
    assert client.commit() is not None


def test_methods_taken_from_the_class_take_the_receiver_first(client):
    korvel.Client.upsert_node(client, "L", ID, properties={})
    korvel.Client.tombstone_edge(client, "T", ID, ID2)
    assert korvel.Client.namespace_prefix(client) == client.namespace_prefix()
    assert korvel.Client.commit(client) == 2


class Impostor:
    """Claims to be a Client and a QueryResult to isinstance(), without being either."""

    @property
    def __class__(self):
        return korvel.Client


def test_the_receiver_check_looks_at_the_real_type(client):
    fake = Impostor()
    assert isinstance(fake, korvel.Client)
    calls = [
        lambda: korvel.Client.namespace_prefix(fake),
        lambda: korvel.Client.commit(fake),
        lambda: korvel.Client.upsert_node(fake, "L", ID, {}),
        lambda: korvel.Client.tombstone_edge(fake, "T", ID, ID2),
    ]
    for call in calls:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == "'Impostor' object cannot be converted to 'Client'"
    assert client.commit() is None


def test_every_parameter_by_keyword(client):
    client.upsert_node(properties={"a": 1}, id=ID, label="L")
    client.upsert_node_with_labels(labels=("A", "B"), id=ID2, properties={})
    client.upsert_edge(edge_type="T", src=ID, dst=ID2, properties={})
    client.tombstone_edge(dst=ID2, src=ID, edge_type="T")
    client.tombstone_node(id=ID, label="Other")
    assert client.commit() is not None


def test_subclasses_of_str_and_dict_are_accepted(client):
    class S(str):
        pass

    class D(dict):
        pass

    client.upsert_node(S("L"), S(ID), D(a=1))
    assert client.commit() is not None


def test_property_values_keep_their_kind_through_the_conversion_steps(client):
    # The first step that accepts a value decides its kind; plain built-in values take shortcuts
    # past the later steps, which subclasses must still reach.
    class FloatText(str):
        def __float__(self):
            return 2.5

    class Count(int):
        pass

    props = {"s": "text", "b": b"\x00\xff", "i": 7, "f": 0.25, "t": True, "n": None,
             "big": 2**70, "ft": FloatText("x"), "sub": Count(3)}
    client.upsert_node("L", ID, props)
    client.commit()
    got = client.lookup_node("L", ID)["properties"]
    assert got == {"s": "text", "b": b"\x00\xff", "i": 7, "f": 0.25, "t": True, "n": None,
                   "big": float(2**70), "ft": 2.5, "sub": 3}
    assert [type(got[k]) for k in ("i", "f", "t", "big", "ft", "sub")] == \
        [int, float, bool, float, float, int]


def test_unencodable_text_passes_the_encoding_error(client):
    with pytest.raises(UnicodeEncodeError):
        client.upsert_node("\ud800", ID, {})


def test_construction_argument_errors(tmp_path):
    cases = [
        (lambda: korvel.Client(), TypeError,
         "Client.__new__() missing 1 required positional argument: 'uri'"),
        (lambda: korvel.Client(5), TypeError,
         "argument 'uri': 'int' object cannot be converted to 'str'"),
        (lambda: korvel.Client("memory://a", 2.5), TypeError,
         "argument 'cache_bytes': 'float' object cannot be interpreted as an integer"),
        (lambda: korvel.Client("memory://a", cache_bytes="1"), TypeError,
         "argument 'cache_bytes': 'str' object cannot be interpreted as an integer"),
        (lambda: korvel.Client("memory://a", 1, 2), TypeError,
         "Client.__new__() takes from 1 to 2 positional arguments but 3 were given"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as e:
            call()
        assert str(e.value) == message
    for bad in [-1, 2**64]:
        with pytest.raises(OverflowError):
            korvel.Client("memory://a", cache_bytes=bad)
    for ok in [None, 0, 2**64 - 1]:
        korvel.Client("memory://a", cache_bytes=ok)
    korvel.Client(uri="memory://a", cache_bytes=None)
