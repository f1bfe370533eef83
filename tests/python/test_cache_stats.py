"""The client's own cache set: cache_stats of fresh clients and of a zero-byte cache."""
import pytest

import korvel


@pytest.mark.parametrize("cache_bytes", [None, 0, 1 << 20])
def test_fresh_client_reports_nothing(cache_bytes):
    client = korvel.Client("memory://stats", cache_bytes=cache_bytes)
    assert client.cache_stats() == (0, 0, 0, 0)


def test_stats_are_per_client_and_take_no_arguments():
    a = korvel.Client("memory://one")
    b = korvel.Client("memory://two", 0)
    a.upsert_node("Person", "0190a8f0-0000-7000-8000-000000000001", {"name": "ann"})
    a.commit()
    assert a.cache_stats() == (0, 0, 0, 0)
    assert b.cache_stats() == (0, 0, 0, 0)
    with pytest.raises(TypeError):
        a.cache_stats(1)
