import os

import pytest

import velkor._accel_core as core

Logger = core.Logger


def test_logger_surface():
    assert Logger.__text_signature__ == "(filename, log_every=1)"
    assert Logger.__doc__ == (
        "Structured event logger for propagator runs, writing JSON Lines to a file.\n\nArguments:\n    filename: Path "
        "to write the JSON Lines event log.\n    log_every: Emit a gate-event record every N gate applications "
        "(default 1).")
    assert Logger.filename.__doc__ is None and Logger.log_every.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (Logger,), {})
    log = Logger("a.jsonl")
    assert repr(log).startswith("<velkor._accel_core.Logger object at ")
    for name in ("filename", "log_every"):
        with pytest.raises(AttributeError):
            setattr(log, name, getattr(log, name))


@pytest.mark.parametrize("args,kwargs,filename,log_every", [
    (("run.jsonl",), {}, "run.jsonl", 1),
    (("run.jsonl", 0), {}, "run.jsonl", 1),
    (("run.jsonl", 5), {}, "run.jsonl", 5),
    ((), {"filename": "\u00e9v\u00e9nements.jsonl", "log_every": 2**64 - 1}, "\u00e9v\u00e9nements.jsonl", 2**64 - 1),
    ((type("S", (str,), {})("sub.jsonl"), True), {}, "sub.jsonl", 1),
])
def test_logger_values(args, kwargs, filename, log_every):
    log = Logger(*args, **kwargs)
    assert log.filename == filename and type(log.filename) is str
    assert log.log_every == log_every


def test_logger_creates_no_file(tmp_path):
    Logger(str(tmp_path / "events.jsonl"))
    Logger(str(tmp_path / "no" / "such" / "dir.jsonl"))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("args,exc,message", [
    ((b"run.jsonl",), TypeError, "argument 'filename': 'bytes' object cannot be converted to 'PyString'"),
    ((None,), TypeError, "argument 'filename': 'NoneType' object cannot be converted to 'PyString'"),
    (("\ud800.jsonl",), UnicodeEncodeError, None),
    (("run.jsonl", None), TypeError, "argument 'log_every': "),
    (("run.jsonl", 1.0), TypeError, "argument 'log_every': "),
    (("run.jsonl", -1), OverflowError, None),
    (("run.jsonl", 2**64), OverflowError, None),
    ((), TypeError, None),
    (("a", 1, 2), TypeError, None),
])
def test_logger_refusals(args, exc, message):
    with pytest.raises(exc) as e:
        Logger(*args)
    if message:
        assert str(e.value).startswith(message)


def test_propagation_result_surface():
    cls = core.PropagationResult
    assert cls.__doc__ == (
        "Result returned by `expectation_value`: per-gate term counts and the final expectation value.")
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError, match="^No constructor defined for PropagationResult$"):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
