"""Hostile but realistic input: objects that change under our feet, lying length hints, stale buffers,
files that block, symbolic links that lead nowhere, runs that outgrow memory. Each case runs in a fresh
interpreter with a time limit, since before their fixes these crashed or hung it."""
import os
import textwrap

import pytest

from fresh_interpreter import run_fresh

TIMEOUT_S = 10

PRELUDE = "import sys; sys.path.insert(0, %r)\n" % os.path.dirname(os.path.abspath(__file__)) + """
import os, random, struct, subprocess, sys, tempfile, threading, time, zlib
import velkor._accel_core as core
from reference.circuits import Circuit, Gate

def interrupt_soon():
    # Ctrl-C in half a second, sent from outside: this interpreter may be stuck in a system call.
    subprocess.Popen(["/bin/sh", "-c", "sleep 0.5; kill -INT %d" % os.getpid()])

def fifo():
    path = os.path.join(tempfile.mkdtemp(), "fifo")
    os.mkfifo(path)
    return path

def saved_file(n_terms=3):
    path = os.path.join(tempfile.mkdtemp(), "sum.bin")
    core.PauliTermSum({core.PauliString(i, 0, 20): 1.0 for i in range(n_terms)}).save(path)
    with open(path, "rb") as f:
        return f.read()

def in_thread(fn):
    t = threading.Thread(target=fn, daemon=True)
    t.start()
    return t

def stall_after_half(path, data):
    # A writer that sends the first half of `data` into the FIFO and then never writes again.
    def feed():
        with open(path, "wb") as f:
            f.write(data[: len(data) // 2])
            f.flush()
            threading.Event().wait()
    in_thread(feed)

def hold_open(path):
    # A reader that opens the FIFO and never reads.
    def hold():
        with open(path, "rb"):
            threading.Event().wait()
    in_thread(hold)

def expect_interrupt(fn):
    start = time.monotonic()
    interrupt_soon()
    try:
        fn()
    except KeyboardInterrupt:
        # The signal comes half a second in; it must end the wait within a second.
        assert time.monotonic() - start < 1.5, time.monotonic() - start
        return
    raise AssertionError("not interrupted")

def model_file(n_ops):
    # A model of n_ops random constants, each a term: n_ops * 25 bytes that hardly compress.
    rng = random.Random(n_ops)
    tape = struct.pack("<Q", n_ops) + b"".join(struct.pack("<Bd", 0, rng.uniform(-1, 1)) for _ in range(n_ops))
    terms = b"".join(struct.pack("<dQ", 1.0, i) for i in range(n_ops))
    out = b"VKSM" + struct.pack("<IQ", 9, 0)
    for raw in (tape, terms):
        c = zlib.compressobj(6, zlib.DEFLATED, 31)
        blob = c.compress(raw) + c.flush()
        out += struct.pack("<QQ", 1, len(blob)) + blob
    return out

def model(n_ops):
    path = os.path.join(tempfile.mkdtemp(), "model")
    with open(path, "wb") as f:
        f.write(model_file(n_ops))
    return core.PauliSurrogateModel.load(path)

def loads_back(m, data=None):
    # The model saved to a regular file (or the bytes given) loads as the same model.
    path = os.path.join(tempfile.mkdtemp(), "model")
    if data is None:
        m.save(path)
    else:
        with open(path, "wb") as f:
            f.write(data)
    loaded = core.PauliSurrogateModel.load(path)
    return (loaded.n_terms, loaded.evaluate([])) == (m.n_terms, m.evaluate([]))

def layered(n_gates, n):
    return Circuit([[Gate(core.PauliString(1 << (g % n), 0, n), 0.3)] for g in range(n_gates)])

class Hinted(list):
    # A list whose len() says what the test wants.
    def __init__(self, items, hint):
        super().__init__(items)
        self.hint = hint
    def __len__(self):
        return self.hint
"""

CASES = {
    # A repr leaves long digits (and a long exponent) in the formatting buffer; the next one must not
    # read them.
    "repr after long digits": """
        table = [(1e5, "100000"), (1.5e17, "150000000000000000"), (1.0, "1"), (2.0, "2"), (0.25, "0.25"),
                 (1e-7, "0.0000001"), (-0.0, "-0"), (123456.789, "123456.789"),
                 (1e22, "10000000000000000000000"), (1 / 3, "0.3333333333333333")]
        for before in (0.1 + 0.2, 2.2250738585072014e-308, -1.7976931348623157e308):
            for value, text in table:
                repr(core.CoefficientTruncator(before))
                assert repr(core.CoefficientTruncator(value)) == f"CoefficientTruncator(coefficient={text})"
            repr(core.CoefficientTruncator(before))
            obs = core.PauliTermSum({core.PauliString(0, 1, 1): 1.0})
            result = core.PauliPropagator().expectation_value(obs, Circuit([]))
            assert repr(result).startswith("PropagationResult(expectation_value=1, "), repr(result)
    """,
    # to_bytes gives a list that the first item's __index__ empties.
    "to_bytes list emptied by __index__": """
        class I(int):
            to_bytes = lambda self, *a: lst
        class M:
            __index__ = lambda self: (lst.clear(), 1)[1]
        lst = [M(), 1, 1]
        assert core.PauliString(I(5), 0, 64).x == 0x010101
        lst = [M(), 2]
        obs = core.PauliTermSum({core.PauliString(0, 1, 16): 1.0})
        core.PauliPropagator().expectation_value(obs, Circuit([]), initial_state=I(5))
        lst = [M(), 1, 1]
        assert core.PauliString(0, I(5), 64).z == 0x010101
        lst = [M(), 1]
        monomial = core.MajoranaMonomial(I(5), 16)
        assert monomial.modes == 0x0101
        lst = [M(), 1]
        monomial.trace_with_fock_state(I(5))
    """,
    # to_bytes items whose __index__ drops the last reference to the other items.
    "to_bytes items freed by __index__": """
        class I(int):
            def to_bytes(self, *a):
                return holder.pop()
        class Free:
            def __index__(self):
                del seq[:]
                return 3
        seq = [Free()] + [int("255") + 1 - 1 for _ in range(7)]
        holder = [seq]
        assert core.PauliString(I(1), 0, 64).x == 0xffffffffffffff03
    """,
    # len() of the layers or of a layer is only a hint.
    "length hints of layers": """
        obs = core.PauliTermSum({core.PauliString(1, 0, 2): 1.0})
        for hint in (sys.maxsize, 2**40, 2**31, 0, -1):
            layer = Hinted([Gate(core.PauliString(0, 1, 2), 0.3)], hint)
            core.PauliPropagator().propagate(obs, Circuit(Hinted([layer, layer], hint)))
            core.PauliPropagator().propagate(obs, Circuit(Hinted([], hint)))
    """,
    # Blocking file calls let go of the interpreter lock and give way to Ctrl-C.
    "from_file on a FIFO without writer": """
        path = fifo()
        expect_interrupt(lambda: core.PauliTermSum.from_file(path))
    """,
    "from_file fed by a thread": """
        path, data = fifo(), saved_file()
        def feed():
            with open(path, "wb") as f:
                f.write(data)
        in_thread(feed)
        assert len(core.PauliTermSum.from_file(path)) == 3
    """,
    "streamer on a stalled writer": """
        path, data = fifo(), saved_file(5000)
        stall_after_half(path, data)
        streamer = core.PauliTermStreamer.from_file(path)
        expect_interrupt(lambda: list(streamer))
    """,
    "streamer resumes after an interrupt": """
        path, data = fifo(), saved_file(5000)
        regular = os.path.join(tempfile.mkdtemp(), "sum.bin")
        with open(regular, "wb") as f:
            f.write(data)
        go = threading.Event()
        def feed():
            with open(path, "wb") as f:
                f.write(data[: len(data) // 2])
                f.flush()
                go.wait()
                f.write(data[len(data) // 2 :])
        in_thread(feed)
        streamer = core.PauliTermStreamer.from_file(path)
        got = []
        def drain():
            for record in streamer:
                got.append(record)
        expect_interrupt(drain)
        assert 0 < len(got) < 5000
        go.set()
        drain()
        assert got == list(core.PauliTermStreamer.from_file(regular))
    """,
    "model load from a FIFO without writer": """
        path = fifo()
        expect_interrupt(lambda: core.PauliSurrogateModel.load(path))
        assert model(3).n_terms == 3
    """,
    "model load fed by a thread": """
        path, data = fifo(), model_file(20000)
        def feed():
            with open(path, "wb") as f:
                f.write(data)
        in_thread(feed)
        assert core.MajoranaSurrogateModel.load(path).n_terms == 20000
    """,
    "model load from a stalled writer": """
        path, data = fifo(), model_file(20000)
        stall_after_half(path, data)
        expect_interrupt(lambda: core.PauliSurrogateModel.load(path))
    """,
    "model save to a FIFO without reader": """
        path, m = fifo(), model(3)
        expect_interrupt(lambda: m.save(path))
        assert os.listdir(os.path.dirname(path)) == ["fifo"]
        assert loads_back(m)
    """,
    "model save to a stalled reader": """
        path, m = fifo(), model(20000)  # about 500 kB, more than a pipe holds
        hold_open(path)
        expect_interrupt(lambda: m.save(path))
        assert loads_back(m)
    """,
    "model save read by a thread": """
        path, m = fifo(), model(20000)
        got = []
        reader = in_thread(lambda: got.append(open(path, "rb").read()))
        m.save(path)
        reader.join()
        assert len(got) == 1 and loads_back(m, got[0])
    """,
    "save to a FIFO without reader": """
        path = fifo()
        expect_interrupt(lambda: core.PauliTermSum({core.PauliString(1, 0, 1): 1.0}).save(path))
        assert os.listdir(os.path.dirname(path)) == ["fifo"]
    """,
    "run with a Logger on a FIFO without reader": """
        path = fifo()
        obs = core.PauliTermSum({core.PauliString(1, 0, 2): 1.0})
        p = core.PauliPropagator(logger=core.Logger(path))
        expect_interrupt(lambda: p.propagate(obs, layered(4, 2)))
        got = []
        in_thread(lambda: got.append(open(path, "rb").read()))
        p.propagate(obs, layered(4, 2))
        del p
        for _ in range(100):
            if got:
                break
            import time; time.sleep(0.05)
        assert got and got[0].count(b"\\n") >= 4
    """,
    "run with a Logger on a stalled reader": """
        path = fifo()
        hold_open(path)
        obs = core.PauliTermSum({core.PauliString(1, 0, 2): 1.0})
        p = core.PauliPropagator(logger=core.Logger(path, log_every=1))
        circuit = layered(100000, 2)  # its events fill the pipe within milliseconds
        expect_interrupt(lambda: p.propagate(obs, circuit))
    """,
    # Saving through a symbolic link writes its target, also one that does not exist yet; a loop is
    # reported.
    "save through a dangling link": """
        directory = tempfile.mkdtemp()
        os.mkdir(os.path.join(directory, "sub"))
        sum_ = core.PauliTermSum({core.PauliString(1, 0, 1): 1.0})
        obs = core.PauliTermSum({core.PauliString(0, 1, 1): 1.0})
        for i, save in enumerate([sum_.save,
                                  lambda path: core.PauliPropagator().propagate(obs, Circuit([]), filename=path)]):
            link = os.path.join(directory, "link%d" % i)
            os.symlink("sub/../sub/target%d" % i, link)
            chain = os.path.join(directory, "chain%d" % i)
            os.symlink("link%d" % i, chain)
            save(chain)
            assert os.path.islink(link) and os.path.islink(chain)
            assert os.path.isfile(os.path.join(directory, "sub", "target%d" % i))
            assert len(core.PauliTermSum.from_file(chain)) == 1
        assert sorted(os.listdir(directory)) == ["chain0", "chain1", "link0", "link1", "sub"]
        assert sorted(os.listdir(os.path.join(directory, "sub"))) == ["target0", "target1"]
    """,
    "save through a link loop": """
        directory = tempfile.mkdtemp()
        a, b, c = (os.path.join(directory, n) for n in "abc")
        os.symlink("b", a)
        os.symlink("a", b)
        os.symlink("c", c)
        sum_ = core.PauliTermSum({core.PauliString(1, 0, 1): 1.0})
        obs = core.PauliTermSum({core.PauliString(0, 1, 1): 1.0})
        for path in (a, c):
            for save in (sum_.save,
                         lambda path: core.PauliPropagator().propagate(obs, Circuit([]), filename=path),
                         lambda path: core.PauliPropagator(logger=core.Logger(path)).propagate(obs, Circuit([]))):
                try:
                    save(path)
                except OSError as e:
                    assert type(e) is OSError and str(e).endswith("(os error 40)"), e
                else:
                    raise AssertionError("no error")
        assert sorted(os.listdir(directory)) == ["a", "b", "c"]
        assert all(os.path.islink(p) for p in (a, b, c))
    """,
    # A run that outgrows the memory it can get stops with MemoryError before the growth; the observable
    # and the propagator stay usable. The variable stands in for the machine's figures.
    "run outgrowing the memory": """
        os.environ["VELKOR_MEMORY_AVAILABLE_BYTES"] = str(4 << 20)
        n = 20
        obs = core.PauliTermSum({core.PauliString(0, (1 << n) - 1, n): 1.0})
        circuit = Circuit([[Gate(core.PauliString(1 << q, 0, n), 0.3)] for q in range(n)])
        p = core.PauliPropagator()
        try:
            p.propagate(obs, circuit)
        except MemoryError as e:
            text = str(e)
        else:
            raise AssertionError("no MemoryError")
        assert text.startswith("not enough memory to grow past ") and " terms: " in text, text
        reached = int(text.split()[6])
        assert 2**16 <= reached < 2**20, text
        assert obs.items() == [(core.PauliString(0, (1 << n) - 1, n), 1.0)]
        assert len(p.propagate(obs, Circuit(circuit.layers[:8]))) == 2**8
        del os.environ["VELKOR_MEMORY_AVAILABLE_BYTES"]
        assert len(p.propagate(obs, circuit)) == 2**n
    """,
}


@pytest.mark.parametrize("name", list(CASES))
def test_hostile_input(name):
    run_fresh(PRELUDE + textwrap.dedent(CASES[name]), TIMEOUT_S)
