import os
import sys

BUILD_PYTHON = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "python")
if BUILD_PYTHON not in sys.path and not any(p.endswith(os.path.join("build", "python")) for p in sys.path):
    sys.path.insert(0, BUILD_PYTHON)
