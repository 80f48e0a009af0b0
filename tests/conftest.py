import importlib.util
import os
import sys

# Tests run against the build named by PYTHONPATH; fall back to the default build directory.
if importlib.util.find_spec("velkor") is None:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "python"))
