#include "module/circuit_protocol.h"

#include <algorithm>

#include "core/src/fault.h"
#include "module/binding/args.h"
#include "module/binding/errors.h"
#include "module/binding/types.h"

namespace velkor::py {

namespace {
constexpr Py_ssize_t kMaxReservedItems = 4096;

/// `name` as an interned string, made on first use and kept in `slot` (callers hold the interpreter
/// lock): gates are read by the thousand at every call, and a lookup by a string made for it would
/// build and hash that string each time.
PyObject* interned(PyObject*& slot, const char* name) {
  if (!slot) slot = check(PyUnicode_InternFromString(name)).release();
  return slot;
}

PyObject* attribute(PyObject* o, PyObject*& slot, const char* name) {
  return PyObject_GetAttr(o, interned(slot, name));
}

}  // namespace

std::vector<Ref> sequence_items(PyObject* o) {
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    throw PyErrSet{};
  }
  if (!PySequence_Check(o)) raise_cannot_convert(o, "Sequence");
  std::vector<Ref> items;
  // The reported length is only a hint (a __len__ may say anything): reserve at most a modest amount and
  // let the vector grow as items arrive.
  Py_ssize_t hint = PySequence_Size(o);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    items.reserve(static_cast<size_t>(std::min(hint, kMaxReservedItems)));
  }
  Ref it = check(PyObject_GetIter(o));
  while (PyObject* item = PyIter_Next(it.get())) items.push_back(Ref::steal(item));
  if (PyErr_Occurred()) throw PyErrSet{};
  return items;
}

std::vector<std::vector<Ref>> read_circuit_layers(PyObject* circuit) {
  Ref layers = check(PyObject_GetAttrString(circuit, "layers"));
  std::vector<Ref> outer = sequence_items(layers.get());
  std::vector<std::vector<Ref>> out;
  out.reserve(outer.size());
  for (const Ref& layer : outer) out.push_back(sequence_items(layer.get()));
  return out;
}

double read_angle(PyObject* gate) {
  static PyObject* name = nullptr;
  Ref angle = check(attribute(gate, name, "angle"));
  if (PyFloat_CheckExact(angle.get())) return PyFloat_AS_DOUBLE(angle.get());
  double v = PyFloat_AsDouble(angle.get());
  if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

std::optional<uint64_t> read_qiskit_gate_idx(PyObject* gate) {
  static PyObject* name = nullptr;
  PyObject* raw = attribute(gate, name, "qiskit_gate_idx");
  if (!raw) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref value = Ref::steal(raw);
  if (value.get() == Py_None) return std::nullopt;
  try {
    return to_u64(value.get());
  } catch (PyErrSet&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

bool read_is_intermediate(PyObject* gate) {
  static PyObject* name = nullptr;
  Ref intermediate = check(attribute(gate, name, "is_intermediate"));
  return to_bool(intermediate.get());
}

Ref read_gate_generator(PyObject* gate) {
  static PyObject* name = nullptr;
  return check(attribute(gate, name, "generator"));
}

void read_gate_attributes(PyObject* gate, CompiledGate& out) {
  out.angle = read_angle(gate);
  out.is_intermediate = read_is_intermediate(gate);
  out.qiskit_gate_idx = read_qiskit_gate_idx(gate);
}

std::vector<uint64_t> padded_row(std::span<const uint64_t> words, uint64_t words_per_term) {
  if (words.size() > words_per_term) throw InternalFault("generator row wider than the store's rows");
  std::vector<uint64_t> row(words_per_term, 0);
  for (size_t i = 0; i < words.size(); ++i) row[i] = words[i];
  return row;
}

}  // namespace velkor::py
