import korvel


def test_version():
    assert korvel.__version__ == "2.2.1"
    assert korvel._lib.__version__ == "2.2.1"
