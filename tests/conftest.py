import importlib.util
import os
import sys

# Tests run against the build named by PYTHONPATH; fall back to the default build directory.
if importlib.util.find_spec("velkor") is None:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "python"))


import pytest


def plugin_dir():
    """Directory of the test plug-in libraries of the build under test (VELKOR_TEST_PLUGIN_DIR overrides)."""
    override = os.environ.get("VELKOR_TEST_PLUGIN_DIR")
    if override:
        return override
    import velkor._accel_core as core

    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(core.__file__))))
    return os.path.join(build, "tests", "plugins")


@pytest.fixture
def plugin_path():
    """plugin_path("truncator") is the path of libvelkor_test_truncator.so (see tests/plugins/)."""

    def path(name):
        p = os.path.join(plugin_dir(), "libvelkor_test_%s.so" % name)
        assert os.path.exists(p), "test plug-in not built: " + p
        return p

    return path
