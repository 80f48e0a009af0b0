// Loading of native plug-ins and their two Python classes.
#include "module/plugins.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "module/settings.h"

namespace velkor {

namespace {

// clang-format off
constexpr const char* kTruncatorDoc =
    "Truncation policy backed by a dynamically loaded native (C/Accel/AOT-Julia)\n"
    "plugin.\n"
    "\n"
    "Arguments:\n"
    "    path: Filesystem path to the plugin shared library (.so/.dylib/.dll).\n"
    "    config: Optional JSON string passed once to the plugin's\n"
    "            `velkor_truncator_create`, if it exports one.";
// clang-format on

// clang-format off
constexpr const char* kNoiseDoc =
    "Noise model backed by a dynamically loaded native (C/Accel/AOT-Julia)\n"
    "plugin.\n"
    "\n"
    "Arguments:\n"
    "    path: Filesystem path to the plugin shared library (.so/.dylib/.dll).\n"
    "    config: Optional JSON string passed once to the plugin's\n"
    "            `velkor_noise_create`, if it exports one.";
// clang-format on

// clang-format off
constexpr const char* kKeepTermDoc =
    "keep_term($self, term_weight, coeff_magnitude, active_modes)\n"
    "--\n"
    "\n"
    "Delegate to the plugin's `velkor_truncator_keep`.";
// clang-format on

// clang-format off
constexpr const char* kDampingFactorDoc =
    "damping_factor($self, term_weight, active_modes)\n"
    "--\n"
    "\n"
    "Delegate to the plugin's `velkor_noise_damping_factor`.";
// clang-format on

/// The symbols and wording of one plug-in kind.
struct PluginKind {
  const char* noun;  // "truncator" or "noise"
  // A library must export the version and required symbols. The batch symbol is optional, and
  // create and destroy are accepted only as a pair.
  const char* version_symbol;
  const char* required_symbol;
  const char* batch_symbol;
  const char* create_symbol;
  const char* destroy_symbol;
};

// The strings follow the field order of PluginKind. Two swapped names would still compile, and the
// address found would then be cast to the wrong function type.
constexpr PluginKind kTruncatorKind{"truncator",
                                    "velkor_truncator_abi_version",
                                    "velkor_truncator_keep",
                                    "velkor_truncator_keep_batch",
                                    "velkor_truncator_create",
                                    "velkor_truncator_destroy"};
constexpr PluginKind kNoiseKind{"noise",
                                "velkor_noise_abi_version",
                                "velkor_noise_damping_factor",
                                "velkor_noise_damping_batch",
                                "velkor_noise_create",
                                "velkor_noise_destroy"};

struct LibraryCloser {
  // unique_ptr skips its deleter for a null pointer, so a failed dlopen never leads to dlclose.
  void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryCloser>;

/// The entry points of a validated library, which is still owned by `library`.
struct ResolvedSymbols {
  // The pointers below are addresses inside this library and become invalid once it is closed.
  // Whoever takes the handle out must keep it open for as long as they are used.
  Library library;
  void* required = nullptr;
  void* batch = nullptr;
  void* create = nullptr;
  void* destroy = nullptr;
};

[[noreturn]] void raise_load_failure(const PluginKind& kind, const std::string& path,
                                     const std::string& why) {
  // Built as a Python str so that a path with a NUL byte is shown whole.
  std::string text = std::string("failed to load ") + kind.noun + " plugin '" + path + "': " + why;
  // The "replace" mode turns bytes that are not valid UTF-8 into replacement characters, so an odd
  // path cannot cause a decoding error that would hide the load failure.
  py::Ref message =
      py::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyErr_SetObject(PyExc_OSError, message.get());
  // The OSError is already set in the interpreter; PyErrSet only unwinds the C++ frames.
  throw py::PyErrSet{};
}

std::string last_dl_error(const char* fallback) {
  // dlerror returns null when nothing is pending and clears the message it returns, so it is read
  // once and copied into a std::string.
  const char* e = dlerror();
  return e ? e : fallback;
}

/// Looks up `symbol`; null when it is not exported (`why` then holds the loader's description).
void* find_symbol(void* library, const char* symbol, std::string* why) {
  // Drops any message left by an earlier call. A null from dlsym does not by itself mean failure,
  // so the dlerror call after it decides, and a stale message would make a found symbol look
  // missing.
  dlerror();
  void* p = dlsym(library, symbol);
  if (const char* e = dlerror()) {
    if (why) *why = e;
    return nullptr;
  }
  // A symbol may exist with address null. Callers test only the returned pointer, so it counts as
  // not exported, and this text gives them a reason to print.
  if (!p && why) *why = "symbol resolved to a null address";
  return p;
}

/// Opens the library and resolves its entry points: the ABI version first (checked before anything else
/// is called), the required symbol, then the optional batch, create and destroy.
ResolvedSymbols open_plugin(const PluginKind& kind, const std::string& path) {
  // dlopen reads a C string: an embedded NUL would open a shorter path, and an empty one names the
  // main program. Neither is the library the caller named.
  if (path.find('\0') != std::string::npos) raise_load_failure(kind, path, "path contains a NUL byte");
  if (path.empty()) raise_load_failure(kind, path, "path is empty");

  // Clears old loader errors so that the message reported below belongs to this dlopen.
  dlerror();
  // RTLD_NOW binds all undefined functions at once, so an unresolved one fails here instead of
  // during a later call. RTLD_LOCAL keeps the library's symbols out of the global scope, which
  // matters because plug-ins of one kind export the same names. From here the local handle closes
  // the library on every throw.
  Library library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library) raise_load_failure(kind, path, last_dl_error("dlopen failed"));

  std::string why;
  void* version = find_symbol(library.get(), kind.version_symbol, &why);
  if (!version) {
    throw velkor::ValueError(std::string(kind.noun) + " plugin '" + path + "' does not export " +
                             kind.version_symbol + ": " + why);
  }
  // The version function takes no arguments and returns a uint32_t. It is called before the other
  // symbols are even looked up, since their signatures are only agreed for a matching version.
  uint32_t abi = reinterpret_cast<uint32_t (*)()>(version)();
  // The match is exact: a higher version is refused just like a lower one.
  if (abi != VELKOR_PLUGIN_ABI_VERSION) {
    throw velkor::ValueError(std::string(kind.noun) + " plugin '" + path + "' targets ABI version " +
                             std::to_string(abi) + ", expected " + std::to_string(VELKOR_PLUGIN_ABI_VERSION));
  }

  ResolvedSymbols s;
  s.required = find_symbol(library.get(), kind.required_symbol, &why);
  if (!s.required) {
    throw velkor::ValueError(std::string(kind.noun) + " plugin '" + path + "' does not export " +
                             kind.required_symbol + ": " + why);
  }
  // No reason is collected for the optional symbols; a null pointer simply records that the
  // library lacks them.
  s.batch = find_symbol(library.get(), kind.batch_symbol, nullptr);
  s.create = find_symbol(library.get(), kind.create_symbol, nullptr);
  s.destroy = find_symbol(library.get(), kind.destroy_symbol, nullptr);
  // True when exactly one of the two is missing. With create alone the state could never be
  // released, and with destroy alone there would be no state to release.
  if ((s.create == nullptr) != (s.destroy == nullptr)) {
    throw velkor::ValueError(std::string(kind.noun) + " plugin '" + path + "' must export both " +
                             kind.create_symbol + " and " + kind.destroy_symbol + ", or neither");
  }
  // Ownership moves only after the last check. Moving the handle does not close the library, so
  // the addresses already stored in s stay valid.
  s.library = std::move(library);
  return s;
}

/// The state from create(config), or null when the plug-in has no create.
void* create_state(const ResolvedSymbols& s, const std::optional<std::string>& config) {
  // The plug-in's functions are then called with a null state.
  if (!s.create) return nullptr;
  using CreateFn = void* (*)(const char*);
  auto create = reinterpret_cast<CreateFn>(s.create);
  // A missing config reaches the plug-in as a null pointer, which it can tell apart from an empty
  // string.
  if (!config) return create(nullptr);
  // create reads a C string and would stop at the first NUL. A config of the bytes a, b, NUL, c is
  // refused with position 2 instead of being passed on as "ab".
  if (size_t nul = config->find('\0'); nul != std::string::npos) {
    throw velkor::ValueError("nul byte found in provided data at position: " + std::to_string(nul));
  }
  // The text belongs to config, so the pointer is guaranteed only while the caller's string lives;
  // a plug-in that needs it after create returns has to copy it.
  return create(config->c_str());
}

/// The constructor arguments of both classes.
struct PluginArgs {
  std::string path;
  std::optional<std::string> config;
};

PluginArgs plugin_args(const char* function, PyObject* args, PyObject* kwargs) {
  // Only path is required. The function name is passed in because both constructors share this
  // parser.
  auto a = py::parse(py::params(function, {"path", "config"}, 1), args, kwargs);
  PluginArgs out;
  out.path = py::convert_arg("path", [&] { return py::to_string(a[0]); });
  // An explicit None is handled like an omitted config and leaves the optional empty.
  if (a.present(1)) out.config = py::convert_arg("config", [&] { return py::to_string(a[1]); });
  return out;
}

// --- NativeTruncator

PyObject* truncator_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Uses guard and not entry because plugin_args does the parsing itself; exceptions from parsing,
  // loading and instance creation all end here.
  return py::guard([&] {
    PluginArgs a = plugin_args("NativeTruncator.__new__", args, kwargs);
    // The plug-in is fully loaded before the Python object exists. If new_instance fails, v
    // releases its share of the record.
    truncator::Native v{load_truncator_plugin(a.path, a.config)};
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* keep_term(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams =
      py::params("keep_term", {"term_weight", "coeff_magnitude", "active_modes"}, 3);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    // The borrow lasts through the plug-in call, so the value holding the record cannot be changed
    // exclusively while its function runs.
    py::SharedBorrow held(py::borrow_flag<truncator::Native>(self));
    uint32_t weight = py::convert_arg("term_weight", [&] { return py::to_u32(a[0]); });
    double magnitude = py::convert_arg("coeff_magnitude", [&] { return py::to_f64(a[1]); });
    uint32_t modes = py::convert_arg("active_modes", [&] { return py::to_u32(a[2]); });
    const NativeTruncatorPlugin& plugin = *py::value_of<truncator::Native>(self).plugin;
    // The plug-in answers with an integer: zero becomes False and every other value, negative ones
    // included, becomes True.
    return py::from_bool(plugin.keep(plugin.state, weight, magnitude, modes) != 0).release();
  });
}

PyObject* truncator_repr(PyObject*) {
  // The text is fixed and self is not read, so no borrow is needed and repr works even while the
  // object is being changed.
  return py::guard([] { return py::from_string("NativeTruncator(<native plugin>)").release(); });
}

py::ClassSpec truncator_spec() {
  static PyMethodDef methods[] = {
      py::fastcall_method("keep_term", keep_term, kKeepTermDoc),
      {nullptr, nullptr, 0, nullptr},
  };
  py::ClassSpec spec =
      py::class_spec<truncator::Native>("NativeTruncator", "(path, config=None)", kTruncatorDoc, true);
  spec.slots = {{Py_tp_methods, methods}, {Py_tp_repr, reinterpret_cast<void*>(truncator_repr)}};
  spec.tp_new = truncator_new;
  return spec;
}

// --- NativeNoiseModel

PyObject* noise_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    PluginArgs a = plugin_args("NativeNoiseModel.__new__", args, kwargs);
    // The record has a single owner here, unlike the shared truncator record. resolve_noise hands
    // out a raw pointer to it, which is valid only while this Python object lives.
    NativeNoiseValue v{load_noise_plugin(a.path, a.config)};
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* noise_damping_factor(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr auto kParams = py::params("damping_factor", {"term_weight", "active_modes"}, 2);
  return py::entry(kParams, args, nargs, kwnames, [&](const auto& a) {
    py::SharedBorrow held(py::borrow_flag<NativeNoiseValue>(self));
    uint32_t weight = py::convert_arg("term_weight", [&] { return py::to_u32(a[0]); });
    uint32_t modes = py::convert_arg("active_modes", [&] { return py::to_u32(a[1]); });
    const NativeNoisePlugin& plugin = *py::value_of<NativeNoiseValue>(self).plugin;
    // The plug-in's double goes back to Python as it came, with no rounding or clamping in
    // between.
    return py::from_f64(plugin.damping_factor(plugin.state, weight, modes)).release();
  });
}

py::ClassSpec noise_spec() {
  static PyMethodDef methods[] = {
      py::fastcall_method("damping_factor", noise_damping_factor, kDampingFactorDoc),
      {nullptr, nullptr, 0, nullptr},
  };
  py::ClassSpec spec =
      py::class_spec<NativeNoiseValue>("NativeNoiseModel", "(path, config=None)", kNoiseDoc, true);
  spec.slots = {{Py_tp_methods, methods}};
  spec.tp_new = noise_new;
  return spec;
}

}  // namespace

TruncatorPluginRef load_truncator_plugin(const std::string& path, const std::optional<std::string>& config) {
  // Throws before any record exists when the library is refused; until the release below, s closes
  // it.
  ResolvedSymbols s = open_plugin(kTruncatorKind, path);
  // The record owns the library from here on, so every later failure unloads it; destroy is set only
  // once create has run, and then runs before the unload when the last share goes.
  auto record = std::make_shared<NativeTruncatorPlugin>();
  // release() empties only the handle in s. The addresses in its other fields are still read below
  // and stay valid because the record keeps the library open.
  record->library = s.library.release();
  record->keep = reinterpret_cast<velkor_truncator_keep_fn>(s.required);
  // Stays null when the library exports no batch function, so users of the record must test it
  // before a call.
  record->keep_batch = s.batch;
  record->state = create_state(s, config);
  record->destroy = reinterpret_cast<velkor_truncator_destroy_fn>(s.destroy);
  return record;
}

std::unique_ptr<NativeNoisePlugin> load_noise_plugin(const std::string& path,
                                                     const std::optional<std::string>& config) {
  ResolvedSymbols s = open_plugin(kNoiseKind, path);
  // The same order as in load_truncator_plugin applies: library first, then state, and destroy
  // last, so that a throw from create_state does not lead to destroy being called for a state that
  // was never made.
  auto record = std::make_unique<NativeNoisePlugin>();
  record->library = s.library.release();
  record->damping_factor = reinterpret_cast<velkor_noise_damping_factor_fn>(s.required);
  // Casting a null pointer keeps it null, so a missing batch function can still be recognised.
  record->damping_batch = reinterpret_cast<velkor_noise_damping_batch_fn>(s.batch);
  record->state = create_state(s, config);
  record->destroy = reinterpret_cast<velkor_noise_destroy_fn>(s.destroy);
  return record;
}

py::TypeCell& native_truncator_type() {
  static py::TypeCell cell{&truncator_spec};
  return cell;
}

py::TypeCell& native_noise_model_type() {
  // resolve_noise compares objects against this cell, so it must be the same one on every call;
  // the function-local static ensures that.
  static py::TypeCell cell{&noise_spec};
  return cell;
}

}  // namespace velkor
