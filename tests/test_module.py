import importlib
import subprocess
import sys
import textwrap

import pytest

import velkor._accel_core as core

# The registration order of the module's members; classes arrive with their subsystems, so the
# module lists the ones this build has, in this order.
TABLE_ORDER = [
    "accel_available", "MajoranaMonomial", "PauliString", "MajoranaTermSum", "MajoranaTermStreamer",
    "PauliTermSum", "PauliTermStreamer", "TruncationPolicy", "UniformNoiseModel", "GateNoiseModel",
    "NativeNoiseModel", "MajoranaPropagator", "PauliPropagator", "PropagationResult", "Logger",
    "FrequencyTruncationPolicy", "FlushSchedule", "FrequencyTruncator", "CoefficientTruncator",
    "WeightTruncator", "TermBudget", "MonomialBudget", "NativeTruncator", "Simplify", "PauliSurrogateModel",
    "MajoranaSurrogateModel", "PauliSurrogatePropagator", "MajoranaSurrogatePropagator", "hybrid_expectation",
]


def test_all_follows_table_order():
    assert core.__all__[0] == "accel_available"
    positions = [TABLE_ORDER.index(name) for name in core.__all__]
    assert positions == sorted(positions)
    assert len(set(core.__all__)) == len(core.__all__)
    for name in core.__all__:
        assert hasattr(core, name)
    assert core.__doc__ == ""


def test_reimport_returns_the_same_module():
    names = list(core.__all__)
    del sys.modules["velkor._accel_core"]
    again = importlib.import_module("velkor._accel_core")
    assert again is core
    assert again.__all__ == names
    sys.modules["velkor._accel_core"] = core


def test_accel_available():
    assert core.accel_available() is True
    assert core.accel_available.__text_signature__ == "()"
    assert core.accel_available.__doc__ is None or core.accel_available.__doc__ == ""
    assert core.accel_available.__self__ is core
    with pytest.raises(TypeError):
        core.accel_available(1)


def test_subinterpreter_import_is_refused():
    script = textwrap.dedent(
        """
        import sys
        sys.path[:0] = %r
        import velkor._accel_core
        import _xxsubinterpreters as si
        interp = si.create()
        si.run_string(interp, '''
        import sys
        sys.path[:0] = %r
        try:
            import velkor._accel_core
        except ImportError as e:
            print("refused:", "subinterpreters" in str(e))
        else:
            print("imported")
        ''')
        """
    ) % (sys.path[:3], sys.path[:3])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.stdout.strip() == "refused: True", out.stderr
