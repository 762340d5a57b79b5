import zovur


def test_version():
    assert zovur.__version__ == "1.0.0"
