/*
 * Exposes two native structs to Python as read-only heap types: the settings of an event log and
 * the outcome of a run. Each struct lives in a Box, and its getters read it under a shared borrow
 * and return newly made Python objects. The spec functions describe the classes, and the static
 * TypeCells turn those specs into type objects on first use. Python code constructs a Logger,
 * which native code copies out with read_logger; results travel the other way, through
 * new_propagation_result.
 */
#include "module/logger.h"

#include <string>

#include "module/binding/format.h"
#include "module/settings.h"

namespace velkor {

namespace {

// clang-format off
constexpr const char* kLoggerDoc =
    "Structured event logger for propagator runs, writing JSON Lines to a file.\n"
    "\n"
    "Arguments:\n"
    "    filename: Path to write the JSON Lines event log.\n"
    "    log_every: Emit a gate-event record every N gate applications (default 1).";
// clang-format on

// clang-format off
constexpr const char* kResultDoc =
    "Result returned by `expectation_value`: per-gate term counts and the final expectation value.";
// clang-format on

PyObject* logger_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Only the filename is required: a[0] is read directly, while a[1] is tested with given() first,
  // so that the struct's default of 1 stands when it is omitted.
  static constexpr auto kParams = py::params("Logger.__new__", {"filename", "log_every"}, 1);
  return py::entry(kParams, args, kwargs, [&](const auto& a) {
    LoggerValue v;
    v.filename = py::convert_arg("filename", [&] { return py::to_string(a[0]); });
    if (a.given(1)) v.log_every = setting_from_python<uint64_t>("log_every", a[1]);
    // Keeps the rule that log_every is at least 1. Logger("run.jsonl", log_every=0) is accepted,
    // and its log_every then reads 1.
    if (v.log_every == 0) v.log_every = 1;
    return py::new_instance(type, std::move(v)).release();
  });
}

PyObject* get_filename(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedBorrow held(py::borrow_flag<LoggerValue>(self));
    return py::from_string(py::value_of<LoggerValue>(self).filename).release();
  });
}

PyObject* get_log_every(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedBorrow held(py::borrow_flag<LoggerValue>(self));
    return py::from_u64(py::value_of<LoggerValue>(self).log_every).release();
  });
}

py::ClassSpec logger_spec() {
  // The type object and its attribute descriptors keep pointers into this table, so it must be
  // static. The null setters make both attributes read-only.
  static PyGetSetDef getset[] = {
      {"filename", get_filename, nullptr, nullptr, nullptr},
      {"log_every", get_log_every, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  py::ClassSpec spec = py::class_spec<LoggerValue>("Logger", "(filename, log_every=1)", kLoggerDoc, false);
  spec.slots = {{Py_tp_getset, getset}};
  spec.tp_new = logger_new;
  return spec;
}

// --- PropagationResult

using Result = PropagationResultValue;

PyObject* get_expectation_value(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedBorrow held(py::borrow_flag<Result>(self));
    return py::from_f64(py::value_of<Result>(self).expectation_value).release();
  });
}

PyObject* get_n_terms(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedBorrow held(py::borrow_flag<Result>(self));
    const std::vector<uint64_t>& counts = py::value_of<Result>(self).n_terms;
    // Each access builds a new list, so changes made to it in Python do not reach the stored
    // counts. PyList_SET_ITEM takes over the reference, hence release(). If a conversion throws
    // midway, `list` frees the partly filled list, whose remaining slots are still null.
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(counts.size())));
    for (size_t i = 0; i < counts.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::from_u64(counts[i]).release());
    }
    return list.release();
  });
}

// Shows how many counts there are instead of their values: 1.0 with three counts gives
// "PropagationResult(expectation_value=1, n_terms=[3 entries])".
PyObject* result_repr(PyObject* self) {
  return py::guard([&] {
    py::SharedBorrow held(py::borrow_flag<Result>(self));
    const Result& v = py::value_of<Result>(self);
    std::string text = "PropagationResult(expectation_value=" + py::format_float_plain(v.expectation_value) +
                       ", n_terms=[" + std::to_string(v.n_terms.size()) + " entries])";
    return py::from_string(text).release();
  });
}

py::ClassSpec result_spec() {
  static PyGetSetDef getset[] = {
      {"expectation_value", get_expectation_value, nullptr, nullptr, nullptr},
      {"n_terms", get_n_terms, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // With no signature and no tp_new, create_type installs no_constructor_new, so calling the class
  // from Python raises TypeError. Instances come from new_propagation_result.
  py::ClassSpec spec = py::class_spec<Result>("PropagationResult", nullptr, kResultDoc, false);
  spec.slots = {{Py_tp_getset, getset}, {Py_tp_repr, reinterpret_cast<void*>(result_repr)}};
  return spec;
}

}  // namespace

// Every call returns the same cell, which keeps a single Logger type for the process. Calling this
// creates no type object; get_or_create or require does.
py::TypeCell& logger_type() {
  static py::TypeCell cell{&logger_spec};
  return cell;
}

py::TypeCell& propagation_result_type() {
  static py::TypeCell cell{&result_spec};
  return cell;
}

// The cast to the box is unchecked, so `o` must already be known to be a Logger. The copy is
// complete before the borrow ends, and it stays valid independently of the Python object.
LoggerValue read_logger(PyObject* o) {
  py::SharedBorrow held(py::borrow_flag<LoggerValue>(o));
  return py::value_of<LoggerValue>(o);
}

// Takes over the vector's storage without copying the counts. The interpreter lock must be held,
// and require() throws InternalFault if the type cannot be created.
py::Ref new_propagation_result(std::vector<uint64_t>&& n_terms, double expectation_value) {
  return py::new_instance(propagation_result_type().require(), Result{std::move(n_terms), expectation_value});
}

}  // namespace velkor
