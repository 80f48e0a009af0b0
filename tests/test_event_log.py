"""The JSON Lines event log of PauliPropagator runs, line by line for small hand-checked circuits."""
import gc
import math
import re

import numpy as np
import pytest

import velkor._accel_core as core
from test_pauli_propagation import Circuit, Gate, make_sum

FLOAT = r"-?\d\.\d{%d}e-?[1-9]?\d*"
ELAPSED = re.compile(r'"elapsed_ms":(%s)}' % (FLOAT % 3))
AVG = re.compile(r'"avg_ms_per_gate":(%s)}' % (FLOAT % 6))


def f6(v):
    """A float in the log's form: six digits after the point, exponent without "+" or leading zeros."""
    mantissa, exponent = ("%.6e" % v).split("e")
    return "%se%d" % (mantissa, int(exponent))


def gate_line(gate_idx, layer_idx, qiskit, map_terms, outbox, first=False):
    q = "null" if qiskit is None else str(qiskit)
    avg = "null" if first else "AVG"
    return (f'{{"event":"gate","gate_idx":{gate_idx},"layer_idx":{layer_idx},"qiskit_gate_idx":{q},'
            f'"map_terms":{map_terms},"outbox_terms":{outbox},"avg_ms_per_gate":{avg}}}')


def trunc_line(gate_idx, layer_idx, qiskit, trigger, before, after, l1=0.0, mx=0.0, weight=None, coeff=0.0):
    q = "null" if qiskit is None else str(qiskit)
    w = "null" if weight is None else str(weight)
    return (f'{{"event":"truncation","gate_idx":{gate_idx},"layer_idx":{layer_idx},"qiskit_gate_idx":{q},'
            f'"trigger":"{trigger}","terms_before":{before},"terms_after":{after},'
            f'"terms_discarded":{before - after},"discarded_coeff_l1":{f6(l1)},"discarded_coeff_max":{f6(mx)},'
            f'"weight_cutoff":{w},"coeff_cutoff":{f6(coeff)},"elapsed_ms":ELAPSED}}')


def read_lines(path):
    """The file's lines with elapsed_ms and non-null avg_ms_per_gate checked for form and replaced."""
    with open(path, "rb") as f:
        text = f.read().decode()
    assert text == "" or text.endswith("\n")
    out = []
    for line in text.splitlines():
        assert " " not in line
        line = ELAPSED.sub('"elapsed_ms":ELAPSED}', line)
        line = AVG.sub('"avg_ms_per_gate":AVG}', line)
        out.append(line)
    return out


def x0(angle, qiskit=None, intermediate=False, n=1, qubit=0):
    return Gate(core.PauliString(1 << qubit, 0, n), angle, intermediate, qiskit)


def test_first_gate_merge_and_final_events(tmp_path):
    path = str(tmp_path / "log.jsonl")
    p = core.PauliPropagator(logger=core.Logger(path))
    p.propagate(make_sum({(0, 1): 1.0}, 1), Circuit([[x0(0.3, 5)]]))
    assert read_lines(path) == [
        gate_line(0, 0, 5, 1, 1, first=True),
        trunc_line(0, 0, 5, "merge", 2, 2),
        trunc_line(1, 1, 5, "final", 2, 2),
    ]


def test_log_every_three_over_seven_gates(tmp_path):
    path = str(tmp_path / "log.jsonl")
    p = core.PauliPropagator(logger=core.Logger(path, 3))
    # Z rotations commute with Z0: no rows are added, so only the final flush runs.
    layer = [Gate(core.PauliString(0, 1, 1), 0.3, False, q) for q in range(7)]
    p.propagate(make_sum({(0, 1): 1.0}, 1), Circuit([layer]))
    assert read_lines(path) == [
        gate_line(0, 0, 6, 1, 0, first=True),
        gate_line(3, 0, 3, 1, 0),
        gate_line(6, 0, 0, 1, 0),
        trunc_line(7, 1, 0, "final", 1, 1),
    ]


@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_threshold_flushes_report_what_the_cutoff_removed(tmp_path, dtype):
    path = str(tmp_path / "log.jsonl")
    a = math.acos(0.96)
    s, c = math.sin(a), math.cos(a)
    if dtype == "float32":  # factors rounded to f32 once, products in f32
        s, c = float(np.float32(s)), float(np.float32(c))
        cs, cc = float(np.float32(c) * np.float32(s)), float(np.float32(c) * np.float32(c))
    else:
        cs, cc = c * s, c * c
    schedule = core.FlushSchedule()
    schedule.merge_max_terms = None
    p = core.PauliPropagator(truncation=[core.TermBudget(max_terms=2), core.CoefficientTruncator(0.5)],
                             schedule=schedule, logger=core.Logger(path))
    evolved = p.propagate(make_sum({(0, 1): -1.0}, 1, dtype), Circuit([[x0(a, 1)], [x0(a, 2)]]))
    # Z -> cos(a) Z + sin(a) Y; each threshold flush drops the Y term (magnitudes count, not signs).
    assert [(t.x, t.z, v) for t, v in evolved.items()] == [(0, 1, -cc)]
    assert read_lines(path) == [
        gate_line(0, 0, 2, 1, 1, first=True),
        trunc_line(0, 0, 2, "threshold", 2, 1, s, s, None, 0.5),
        gate_line(1, 1, 1, 1, 1),
        trunc_line(1, 1, 1, "threshold", 2, 1, cs, cs, None, 0.5),
        trunc_line(2, 2, 1, "final", 1, 1, 0.0, 0.0, None, 0.5),
    ]


def test_min_terms_holds_truncation_back_but_not_the_statistics(tmp_path):
    path = str(tmp_path / "log.jsonl")
    a = math.acos(0.96)
    p = core.PauliPropagator(truncation=[core.TermBudget(min_terms=3), core.CoefficientTruncator(0.5)],
                             logger=core.Logger(path))
    p.propagate(make_sum({(0, 1): 1.0}, 1), Circuit([[x0(a)]]))
    assert read_lines(path) == [
        gate_line(0, 0, None, 1, 1, first=True),
        trunc_line(0, 0, None, "merge", 2, 2, math.sin(a), math.sin(a), None, 0.5),
        trunc_line(1, 1, None, "final", 2, 2, math.sin(a), math.sin(a), None, 0.5),
    ]


def test_intermediate_gate_defers_the_flush(tmp_path):
    path = str(tmp_path / "log.jsonl")
    p = core.PauliPropagator(truncation=core.WeightTruncator(2), logger=core.Logger(path))
    layer = [x0(0.3, 10, n=2, qubit=1), x0(0.3, 11, intermediate=True, n=2), x0(0.4, 12, n=2)]
    p.propagate(make_sum({(0, 1): 1.0}, 2), Circuit([layer]))
    assert read_lines(path) == [
        gate_line(0, 0, 12, 1, 1, first=True),  # no flush: the next gate is intermediate
        gate_line(1, 0, 11, 1, 3),
        trunc_line(1, 0, 11, "merge", 2, 2, weight=2),
        gate_line(2, 0, 10, 2, 0),  # X1 commutes with Z0 and Y0: nothing added, no flush
        trunc_line(3, 1, 10, "final", 2, 2, weight=2),
    ]


class Damping:
    def __init__(self):
        self.calls = 0

    def damping_factor(self, term_weight, active_modes):
        self.calls += 1
        return 0.5


def test_python_noise_flushes_before_every_layer(tmp_path):
    path = str(tmp_path / "log.jsonl")
    noise = Damping()
    p = core.PauliPropagator(noise=noise, truncation=core.CoefficientTruncator(1e-9), logger=core.Logger(path))
    p.propagate(make_sum({(0, 1): 1.0}, 1), Circuit([[x0(0.3, 1)], [], [x0(0.5, 7)]]))
    assert read_lines(path) == [
        trunc_line(0, 0, None, "noise", 1, 1),
        gate_line(0, 0, 7, 1, 1, first=True),
        trunc_line(0, 0, 7, "merge", 2, 2, coeff=1e-9),
        trunc_line(1, 1, 7, "noise", 2, 2),  # the empty layer is damped too
        trunc_line(1, 2, 7, "noise", 2, 2),
        gate_line(1, 2, 1, 2, 2),
        trunc_line(1, 2, 1, "merge", 2, 2, coeff=1e-9),  # terms_before counts after the merge
        trunc_line(2, 3, 1, "final", 2, 2, coeff=1e-9),
    ]
    assert noise.calls == 1 + 2 + 2


def test_each_run_starts_a_fresh_file(tmp_path):
    path = str(tmp_path / "log.jsonl")
    with open(path, "w") as f:
        f.write("left over\n")
    p = core.PauliPropagator(logger=core.Logger(path))
    p.propagate(make_sum({(0, 1): 1.0}, 1), Circuit([[x0(0.3, 1), x0(0.3, 2)]]))
    assert len(read_lines(path)) == 5
    p.propagate(make_sum({(0, 1): 1.0}, 1), Circuit([]))
    assert read_lines(path) == [trunc_line(0, 0, None, "final", 1, 1)]


def test_failed_run_leaves_its_lines_buffered_until_release(tmp_path):
    path = str(tmp_path / "log.jsonl")

    class FailsSecondTime:
        calls = 0

        def damping_factor(self, w, a):
            self.calls += 1
            if self.calls > 1:
                raise ValueError("noise failed")
            return 1.0

    p = core.PauliPropagator(noise=FailsSecondTime(), logger=core.Logger(path))
    with pytest.raises(ValueError, match="noise failed"):
        p.propagate(make_sum({(0, 1): 1.0}, 1), Circuit([[x0(0.3)], [x0(0.3)]]))
    assert read_lines(path) == []
    del p
    gc.collect()
    assert len(read_lines(path)) == 4  # noise, gate, merge, noise


def test_failed_writes_leave_the_run_alone(tmp_path):
    # Every write-out fails (a full device): the run and its result go on as without a log.
    obs = make_sum({(0, 1): 1.0}, 1)
    circuit = Circuit([[x0(0.3, g)] for g in range(400)])  # well over the buffer's 8 KiB of lines
    expected = core.PauliPropagator().expectation_value(obs, circuit).expectation_value
    p = core.PauliPropagator(logger=core.Logger("/dev/full"))
    for _ in range(2):
        assert p.expectation_value(obs, circuit).expectation_value == expected
    del p
    gc.collect()


def test_unwritable_log_path_fails_before_the_circuit_is_read(tmp_path):
    class CountingCircuit:
        reads = 0

        @property
        def layers(self):
            CountingCircuit.reads += 1
            return []

    p = core.PauliPropagator(logger=core.Logger(str(tmp_path / "missing" / "log.jsonl")))
    circuit = CountingCircuit()
    with pytest.raises(OSError) as err:
        p.expectation_value(make_sum({(0, 1): 1.0}, 1), circuit)
    assert type(err.value) is OSError
    assert str(err.value) == "No such file or directory (os error 2)"
    assert CountingCircuit.reads == 0
    # The propagator stays usable, and a propagator without a Logger writes nothing.
    assert core.PauliPropagator().expectation_value(make_sum({(0, 1): 1.0}, 1), circuit).expectation_value == 1.0
    assert not (tmp_path / "missing").exists()
