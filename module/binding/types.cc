#include "module/binding/types.h"

#include <cstring>

namespace velkor::py {

std::string class_doc_text(const char* name, const char* text_signature, const std::string& doc) {
  if (!text_signature) return doc;
  return std::string(name) + text_signature + "\n--\n\n" + doc;
}

PyTypeObject* create_type(const ClassSpec& spec) {
  std::string doc = class_doc_text(spec.name, spec.text_signature, spec.doc);
  std::string qualified = std::string("velkor._accel_core.") + spec.name;
  std::vector<PyType_Slot> slots = spec.slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  if (spec.dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.tp_new ? spec.tp_new : &no_constructor_new)});
  slots.push_back({0, nullptr});
  unsigned flags = Py_TPFLAGS_DEFAULT | (spec.subclassable ? Py_TPFLAGS_BASETYPE : 0);
  // tp_name points into the spec's name, so it must live as long as the type: one copy per class,
  // kept for the process (type objects are never freed either).
  PyType_Spec type_spec{strdup(qualified.c_str()), spec.basicsize, 0, flags, slots.data()};
  if (!type_spec.name) {
    PyErr_NoMemory();
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

PyTypeObject* TypeCell::get_or_create() {
  if (type_) return type_;
  ClassSpec spec = builder_();
  name_ = spec.name;
  PyTypeObject* made = create_type(spec);
  if (!made) return nullptr;
  if (type_) {  // filled meanwhile (a builder re-entered); keep the first
    Py_DECREF(made);
    return type_;
  }
  type_ = made;
  return type_;
}

PyTypeObject* TypeCell::require() {
  if (PyTypeObject* t = get_or_create()) return t;
  PyErr_Print();
  throw velkor::InternalFault(std::string("failed to create type object for ") + (name_ ? name_ : "?"));
}

bool is_instance(PyObject* o, TypeCell& cell) {
  PyTypeObject* type = cell.require();
  return PyObject_TypeCheck(o, type);
}

void raise_cannot_convert(PyObject* o, const char* target) {
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!qualname) throw PyErrSet{};
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", qualname.get(), target);
  throw PyErrSet{};
}

void expect_instance(PyObject* o, TypeCell& cell) {
  if (!is_instance(o, cell)) raise_cannot_convert(o, cell.name());
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Classes without a constructor are not subclassable, so `type` is the class itself.
  const char* full = type->tp_name;
  const char* dot = strrchr(full, '.');
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", dot ? dot + 1 : full);
  return nullptr;
}

}  // namespace velkor::py
