"""Surrogate propagation end to end: models against numerical propagation of the bound circuit and the
symbolic reference, the build's events, the model file and its hostile variants, the configuration."""
import json
import math
import os
import random
import struct
import zlib

import pytest

import velkor._accel_core as core
from tests.reference.circuits import Circuit, Gate
from tests.reference.circuits import SurrogateCircuit as PCircuit
from tests.reference.circuits import SurrogateGate as PGate
from tests.reference.symbolic import Coeff, MajoranaAlgebra, Node, PauliAlgebra, SymbolicTerms
from tests.termsum_files import run_isolated

FORMAT_CHANGED = "unrecognized or outdated surrogate model file (format changed); rebuild the model"


def random_pauli(rng, n, max_weight=2):
    x = z = 0
    for q in rng.sample(range(n), rng.randint(1, max_weight)):
        kind = rng.randint(1, 3)
        x |= (kind & 1) << q
        z |= (kind >> 1) << q
    return x, z


def random_circuit(rng, n, layers=4, gates=5, fixed_share=0.3, intermediate_share=0.0):
    out, k = [], 0
    for _ in range(layers):
        layer = []
        for _ in range(gates):
            x, z = random_pauli(rng, n)
            inter = bool(layer) and rng.random() < intermediate_share
            if rng.random() < fixed_share:
                layer.append(PGate(core.PauliString(x, z, n), None, rng.uniform(-3, 3), inter))
            else:
                layer.append(PGate(core.PauliString(x, z, n), k, is_intermediate=inter))
                k += 1
        out.append(layer)
    return PCircuit(out, k)


def bound(circuit, theta):
    return Circuit([[Gate(g.generator, theta[g.param_index] if g.param_index is not None else g.angle)
                     for g in layer] for layer in circuit.layers])


def observable(rng, n, terms=3):
    return core.PauliTermSum({core.PauliString(*random_pauli(rng, n, 3), n): rng.uniform(-1, 1) for _ in range(terms)})


@pytest.fixture(scope="module")
def built():
    rng = random.Random(7)
    n = 5
    circuit = random_circuit(rng, n)
    obs = observable(rng, n)
    state = 0b10110
    model = core.PauliSurrogatePropagator().build(obs, circuit, state)
    return circuit, obs, state, model


def test_model_matches_numerical_propagation_of_the_bound_circuit(built):
    circuit, obs, state, model = built
    rng = random.Random(3)
    numerical = core.PauliPropagator()
    sets = [[rng.uniform(-math.pi, math.pi) for _ in range(circuit.n_params)] for _ in range(20)]
    batch = model.evaluate_batch(sets)
    for theta, row in zip(sets, batch):
        expected = numerical.expectation_value(obs, bound(circuit, theta), state).expectation_value
        assert model.evaluate(theta) == pytest.approx(expected, abs=1e-12)
        assert row == pytest.approx(model.evaluate(theta), abs=1e-12)
    assert model.n_params == circuit.n_params
    assert repr(model) == "PauliSurrogateModel(n_terms=%d, n_params=%d)" % (model.n_terms, circuit.n_params)


def test_frequency_truncation_agrees_with_the_symbolic_reference():
    rng = random.Random(11)
    n = 4
    circuit = random_circuit(rng, n, layers=3, gates=4, fixed_share=0.25)
    obs = observable(rng, n, 2)
    # Merges off and no budget: the only truncation is the one of the final flush, as in the reference.
    schedule = core.FlushSchedule()
    schedule.merge_max_terms = None
    for limit in (0, 1, 2, 3):
        prop = core.PauliSurrogatePropagator(truncation=[core.FrequencyTruncator(frequency=limit)], schedule=schedule)
        model = prop.build(obs, circuit)
        ref = SymbolicTerms(PauliAlgebra, n, [((p.x, p.z), Coeff.const(c)) for p, c in obs.items()])
        for layer in reversed(circuit.layers):
            for g in reversed(layer):
                ref.apply((g.generator.x, g.generator.z), angle=getattr(g, "angle", None), param=g.param_index)
        ref.merge()
        ref.truncate_frequency(limit)
        for _ in range(5):
            theta = [rng.uniform(-3, 3) for _ in range(circuit.n_params)]
            assert model.evaluate(theta) == pytest.approx(ref.value(0, theta), abs=1e-12)


def truncation_case(rng, kind):
    """A small parametrised circuit with quarter and half turns among its fixed angles (they make the
    factor nodes of in-place rewrites), its observable and state; terms keyed as the reference keys them."""
    if kind == "pauli":
        n, alg, prop = 4, PauliAlgebra, core.PauliSurrogatePropagator

        def term():
            x, z = random_pauli(rng, n)
            return (x, z), core.PauliString(x, z, n)

        obs = core.PauliTermSum({core.PauliString(*random_pauli(rng, n, 3), n): rng.uniform(-1, 1) for _ in range(3)})
        items = [((p.x, p.z), c) for p, c in obs.items()]
        state = rng.randrange(1 << n)
    else:
        n, alg, prop = 6, MajoranaAlgebra, core.MajoranaSurrogatePropagator

        def term():
            mask = sum(1 << m for m in rng.sample(range(n), rng.choice([2, 2, 4])))
            return mask, core.MajoranaMonomial(mask, n)

        masks = {0b11, 0b1100, sum(1 << m for m in rng.sample(range(n), 2))}
        obs = core.MajoranaTermSum({core.MajoranaMonomial(m, n): rng.uniform(-1, 1) for m in masks})
        items = [(t.modes, c) for t, c in obs.items()]
        state = rng.randrange(1 << (n // 2))
    layers, gens, k = [], [], 0
    for _ in range(3):
        layer = []
        for _ in range(4):
            key, gen = term()
            if rng.random() < 0.4:
                special = rng.random() < 0.3
                angle = rng.choice([math.pi / 2, -math.pi / 2, math.pi]) if special else rng.uniform(-3, 3)
                layer.append(PGate(gen, None, angle))
            else:
                layer.append(PGate(gen, k))
                k += 1
            gens.append(key)
        layers.append(layer)
    return n, alg, prop, obs, items, PCircuit(layers, k), gens, state


@pytest.mark.parametrize("kind", ["pauli", "majorana"])
def test_coefficient_truncation_agrees_with_the_symbolic_reference(tmp_path, kind):
    # The cut by magnitude is decided from the bounds of the coefficient graph, not from its polynomial,
    # so the reference builds the same graph and cuts it. No budget: the final flush is the only
    # truncation. With a merge after every gate that appends, later gates wrap factors around merged
    # sums, which is where the graph's bounds differ from the monomials' own factors. The final flush
    # event gives the rows and monomials before and after the cut.
    rng = random.Random(17 if kind == "pauli" else 71)
    log = str(tmp_path / "events.jsonl")
    dropped_rows = cut_rows = 0
    for _ in range(6):
        n, alg, prop, obs, items, circuit, gens, state = truncation_case(rng, kind)
        for cutoff, freq, cadence in [(0.05, None, None), (0.2, None, None), (0.05, None, 1), (0.2, None, 1),
                                      (0.5, None, 1), (0.2, 2, 1)]:
            truncation = [core.CoefficientTruncator(coefficient=cutoff)]
            if freq is not None:
                truncation.append(core.FrequencyTruncator(frequency=freq))
            schedule = core.FlushSchedule()
            schedule.merge_max_terms = cadence
            model = prop(truncation=truncation, schedule=schedule, logger=core.Logger(log)).build(obs, circuit, state)
            ref = SymbolicTerms(alg, n, [(t, Node.const(c)) for t, c in items])
            walk = [g for layer in circuit.layers for g in layer]
            for g, gen in reversed(list(zip(walk, gens))):
                if ref.apply(gen, angle=getattr(g, "angle", None), param=g.param_index) and cadence:
                    ref.merge()
            ref.merge()
            before = {t: co.monomials() for t, co in ref.rows}
            ref.truncate(freq, cutoff)
            final = events(log)[-1]
            assert final["trigger"] == "final"
            assert (final["terms_before"], final["terms_after"]) == (len(before), len(ref.rows))
            assert (final["monomials_before"], final["monomials_after"]) == \
                (sum(before.values()), sum(co.monomials() for _, co in ref.rows))
            weighted = [co for t, co in ref.rows if abs(alg.basis_value(t, n, state)) > 1e-15]
            assert (model.n_terms, model.n_monomials) == (len(weighted), sum(co.monomials() for co in weighted))
            for _ in range(5):
                theta = [rng.uniform(-3, 3) for _ in range(circuit.n_params)]
                assert model.evaluate(theta) == pytest.approx(ref.value(state, theta), abs=1e-12)
            dropped_rows += len(before) - len(ref.rows)
            cut_rows += sum(co.monomials() < before[t] for t, co in ref.rows)
    # The cases really cut: whole rows and parts of kept coefficients.
    assert dropped_rows and cut_rows


def test_models_are_identical_for_every_thread_count(built):
    # The tape's layout follows the pool's chunking; the terms and every value they compute do not.
    circuit, obs, state, _ = built
    rng = random.Random(9)
    sets = [[rng.uniform(-3, 3) for _ in range(circuit.n_params)] for _ in range(5)]
    seen = set()
    for threads in (1, 3, 8):
        model = core.PauliSurrogatePropagator(n_threads=threads).build(obs, circuit, state)
        seen.add((model.n_terms, model.n_monomials, tuple(struct.pack("<d", v) for v in model.evaluate_batch(sets))))
    assert len(seen) == 1


def bits(values):
    return [struct.pack("<d", v) for v in values]


def test_evaluate_batch_equals_evaluate_bit_for_bit_at_every_batch_size(built):
    # Batches are evaluated in blocks of parameter vectors; sizes around the block widths give full
    # blocks, partial ones and vectors run one at a time. Edge angles included.
    circuit, _, _, model = built
    rng = random.Random(21)
    edge = [0.0, -0.0, math.pi, -1e6, 5e-324]
    for size in (1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 50):
        sets = [[rng.choice(edge) if rng.random() < 0.2 else rng.uniform(-4, 4) for _ in range(circuit.n_params)]
                for _ in range(size)]
        assert bits(model.evaluate_batch(sets)) == bits(model.evaluate(s) for s in sets), size


def test_save_then_load_evaluates_bit_identically(tmp_path, built):
    circuit, _, _, model = built
    path = str(tmp_path / "model.vksm")
    model.save(path)
    loaded = core.PauliSurrogateModel.load(path)
    assert (loaded.n_terms, loaded.n_params, loaded.n_monomials) == (model.n_terms, model.n_params, model.n_monomials)
    rng = random.Random(5)
    sets = [[rng.uniform(-3, 3) for _ in range(circuit.n_params)] for _ in range(10)]
    assert [struct.pack("<d", v) for v in loaded.evaluate_batch(sets)] == \
        [struct.pack("<d", v) for v in model.evaluate_batch(sets)]
    # Saving over the file replaces it.
    model.save(path)
    assert core.PauliSurrogateModel.load(path).n_terms == model.n_terms
    with pytest.raises(TypeError, match="argument 'path'"):
        model.save(tmp_path / "x")


def test_an_empty_model_is_a_32_byte_file(tmp_path):
    model = core.PauliSurrogatePropagator().build(core.PauliTermSum(), PCircuit([], 3))
    path = tmp_path / "empty"
    model.save(str(path))
    data = path.read_bytes()
    assert data == b"VKSM" + struct.pack("<IQQQ", 9, 3, 0, 0)
    loaded = core.PauliSurrogateModel.load(str(path))
    assert (loaded.n_terms, loaded.n_params, loaded.n_monomials) == (0, 3, 0)
    assert str(loaded.evaluate([0.0, 0.0, 0.0])) == "-0.0"
    assert loaded.evaluate_batch([]) == []


def gz(data):
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    return c.compress(data) + c.flush()


def model_file(ops, terms, n_params=1, tape_shards=None, term_shards=None):
    """A model file built by hand: ops as (tag, param, a, b), terms as (weight, register)."""
    def record(tag, param, a, b):
        if tag == 0:
            return struct.pack("<BQ", tag, a)
        if tag in (1, 2):
            return struct.pack("<BQQ", tag, a, b)
        return struct.pack("<BIQ", tag, param, a)
    tape_shards = tape_shards or ([gz(struct.pack("<Q", len(ops)) + b"".join(record(*o) for o in ops))] if ops else [])
    term_shards = term_shards or ([gz(b"".join(struct.pack("<dQ", w, r) for w, r in terms))] if terms else [])
    out = b"VKSM" + struct.pack("<IQ", 9, n_params)
    for shards in (tape_shards, term_shards):
        out += struct.pack("<Q", len(shards)) + b"".join(struct.pack("<Q", len(s)) for s in shards) + b"".join(shards)
    return out


ONE = struct.unpack("<Q", struct.pack("<d", 1.0))[0]


@pytest.mark.parametrize("ops, terms, message", [
    ([(0, 0, ONE, 0), (1, 0, 0, 1)], [(1.0, 1)], "op 1 reads register 1"),
    ([(0, 0, ONE, 0), (3, 0, 5, 0)], [(1.0, 1)], "op 1 reads register 5"),
    ([(0, 0, ONE, 0)], [(1.0, 1)], "term 0 reads register 1"),
])
def test_a_tape_reading_outside_itself_is_refused_at_load(tmp_path, ops, terms, message):
    path = tmp_path / "bad"
    path.write_bytes(model_file(ops, terms))
    with pytest.raises(OSError, match="corrupt CompiledCoeff tape: " + message):
        core.PauliSurrogateModel.load(str(path))


@pytest.mark.parametrize("shard, message", [
    (gz(struct.pack("<Q", 1) + bytes([7]) + bytes(16)), "unknown op tag 7"),
    (gz(struct.pack("<Q", 2) + struct.pack("<BQ", 0, ONE)), "claims 2 ops"),
    (gz(struct.pack("<Q", 1) + struct.pack("<BQ", 1, 0)), "cut short"),
    (gz(b"\x01\x02"), "no op count"),
    # Bytes after the last record are not decoded, but the stream is still checked to its trailer.
    (gz(struct.pack("<Q", 0) + bytes(100))[:-8] + bytes(8), "does not have a matching checksum"),
    (gz(struct.pack("<Q", 0) + bytes(100))[:-4], "failed to fill whole buffer"),
])
def test_malformed_tape_shards(tmp_path, shard, message):
    path = tmp_path / "bad"
    path.write_bytes(model_file([], [], tape_shards=[shard]))
    with pytest.raises(OSError, match=message):
        core.PauliSurrogateModel.load(str(path))


def test_a_failed_save_keeps_the_old_model(tmp_path):
    # The save stops at the file-size limit, well into the new model's bytes.
    directory = tmp_path / "models"
    directory.mkdir()
    target = directory / "model"
    target.write_bytes(model_file([(0, 0, ONE, 0)], [(1.0, 0)]))
    before = target.read_bytes()
    rng = random.Random(9)
    ops = [(0, 0, struct.unpack("<Q", struct.pack("<d", rng.random()))[0], 0) for _ in range(20000)]
    big = tmp_path / "big"
    big.write_bytes(model_file(ops, [(1.0, i) for i in range(20000)]))
    script = f"""
        import resource, signal
        import velkor._accel_core as core
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        m = core.PauliSurrogateModel.load({str(big)!r})
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            m.save({str(target)!r})
        except OSError as e:
            print(type(e).__name__, e)
    """
    out = run_isolated(script)
    assert out.stdout.strip() == "OSError File too large (os error 27)", out.stderr
    assert target.read_bytes() == before
    assert os.listdir(directory) == ["model"]


def test_a_shard_inflates_only_what_its_records_need(tmp_path):
    # A tape shard of no ops followed by 1 GiB of zeros, about 1 MB on disk.
    c = zlib.compressobj(6, zlib.DEFLATED, 31)
    parts = [c.compress(struct.pack("<Q", 0))]
    zeros = bytes(1 << 20)
    parts += [c.compress(zeros) for _ in range(1024)]
    parts.append(c.flush())
    path = tmp_path / "zeros"
    path.write_bytes(model_file([], [], tape_shards=[b"".join(parts)]))
    script = f"""
        import resource
        import velkor._accel_core as core
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        m = core.PauliSurrogateModel.load({str(path)!r})
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(m.n_terms, (after - before) // 1024)
    """
    out = run_isolated(script)
    assert out.returncode == 0, out.stderr
    n_terms, grown_mib = map(int, out.stdout.split())
    assert n_terms == 0 and grown_mib < 64, out.stdout


def test_term_shards_must_hold_whole_terms(tmp_path):
    path = tmp_path / "bad"
    path.write_bytes(model_file([], [], term_shards=[gz(bytes(17))]))
    with pytest.raises(OSError, match="not a whole number of terms"):
        core.PauliSurrogateModel.load(str(path))


def test_term_sums_in_order_and_independent_of_the_pool_size(tmp_path, monkeypatch):
    # 3000 terms, each Cos(θ_0) of its own constant: a batch sums them in term order from -0.0, exactly
    # as this loop does; evaluate splits the sum by size alone, so its bits are the same for every pool.
    rng = random.Random(4)
    consts = [rng.uniform(-1, 1) * 2.0 ** rng.randint(-30, 30) for _ in range(3000)]
    weights = [rng.choice([1.0, -1.0, 0.5]) for _ in consts]
    ops = []
    for c in consts:
        ops += [(0, 0, struct.unpack("<Q", struct.pack("<d", c))[0], 0), (3, 0, len(ops), 0)]
    path = tmp_path / "wide"
    path.write_bytes(model_file(ops, [(w, 2 * i + 1) for i, w in enumerate(weights)]))
    theta = [0.3, -2.0, 1.1]
    script = """
        import struct, velkor._accel_core as core
        m = core.PauliSurrogateModel.load(%r)
        print(struct.pack("<d", m.evaluate([%r])).hex(), " ".join(struct.pack("<d", v).hex() for v in m.evaluate_batch([[t] for t in %r])))
    """ % (str(path), theta[0], theta)
    seen = set()
    for threads in ("1", "3", "8"):
        monkeypatch.setenv("VELKOR_NUM_THREADS", threads)
        out = run_isolated(script)
        assert out.returncode == 0, out.stderr
        seen.add(out.stdout)
    assert len(seen) == 1
    single, batch = seen.pop().split(" ", 1)
    expected = []
    for t in theta:
        total = -0.0
        for w, c in zip(weights, consts):
            total += w * (math.cos(t) * c)
        expected.append(total)
    assert batch.split() == [struct.pack("<d", v).hex() for v in expected]
    exact = math.fsum(w * (math.cos(theta[0]) * c) for w, c in zip(weights, consts))
    assert struct.unpack("<d", bytes.fromhex(single))[0] == pytest.approx(exact, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("head, message", [
    (b"", "failed to fill whole buffer"),
    (b"VKSM\x09\x00\x00", "failed to fill whole buffer"),
    (b"VKSM" + struct.pack("<I", 8) + bytes(24), FORMAT_CHANGED),
    (b"VKSM" + struct.pack("<I", 10) + bytes(24), FORMAT_CHANGED),
    (b"VKSN" + struct.pack("<I", 9) + bytes(24), FORMAT_CHANGED),
])
def test_magic_version_and_short_files(tmp_path, head, message):
    path = tmp_path / "bad"
    path.write_bytes(head)
    with pytest.raises(OSError) as e:
        core.PauliSurrogateModel.load(str(path))
    assert str(e.value) == message and type(e.value) is OSError


def test_hostile_model_files_fail_cleanly_under_a_memory_limit(tmp_path, built):
    """Every truncation, bit flips and huge counts: an OSError or a model whose evaluation is safe."""
    _, _, _, model = built
    good = tmp_path / "good"
    model.save(str(good))
    script = """
    import random, struct, velkor._accel_core as core
    data = open(%r, "rb").read()
    path = %r
    n_params = %d
    variants = [data[:i] for i in range(len(data))]
    rng = random.Random(1)
    for _ in range(300):
        b = bytearray(data)
        i = rng.randrange(len(b))
        b[i] ^= 1 << rng.randrange(8)
        variants.append(bytes(b))
    huge = struct.pack("<Q", 2**62)
    variants.append(data[:16] + huge + data[24:])
    variants.append(data[:24] + huge + data[32:])
    ok = failed = 0
    for v in variants:
        open(path, "wb").write(v)
        try:
            m = core.PauliSurrogateModel.load(path)
        except OSError:
            failed += 1
            continue
        try:
            m.evaluate([0.5] * n_params)
        except ValueError:
            pass
        ok += 1
    print(ok, failed)
    """ % (str(good), str(tmp_path / "v"), model.n_params)
    result = run_isolated(script, limit_bytes=2 << 30)
    assert result.returncode == 0, result.stderr
    ok, failed = map(int, result.stdout.split())
    assert failed >= len(good.read_bytes())


def test_parameter_indices_beyond_n_params_need_values_before_evaluation():
    n = 2
    circuit = PCircuit([[PGate(core.PauliString(1, 0, n), 7)]], 2)
    model = core.PauliSurrogatePropagator().build(core.PauliTermSum({core.PauliString(0, 1, n): 1.0}), circuit)
    with pytest.raises(ValueError, match="params has 2 elements but model requires 8"):
        model.evaluate([0.1, 0.2])
    with pytest.raises(ValueError, match=r"param_sets\[1\] has 3 elements but model requires 8"):
        model.evaluate_batch([[0.0] * 8, [0.0] * 3])
    assert model.evaluate([0.0] * 7 + [0.4]) == pytest.approx(math.cos(0.4), abs=1e-15)


def test_evaluation_arguments():
    model = core.PauliSurrogatePropagator().build(core.PauliTermSum({core.PauliString(0, 1, 1): -0.5}),
                                                  PCircuit([[PGate(core.PauliString(1, 0, 1), 0)]], 2))
    assert model.evaluate([0, 0]) == -0.5
    assert model.evaluate([0.3, 0.0, 9.0]) == pytest.approx(-0.5 * math.cos(0.3))
    with pytest.raises(ValueError, match="params has 1 elements but model requires 2"):
        model.evaluate([1.0])
    with pytest.raises(TypeError, match="argument 'params'"):
        model.evaluate("ab")
    with pytest.raises(TypeError, match="argument 'param_sets'"):
        model.evaluate_batch(["ab"])
    with pytest.raises(TypeError, match="No constructor defined for PauliSurrogateModel"):
        core.PauliSurrogateModel()
    with pytest.raises(AttributeError):
        model.n_terms = 3


def events(path):
    return [json.loads(line) for line in open(path)]


def test_events_of_merge_threshold_deferral_and_final_flush(tmp_path):
    n = 3
    log = str(tmp_path / "events.jsonl")
    gens = [core.PauliString(1 << (q % n), 0, n) for q in range(4)]
    # One layer, processed last gate first: gate 3, gate 2 (intermediate next), gate 1, gate 0.
    layer = [PGate(gens[0], 0, qiskit_gate_idx=10), PGate(gens[1], 1, is_intermediate=True, qiskit_gate_idx=11),
             PGate(gens[2], 2, qiskit_gate_idx=12), PGate(gens[0], 3, qiskit_gate_idx=13)]
    obs = core.PauliTermSum({core.PauliString(0, 0b111, n): 1.0})
    prop = core.PauliSurrogatePropagator(truncation=[core.TermBudget(max_terms=4), core.CoefficientTruncator(coefficient=0.001)],
                                         logger=core.Logger(log))
    prop.build(obs, PCircuit([layer], 4))
    got = events(log)
    kinds = [e["event"] for e in got]
    # Gate 3 appends one row: a merge. Gate 2 reaches the budget but gate 1 is intermediate: deferred,
    # then flushed after gate 1. Gate 0 reaches it again. Then the final flush.
    assert kinds == ["gate", "surrogate_merge", "gate", "surrogate_flush_deferred", "gate", "surrogate_flush",
                     "gate", "surrogate_flush", "surrogate_flush"]
    assert list(got[0]) == ["event", "gate_idx", "layer_idx", "qiskit_gate_idx", "map_terms", "outbox_terms",
                            "monomials", "avg_ms_per_gate"]
    assert got[0]["avg_ms_per_gate"] is None and got[0]["qiskit_gate_idx"] == 13
    assert got[1] == {"event": "surrogate_merge", "gate_idx": 0, "layer_idx": 0, "qiskit_gate_idx": 13,
                      "terms_before": 2, "terms_after": 2, "monomials_after": 2}
    assert got[2]["monomials"] == 4 and got[2]["avg_ms_per_gate"] > 0
    assert got[3] == {"event": "surrogate_flush_deferred", "gate_idx": 1, "layer_idx": 0, "qiskit_gate_idx": 12,
                      "trigger": "threshold", "terms": 4, "monomials": 4, "reason": "intermediate_boundary"}
    flush = got[5]
    assert list(flush) == ["event", "gate_idx", "layer_idx", "qiskit_gate_idx", "trigger", "terms_before",
                           "terms_after", "terms_discarded", "monomials_before", "monomials_after",
                           "monomials_discarded", "frequency", "weight", "coefficient", "elapsed_ms"]
    assert (flush["gate_idx"], flush["trigger"], flush["qiskit_gate_idx"]) == (2, "threshold", 11)
    assert (flush["terms_before"], flush["terms_discarded"], flush["monomials_after"]) == (8, 0, 8)
    assert got[8]["trigger"] == "final" and (got[8]["gate_idx"], got[8]["layer_idx"]) == (4, 1)
    text = open(log).read()
    assert '"coefficient":1.000e-3,"elapsed_ms":' in text and '"frequency":null,"weight":null' in text


def test_a_deferred_flush_waits_through_a_run_of_intermediate_gates(tmp_path):
    n = 3
    log = str(tmp_path / "events.jsonl")
    gens = [core.PauliString(1 << q, 0, n) for q in range(n)]
    # Processed last gate first: gate 3 meets the budget with gates 2 and 1 still to come in its
    # operation. The flush is reported deferred once and runs after gate 1, with the trigger it had.
    layer = [PGate(gens[0], 0, qiskit_gate_idx=20), PGate(gens[1], 1, is_intermediate=True, qiskit_gate_idx=21),
             PGate(gens[2], 2, is_intermediate=True, qiskit_gate_idx=22), PGate(gens[0], 3, qiskit_gate_idx=23)]
    obs = core.PauliTermSum({core.PauliString(0, 0b111, n): 1.0})
    prop = core.PauliSurrogatePropagator(truncation=core.TermBudget(max_terms=2), logger=core.Logger(log))
    prop.build(obs, PCircuit([layer], 4))
    got = events(log)
    assert [e["event"] for e in got] == ["gate", "surrogate_flush_deferred", "gate", "gate", "surrogate_flush",
                                         "gate", "surrogate_flush", "surrogate_flush"]
    assert (got[1]["gate_idx"], got[1]["trigger"], got[1]["terms"]) == (0, "threshold", 2)
    assert (got[4]["gate_idx"], got[4]["trigger"], got[4]["qiskit_gate_idx"], got[4]["terms_before"]) == \
        (2, "threshold", 21, 8)
    assert [(e["gate_idx"], e["trigger"]) for e in got[6:]] == [(3, "threshold"), (4, "final")]


def fake_tqdm(monkeypatch, fail_updates):
    """A tqdm.auto whose bar raises KeyboardInterrupt from its first `fail_updates[0]` updates."""
    import sys
    import types
    fake = types.ModuleType("tqdm.auto")

    class Bar:
        def __init__(self, **kw):
            assert kw["desc"] == "Propagating through gates"

        def set_postfix(self, **kw):
            assert "monomials" in kw and "terms" in kw

        def update(self):
            if fail_updates[0] > 0:
                fail_updates[0] -= 1
                raise KeyboardInterrupt

        def close(self):
            pass
    fake.tqdm = Bar
    monkeypatch.setitem(sys.modules, "tqdm.auto", fake)


def test_monomial_threshold_and_a_reopened_log_after_a_failed_build(tmp_path, monkeypatch):
    n = 2
    log = str(tmp_path / "events.jsonl")
    fake_tqdm(monkeypatch, [1])
    prop = core.PauliSurrogatePropagator(truncation=core.MonomialBudget(max_monomials=1), logger=core.Logger(log),
                                         progress_bar=True)
    obs = core.PauliTermSum({core.PauliString(0, 1, n): 1.0})
    circuit = PCircuit([[PGate(core.PauliString(1, 0, n), 0, qiskit_gate_idx=5)]], 1)
    with pytest.raises(KeyboardInterrupt):
        prop.build(obs, circuit)  # leaves its gate and flush events buffered
    prop.build(obs, circuit)
    got = events(log)
    # Only the second build's events: the first build's buffer never reaches the new file.
    assert [e["event"] for e in got] == ["gate", "surrogate_flush", "surrogate_flush"]
    assert got[0]["avg_ms_per_gate"] is None
    assert got[1]["trigger"] == "monomial_threshold" and got[2]["trigger"] == "final"


def test_an_interrupted_build_leaves_the_propagator_usable(monkeypatch):
    fake_tqdm(monkeypatch, [1])
    rng = random.Random(2)
    circuit = random_circuit(rng, 3, layers=2, gates=3)
    obs = observable(rng, 3)
    prop = core.PauliSurrogatePropagator(progress_bar=True)
    with pytest.raises(KeyboardInterrupt):
        prop.build(obs, circuit)
    theta = [0.3] * circuit.n_params
    again = prop.build(obs, circuit)
    plain = core.PauliSurrogatePropagator().build(obs, circuit)
    assert again.evaluate(theta) == plain.evaluate(theta)


def test_gate_reader():
    n = 2
    obs = core.PauliTermSum({core.PauliString(0, 1, n): 1.0})
    prop = core.PauliSurrogatePropagator()

    class NoParam:
        generator = core.PauliString(1, 0, n)
        angle = 0.5
        is_intermediate = False
    with pytest.raises(AttributeError):
        prop.build(obs, PCircuit([[NoParam()]], 0))
    with pytest.raises(AttributeError):
        prop.build(obs, Circuit([[]]))  # no n_params
    g = PGate(core.PauliString(1, 0, n), 3)
    g.angle = "x"  # never read for a parameter
    assert prop.build(obs, PCircuit([[g]], 4)).evaluate([0, 0, 0, 0.25]) == pytest.approx(math.cos(0.25))
    for value, error in ((2**32, OverflowError), (-1, OverflowError), (1.5, TypeError)):
        with pytest.raises(error):
            prop.build(obs, PCircuit([[PGate(core.PauliString(1, 0, n), value)]], 1))
    with pytest.raises(TypeError, match="cannot be converted to 'PauliString'"):
        prop.build(obs, PCircuit([[PGate("X", 0)]], 1))
    fixed = prop.build(obs, PCircuit([[PGate(core.PauliString(1, 0, n), None, 1)]], 0))
    assert fixed.evaluate([]) == pytest.approx(math.cos(1.0))
    with pytest.raises(TypeError, match="argument 'observable': 'MajoranaTermSum' object cannot be converted to 'PauliTermSum'"):
        prop.build(core.MajoranaTermSum(), PCircuit([], 0))


def test_frequency_truncation_policy():
    P = core.FrequencyTruncationPolicy
    assert repr(P()) == ("FrequencyTruncationPolicy(max_frequency=None, weight_cutoff=None, "
                         "truncation_range=(None, 10000000), merge_max_terms=1)")
    p = P(merge_max_terms=None)
    assert p.merge_max_terms == 1
    p.merge_max_terms = None
    assert p.merge_max_terms is None
    assert P(truncation_range=(100, None)).truncation_range == (100, None)
    assert P(merge_max_terms=0).merge_max_terms == 0
    assert P(weight_cutoff=2**32 - 1).weight_cutoff == 2**32 - 1
    with pytest.raises(TypeError, match="argument 'truncation_range'"):
        P(truncation_range=[1, 2])
    with pytest.raises(ValueError, match="expected tuple of length 2, but got tuple of length 3"):
        P(truncation_range=(1, 2, 3))
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        P(weight_cutoff=2**32)
    with pytest.raises(OverflowError):
        P(max_frequency=-1)
    with pytest.raises(TypeError, match="argument 'max_frequency'"):
        P(max_frequency="a")
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del p.max_frequency
    with pytest.raises(TypeError, match="argument 'value'"):
        p.truncation_range = None
    assert P.__doc__ in ("", None)


def test_surrogate_propagator_configuration():
    S = core.PauliSurrogatePropagator
    p = S()
    assert p.truncators == [] and p.schedule.merge_max_terms == 1
    policy = core.FrequencyTruncationPolicy(max_frequency=4, weight_cutoff=3)
    p = S(truncation=policy)
    assert [repr(t) for t in p.truncators] == ["FrequencyTruncator(frequency=4)", "WeightTruncator(weight=3)",
                                                "TermBudget(max_terms=10000000, min_terms=None)"]
    assert S(truncation=policy, schedule=core.FlushSchedule(merge_max_terms=50)).schedule.merge_max_terms == 50
    p = S(schedule=core.FlushSchedule(merge_max_terms=3))
    p.set_truncation(core.FrequencyTruncationPolicy(merge_max_terms=7))
    assert p.schedule.merge_max_terms == 3 and len(p.truncators) == 1
    p.set_truncation()
    assert p.truncators == [] and p.schedule.merge_max_terms == 3
    off = core.FlushSchedule()
    off.merge_max_terms = None
    assert S(schedule=off).schedule.merge_max_terms is None
    with pytest.raises(TypeError):
        S(truncation="weight")
    with pytest.raises(TypeError, match="argument 'schedule'"):
        p.schedule = None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del p.schedule
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'Logger'"):
        S(logger=3)
    with pytest.raises(TypeError, match="argument 'progress_bar'"):
        S(progress_bar=1)
    assert S.__doc__.startswith("Back-propagates Pauli observables symbolically")


def test_majorana_model_matches_numerical_propagation():
    rng = random.Random(21)
    n_modes = 8
    layers, k = [], 0
    for _ in range(3):
        layer = []
        for _ in range(4):
            a, b = rng.sample(range(n_modes), 2)
            # Generators declared with another mode count: their parity rows are recomputed for the store's.
            gen = core.MajoranaMonomial((1 << a) | (1 << b), 12)
            if rng.random() < 0.3:
                layer.append(PGate(gen, None, rng.uniform(-3, 3)))
            else:
                layer.append(PGate(gen, k))
                k += 1
        layers.append(layer)
    circuit = PCircuit(layers, k)
    obs = core.MajoranaTermSum({core.MajoranaMonomial(0b11, n_modes): 0.7, core.MajoranaMonomial(0b1100, n_modes): -0.4})
    state = 0b0101
    model = core.MajoranaSurrogatePropagator().build(obs, circuit, state)
    assert repr(model).startswith("MajoranaSurrogateModel(n_terms=")
    numerical = core.MajoranaPropagator()
    sets = [[rng.uniform(-3, 3) for _ in range(k)] for _ in range(20)]
    for theta, row in zip(sets, model.evaluate_batch(sets)):
        expected = numerical.expectation_value(obs, bound(circuit, theta), state).expectation_value
        assert model.evaluate(theta) == pytest.approx(expected, abs=1e-12)
        assert row == pytest.approx(model.evaluate(theta), abs=1e-12)
    with pytest.raises(TypeError, match="cannot be converted to 'MajoranaTermSum'"):
        core.MajoranaSurrogatePropagator().build(core.PauliTermSum(), circuit)


def test_a_file_saved_from_one_model_class_loads_into_the_other(tmp_path, built):
    circuit, _, _, model = built
    path = str(tmp_path / "m")
    model.save(path)
    other = core.MajoranaSurrogateModel.load(path)
    assert type(other) is core.MajoranaSurrogateModel
    theta = [0.2] * circuit.n_params
    assert other.evaluate_batch([theta]) == model.evaluate_batch([theta])


def test_variational_example_runs_and_checks_itself():
    import subprocess
    import sys
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = subprocess.run([sys.executable, os.path.join(root, "examples", "variational_kicked_ising.py"), "--rows", "1",
                          "--cols", "4", "--steps", "2", "--points", "5"], capture_output=True, text=True, timeout=120,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert out.returncode == 0, out.stderr
    check = next(line for line in out.stdout.splitlines() if line.startswith("check at"))
    model, propagation = float(check.split("model ")[1].split(",")[0]), float(check.split("propagation ")[1])
    assert model == pytest.approx(propagation, abs=1e-9)
    assert "lowest energy" in out.stdout


def test_log_every_and_a_flush_that_stays_lossless(tmp_path):
    n = 3
    log = str(tmp_path / "events.jsonl")
    layer = [PGate(core.PauliString(1 << (q % n), 0, n), q) for q in range(7)]
    obs = core.PauliTermSum({core.PauliString(0, 0b111, n): 1.0})
    prop = core.PauliSurrogatePropagator(
        truncation=[core.FrequencyTruncator(frequency=2), core.TermBudget(min_terms=1000)],
        logger=core.Logger(log, log_every=3))
    model = prop.build(obs, PCircuit([layer], 7))
    got = events(log)
    assert [e["gate_idx"] for e in got if e["event"] == "gate"] == [0, 3, 6]
    final = got[-1]
    # Below min_terms the pass is lossless, and still reports the configured limit.
    assert (final["trigger"], final["frequency"], final["terms_discarded"], final["monomials_discarded"]) == \
        ("final", 2, 0, 0)
    theta = [0.4] * 7
    exact = core.PauliSurrogatePropagator().build(obs, PCircuit([layer], 7))
    assert model.evaluate(theta) == exact.evaluate(theta)
