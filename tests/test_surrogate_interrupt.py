"""Ctrl-C and other Python threads while a surrogate model is compiled, which can take longer than the
walk through the circuit: the build must answer Ctrl-C there too, let other threads run, and leave the
propagator ready for the next build. Each case runs in a fresh interpreter with a time limit."""
import os
import textwrap

import pytest

from fresh_interpreter import run_fresh

TIMEOUT_S = 120

PRELUDE = "import sys; sys.path.insert(0, %r)\n" % os.path.dirname(os.path.dirname(os.path.abspath(__file__))) + """
import os, random, subprocess, tempfile, threading, time
import numpy as np
import velkor._accel_core as core
from tests.reference import dense

N = 7
# Sanitized code frees and allocates several times slower.
SLOW = 2.0 if os.environ.get("VELKOR_SANITIZED") else 1.0

class G:
    def __init__(self, x, z, param_index=None, angle=0.0):
        self.xz = (x, z)
        self.generator = core.PauliString(x, z, N)
        self.param_index = param_index
        if param_index is None:
            self.angle = angle
        self.is_intermediate = False

class C:
    def __init__(self, layers, n_params):
        self.layers = layers
        self.n_params = n_params

def ansatz(reps=4):
    # One layer of `reps` repetitions of RX(p) on every qubit, RZZ(0.7) on every bond of a chain, RY(p)
    # on every qubit, RXX(0.42) on every bond; each parametrised gate its own parameter. Its model takes
    # longer to compile than its walk.
    layer, k = [], 0
    for _ in range(reps):
        for q in range(N):
            layer.append(G(1 << q, 0, k)); k += 1
        layer += [G(0, 3 << q, None, 0.7) for q in range(N - 1)]
        for q in range(N):
            layer.append(G(1 << q, 1 << q, k)); k += 1
        layer += [G(3 << q, 0, None, 0.42) for q in range(N - 1)]
    return C([layer], k)

CIRCUIT = ansatz()
OBSERVABLE = core.PauliTermSum({core.PauliString(0, 1 << 4, N): 1.0})
LOG = os.path.join(tempfile.mkdtemp(), "events.jsonl")

def propagator():
    return core.PauliSurrogatePropagator(n_threads=4, logger=core.Logger(LOG))

def build(p, when_walked=None):
    # The build, and when_walked() called from another thread as soon as the final flush is in the event
    # log: from then on the build only compiles.
    walked = threading.Event()
    def watch():
        while not walked.is_set():
            with open(LOG) as f:
                if '"trigger":"final"' in f.read():
                    walked.set()
                    when_walked()
                    return
            time.sleep(0.005)
    if when_walked:
        open(LOG, "w").close()
        threading.Thread(target=watch, daemon=True).start()
    try:
        return p.build(OBSERVABLE, CIRCUIT)
    finally:
        walked.set()

def check_model(model, rng):
    # Against a dense simulation of the circuit bound to random angles.
    for _ in range(2):
        theta = [rng.uniform(-np.pi, np.pi) for _ in range(CIRCUIT.n_params)]
        layers = [[(g.xz[0], g.xz[1], theta[g.param_index] if g.param_index is not None else g.angle)
                   for g in layer] for layer in CIRCUIT.layers]
        want = dense.expectation({(0, 1 << 4): 1.0}, layers, N)
        assert abs(model.evaluate(theta) - want) < 1e-9, (model.evaluate(theta), want)
"""

# SIGINT once the walk is over, after SHARE of the time a full build spends compiling: KeyboardInterrupt
# from build within LIMIT seconds; the next build on the same propagator gives the model, and its own
# events.
INTERRUPT = """
p = propagator()
compiling = 0.0
if SHARE:
    marks = {}
    build(p, lambda: marks.setdefault("walked", time.perf_counter()))
    compiling = time.perf_counter() - marks["walked"]
senders = []
def interrupt():
    # From another process: a thread of this one would wait for the interpreter lock to send it. The
    # sender prints the time it sends at, so that its own start (slow on a busy machine, or with the
    # sanitizer's libraries preloaded) is not counted against the build; it starts without them.
    delay = SHARE * compiling
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    senders.append(subprocess.Popen(
        ["/bin/sh", "-c", "sleep %f; date +%%s.%%N; kill -INT %d" % (delay, os.getpid())],
        stdout=subprocess.PIPE, text=True, env=env))
try:
    build(p, interrupt)
except KeyboardInterrupt:
    answered = time.time()
    late = answered - float(senders[0].communicate()[0])
    assert late < LIMIT * SLOW, (late, compiling)
else:
    raise AssertionError("not interrupted")
model = build(p)
check_model(model, random.Random(1))
with open(LOG) as f:
    events = f.read().splitlines()
assert sum('"trigger":"final"' in e for e in events) == 1, events[-3:]
"""

CASES = {
    # Right after the walk: the compilation into a tape runs in the pool.
    "compilation": "SHARE, LIMIT = 0.0, 1.0\n" + INTERRUPT,
    # Late, mostly while the tape is made into the program that evaluation runs.
    "lowering": "SHARE, LIMIT = 0.6, 0.4\n" + INTERRUPT,
    # Another Python thread keeps running while the model is compiled, the lock released.
    "other thread runs": """
ticks = []
done = threading.Event()
def ticker():
    while not done.is_set():
        ticks.append(time.perf_counter())
        time.sleep(0.005)
marks = {}
t = threading.Thread(target=ticker, daemon=True)
t.start()
model = build(propagator(), lambda: marks.setdefault("walked", time.perf_counter()))
end = time.perf_counter()
done.set()
t.join()
assert end - marks["walked"] > 0.5
during = [s for s in ticks if s >= marks["walked"]] + [end]
gap = max(b - a for a, b in zip(during, during[1:]))
assert gap < 0.3 * SLOW, gap
check_model(model, random.Random(2))
""",
}


@pytest.mark.parametrize("name", list(CASES))
def test_surrogate_build_interrupt(name):
    run_fresh(PRELUDE + textwrap.dedent(CASES[name]), TIMEOUT_S)
