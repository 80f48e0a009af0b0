import math
import os
import pathlib

import pytest

import velkor._accel_core as core

NativeTruncator = core.NativeTruncator
NativeNoiseModel = core.NativeNoiseModel


def is_loaded(path):
    """Whether the library is mapped into this process (ctypes would pin it, so look at the maps)."""
    real = os.path.realpath(path)
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(real) for line in maps)


@pytest.fixture
def plugin_log(tmp_path, monkeypatch):
    log = tmp_path / "plugin.log"
    monkeypatch.setenv("VELKOR_TEST_PLUGIN_LOG", str(log))

    def lines():
        return log.read_text().splitlines() if log.exists() else []

    return lines


def test_surfaces():
    for cls, first, create in ((NativeTruncator, "Truncation policy", "velkor_truncator_create"),
                               (NativeNoiseModel, "Noise model", "velkor_noise_create")):
        assert cls.__text_signature__ == "(path, config=None)"
        assert cls.__doc__ == (
            first + " backed by a dynamically loaded native (C/Accel/AOT-Julia)\nplugin.\n\nArguments:\n    path: "
            "Filesystem path to the plugin shared library (.so/.dylib/.dll).\n    config: Optional JSON string "
            "passed once to the plugin's\n            `" + create + "`, if it exports one.")
    assert NativeTruncator.keep_term.__text_signature__ == "($self, term_weight, coeff_magnitude, active_modes)"
    assert NativeTruncator.keep_term.__doc__ == "Delegate to the plugin's `velkor_truncator_keep`."
    assert NativeNoiseModel.damping_factor.__text_signature__ == "($self, term_weight, active_modes)"
    assert NativeNoiseModel.damping_factor.__doc__ == "Delegate to the plugin's `velkor_noise_damping_factor`."


@pytest.mark.parametrize("config,expected_create", [
    (None, "create truncator null"),
    ("", "create truncator []"),
    ("2 0.5", "create truncator [2 0.5]"),
    ('{"max_weight": "\u00e9"}', 'create truncator [{"max_weight": "\u00e9"}]'),
])
def test_truncator_loads_creates_destroys_and_unloads(plugin_path, plugin_log, config, expected_create):
    path = plugin_path("truncator")
    assert not is_loaded(path)
    t = NativeTruncator(path, config) if config is not None else NativeTruncator(path)
    assert is_loaded(path)
    assert plugin_log() == [expected_create]
    assert repr(t) == "NativeTruncator(<native plugin>)"
    del t
    assert not is_loaded(path)
    assert plugin_log() == [expected_create, expected_create.replace("create", "destroy").replace(" null", " [null]")]


@pytest.mark.parametrize("weight,coeff,modes", [
    (0, 1.0, 0), (2, 0.5, 0), (3, 0.5, 0), (2, 0.49, 0), (1, 0.6, 1), (1, 0.6, 2), (0, -1.0, 0),
    (2**32 - 1, 1.0, 0), (0, float("nan"), 0), (0, float("inf"), 2**32 - 1),
])
def test_keep_term_passes_values_unchanged(plugin_path, weight, coeff, modes):
    def keep(max_weight, min_coeff):
        return weight + modes <= max_weight and coeff >= min_coeff

    configured = NativeTruncator(plugin_path("truncator"), config="2 0.5")
    assert configured.keep_term(weight, coeff, modes) is keep(2, 0.5)
    assert configured.keep_term(term_weight=weight, coeff_magnitude=coeff, active_modes=modes) is keep(2, 0.5)
    stateless = NativeTruncator(plugin_path("truncator_stateless"), "ignored\0config")
    assert stateless.keep_term(weight, coeff, modes) is keep(3, 0.0)


def test_keep_term_argument_conversion(plugin_path):
    t = NativeTruncator(plugin_path("truncator"))
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        t.keep_term(2**32, 1.0, 0)
    with pytest.raises(OverflowError):
        t.keep_term(-1, 1.0, 0)
    with pytest.raises(TypeError, match="^argument 'term_weight': "):
        t.keep_term(1.0, 1.0, 0)
    with pytest.raises(TypeError, match="^argument 'coeff_magnitude': "):
        t.keep_term(1, "1.0", 0)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        t.keep_term(1, 1.0, 2**32)
    with pytest.raises(TypeError):
        t.keep_term(1, 1.0)
    assert t.keep_term(True, 1, False) is True


@pytest.mark.parametrize("name,config,position", [
    ("truncator", "a\0b", 1),
    ("truncator", "\u00e9\0x", 2),
    ("truncator", "\0", 0),
    ("noise", "\u4e2d\u6587\0", 6),
])
def test_nul_in_config_is_refused_before_create(plugin_path, plugin_log, name, config, position):
    cls = NativeTruncator if name == "truncator" else NativeNoiseModel
    path = plugin_path(name)
    with pytest.raises(ValueError) as e:
        cls(path, config)
    assert str(e.value) == "nul byte found in provided data at position: %d" % position
    assert plugin_log() == []
    assert not is_loaded(path)


def refusals():
    cases = []
    for kind, cls, required in (("truncator", NativeTruncator, "velkor_truncator_keep"),
                                ("noise", NativeNoiseModel, "velkor_noise_damping_factor")):
        version = "velkor_%s_abi_version" % kind
        cases += [
            (cls, kind + "_no_version", "%s plugin '{path}' does not export %s: " % (kind, version)),
            (cls, kind + "_bad_version",
             "%s plugin '{path}' targets ABI version %d, expected 1" % (kind, 2 if kind == "truncator" else 7)),
            (cls, kind + "_create_only", "%s plugin '{path}' must export both velkor_%s_create and velkor_%s_destroy,"
             " or neither" % (kind, kind, kind)),
        ]
    cases += [
        (NativeTruncator, "truncator_no_keep", "truncator plugin '{path}' does not export velkor_truncator_keep: "),
        (NativeTruncator, "truncator_destroy_only", "truncator plugin '{path}' must export both "
         "velkor_truncator_create and velkor_truncator_destroy, or neither"),
        (NativeNoiseModel, "noise_no_damping",
         "noise plugin '{path}' does not export velkor_noise_damping_factor: "),
    ]
    return cases


@pytest.mark.parametrize("cls,name,message", refusals())
def test_validation_refusals_unload_and_never_create(plugin_path, plugin_log, cls, name, message):
    path = plugin_path(name)
    with pytest.raises(ValueError) as e:
        cls(path, "some config")
    expected = message.format(path=path)
    assert str(e.value).startswith(expected)
    if expected.endswith(": "):  # the loader's description of the failed lookup follows
        assert len(str(e.value)) > len(expected)
    assert plugin_log() == []
    assert not is_loaded(path)


@pytest.mark.parametrize("cls,noun", [(NativeTruncator, "truncator"), (NativeNoiseModel, "noise")])
def test_load_failures(tmp_path, cls, noun):
    missing = str(tmp_path / "missing.so")
    with pytest.raises(OSError) as e:
        cls(missing)
    assert type(e.value) is OSError
    assert str(e.value).startswith("failed to load %s plugin '%s': " % (noun, missing))
    not_a_library = tmp_path / "text.so"
    not_a_library.write_text("hello")
    with pytest.raises(OSError, match="^failed to load %s plugin '" % noun):
        cls(str(not_a_library))
    # An empty path would name the main program, and a NUL byte would cut the path short.
    with pytest.raises(OSError) as e:
        cls("")
    assert str(e.value) == "failed to load %s plugin '': path is empty" % noun
    with pytest.raises(OSError) as e:
        cls(missing + "\0.so")
    assert str(e.value) == "failed to load %s plugin '%s\0.so': path contains a NUL byte" % (noun, missing)


def test_argument_types(plugin_path):
    path = plugin_path("truncator")
    with pytest.raises(TypeError, match="^argument 'path': 'bytes' object cannot be converted to 'PyString'$"):
        NativeTruncator(path.encode())
    with pytest.raises(TypeError, match="^argument 'path': "):
        NativeNoiseModel(pathlib.Path(path))
    with pytest.raises(TypeError, match="^argument 'config': 'int' object cannot be converted to 'PyString'$"):
        NativeTruncator(path, 5)
    with pytest.raises(TypeError):
        NativeTruncator()
    with pytest.raises(TypeError):
        NativeTruncator(path, None, 1)


def test_stateless_plugins_ignore_config(plugin_path, plugin_log):
    t = NativeTruncator(plugin_path("truncator_stateless"), "\0")
    n = NativeNoiseModel(plugin_path("noise_stateless"), "x\0y")
    assert t.keep_term(1, 1.0, 0) is True
    assert n.damping_factor(1, 0) == math.exp(-0.1)
    assert plugin_log() == []


@pytest.mark.parametrize("name,config,rate", [("noise", None, 0.1), ("noise", "0.5", 0.5),
                                              ("noise_no_batch", "0.25", 0.25), ("noise_batch_fails", None, 0.1)])
def test_noise_damping_factor(plugin_path, name, config, rate):
    n = NativeNoiseModel(plugin_path(name), config)
    for weight, modes in ((0, 0), (3, 0), (2, 1), (2**32 - 1, 0)):
        value = n.damping_factor(weight, modes)
        assert type(value) is float
        assert value == math.exp(-rate * weight) / (1 + modes)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        n.damping_factor(2**32, 0)
    with pytest.raises(TypeError, match="^argument 'active_modes': "):
        n.damping_factor(1, 0.5)
    assert repr(n).startswith("<velkor._accel_core.NativeNoiseModel object at ")


def test_noise_plugin_lives_with_its_model(plugin_path, plugin_log):
    path = plugin_path("noise")
    model = NativeNoiseModel(path, "0.3")
    p = core.PauliPropagator(noise=model)
    del model
    assert is_loaded(path) and plugin_log() == ["create noise [0.3]"]
    assert p.noise.damping_factor(1, 0) == math.exp(-0.3)
    del p
    assert plugin_log() == ["create noise [0.3]", "destroy noise [0.3]"]
    assert not is_loaded(path)


def test_truncator_plugin_is_shared_by_its_holders(plugin_path, plugin_log):
    path = plugin_path("truncator")
    t = NativeTruncator(path, "1 0")
    p = core.PauliPropagator(truncation=[t, core.WeightTruncator(4)])
    q = core.PauliPropagator(truncation=t)
    del t
    returned = p.truncators[0]
    assert type(returned) is NativeTruncator and repr(returned) == "NativeTruncator(<native plugin>)"
    assert returned.keep_term(1, 0.0, 0) is True and returned.keep_term(2, 0.0, 0) is False
    del p, q
    assert is_loaded(path) and plugin_log() == ["create truncator [1 0]"]
    del returned
    assert plugin_log() == ["create truncator [1 0]", "destroy truncator [1 0]"]
    assert not is_loaded(path)


def test_pipeline_replaced_by_set_truncation_releases_its_share(plugin_path, plugin_log):
    path = plugin_path("truncator")
    p = core.PauliPropagator(truncation=NativeTruncator(path))
    assert is_loaded(path)
    p.set_truncation(core.WeightTruncator(2))
    assert not is_loaded(path)
    assert plugin_log() == ["create truncator null", "destroy truncator [null]"]


def test_subclass_instances(plugin_path):
    class MyTruncator(NativeTruncator):
        pass

    class MyNoise(NativeNoiseModel):
        pass

    t = MyTruncator(plugin_path("truncator"), "5 0")
    assert t.keep_term(5, 0.0, 0) is True
    p = core.PauliPropagator(truncation=[t], noise=MyNoise(plugin_path("noise")))
    assert type(p.truncators[0]) is NativeTruncator
    assert type(p.noise) is MyNoise
