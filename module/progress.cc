/*
 * Drives a tqdm bar through the Python C API. A bar created disabled keeps both of its references
 * empty, and the empty bar_ turns the later calls into no-ops. When enabled, one postfix dict
 * collects entries from set_postfix_item and step, and step hands it to tqdm before advancing the
 * bar.
 */
#include "module/progress.h"

#include "module/binding/args.h"
#include "module/binding/errors.h"

namespace velkor {

ProgressBar ProgressBar::create(bool enabled, uint64_t total) {
  ProgressBar p;
  if (!enabled) return p;
  py::Ref module = py::check(PyImport_ImportModule("tqdm.auto"));
  py::Ref postfix = py::check(PyDict_New());
  py::Ref kwargs = py::check(PyDict_New());
  py::Ref total_obj = py::from_u64(total);
  py::check_status(PyDict_SetItemString(kwargs.get(), "total", total_obj.get()));
  py::Ref desc = py::from_string("Propagating through gates");
  py::check_status(PyDict_SetItemString(kwargs.get(), "desc", desc.get()));
  py::Ref factory = py::check(PyObject_GetAttrString(module.get(), "tqdm"));
  // PyObject_Call needs a tuple even when there are no positional arguments; null is not accepted
  // in its place.
  py::Ref no_args = py::check(PyTuple_New(0));
  p.bar_ = py::check(PyObject_Call(factory.get(), no_args.get(), kwargs.get()));
  p.postfix_ = std::move(postfix);
  return p;
}

void ProgressBar::set_postfix_item(const char* key, PyObject* value) {
  if (!bar_) return;
  py::check_status(PyDict_SetItemString(postfix_.get(), key, value));
}

void ProgressBar::step(uint64_t terms) {
  if (!bar_) return;
  py::Ref count = py::from_u64(terms);
  // Overwrites the previous count under the same key, so the dict does not grow with the number of
  // steps.
  py::check_status(PyDict_SetItemString(postfix_.get(), "terms", count.get()));
  py::Ref set_postfix = py::check(PyObject_GetAttrString(bar_.get(), "set_postfix"));
  py::Ref no_args = py::check(PyTuple_New(0));
  // The dict is passed as the keyword arguments: an entry "terms" of 12 arrives as
  // set_postfix(terms=12).
  py::check(PyObject_Call(set_postfix.get(), no_args.get(), postfix_.get()));
  py::check(PyObject_CallMethod(bar_.get(), "update", nullptr));
}

void ProgressBar::close() {
  if (!bar_) return;
  py::check(PyObject_CallMethod(bar_.get(), "close", nullptr));
}

}  // namespace velkor
