# The progress bar as a run drives it, through a stand-in tqdm.auto module.
import sys
import types

import pytest

import velkor._accel_core as core
from reference.circuits import Circuit, Gate


class Bar:
    def __init__(self, calls, fail_update, **kwargs):
        self.calls = calls
        self.fail_update = fail_update
        calls.append(("create", (), kwargs))

    def set_postfix(self, *args, **kwargs):
        self.calls.append(("set_postfix", args, kwargs))

    def update(self, *args, **kwargs):
        self.calls.append(("update", args, kwargs))
        if self.fail_update:
            raise KeyError("update failed")

    def close(self, *args, **kwargs):
        self.calls.append(("close", args, kwargs))


@pytest.fixture
def fake_tqdm(monkeypatch):
    calls = []
    state = {"fail_update": False}
    module = types.ModuleType("tqdm.auto")
    module.tqdm = lambda *args, **kwargs: Bar(calls, state["fail_update"], *args, **kwargs)
    package = types.ModuleType("tqdm")
    package.auto = module
    monkeypatch.setitem(sys.modules, "tqdm", package)
    monkeypatch.setitem(sys.modules, "tqdm.auto", module)
    return calls, state


def circuit_3_2():
    z = core.PauliString(0, 1, 2)
    x0, x1 = core.PauliString(1, 0, 2), core.PauliString(2, 0, 2)
    return Circuit([[Gate(x0, 0.3), Gate(x1, 0.2), Gate(x0, 0.1)], [Gate(x1, 0.4), Gate(x0, 0.5)]])


def test_bar_follows_the_gates(fake_tqdm):
    calls, _ = fake_tqdm
    obs = core.PauliTermSum({core.PauliString(0, 1, 2): 1.0})
    result = core.PauliPropagator(progress_bar=True).expectation_value(obs, circuit_3_2())
    assert calls[0] == ("create", (), {"total": 5, "desc": "Propagating through gates"})
    body = calls[1:-1]
    assert [c[0] for c in body] == ["set_postfix", "update"] * 5
    assert all(c[1] == () for c in calls)
    assert [c[2] for c in body[0::2]] == [{"terms": n} for n in result.n_terms]
    assert all(c[2] == {} for c in body[1::2])
    assert calls[-1] == ("close", (), {})


def test_empty_circuit_gives_total_zero_and_one_close(fake_tqdm):
    calls, _ = fake_tqdm
    core.PauliPropagator(progress_bar=True).propagate(core.PauliTermSum(), Circuit([]))
    assert calls == [("create", (), {"total": 0, "desc": "Propagating through gates"}), ("close", (), {})]


def test_failing_update_ends_the_run_without_close(fake_tqdm):
    calls, state = fake_tqdm
    state["fail_update"] = True
    obs = core.PauliTermSum({core.PauliString(0, 1, 2): 1.0})
    with pytest.raises(KeyError, match="update failed"):
        core.PauliPropagator(progress_bar=True).propagate(obs, circuit_3_2())
    assert [c[0] for c in calls] == ["create", "set_postfix", "update"]


def test_flag_off_never_imports_tqdm(monkeypatch):
    monkeypatch.delitem(sys.modules, "tqdm", raising=False)
    monkeypatch.delitem(sys.modules, "tqdm.auto", raising=False)

    class Refuse:
        def find_spec(self, name, path=None, target=None):
            if name == "tqdm" or name.startswith("tqdm."):
                raise AssertionError("tqdm imported")
            return None

    monkeypatch.setattr(sys, "meta_path", [Refuse()] + sys.meta_path)
    obs = core.PauliTermSum({core.PauliString(0, 1, 2): 1.0})
    core.PauliPropagator().expectation_value(obs, circuit_3_2())
    assert "tqdm.auto" not in sys.modules


def test_missing_tqdm_fails_each_run_but_not_construction(monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    p = core.PauliPropagator(progress_bar=True)
    for _ in range(2):
        with pytest.raises(ImportError):
            p.propagate(core.PauliTermSum(), Circuit([]))
