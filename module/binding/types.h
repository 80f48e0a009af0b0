// Heap types: instance layout, lazily created type objects, constructors and instance checks.
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "module/binding/borrow.h"
#include "module/binding/errors.h"

namespace velkor::py {

/// The instance layout of every class: the header, a borrow flag and the native value.
template <typename T>
struct Box {
  PyObject_HEAD BorrowFlag borrow;
  bool has_value;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <typename T>
Box<T>* box(PyObject* o) {
  return reinterpret_cast<Box<T>*>(o);
}
template <typename T>
T& value_of(PyObject* o) {
  return box<T>(o)->value();
}
template <typename T>
BorrowFlag& borrow_flag(PyObject* o) {
  return box<T>(o)->borrow;
}

/// A borrow of an instance held together with a reference to its value, for the borrow's lifetime:
/// `Shared<T>` to read (refused while exclusively borrowed), `Exclusive<T>` to change (refused while any
/// borrow is held).
template <typename T, typename Borrow>
struct Borrowed {
  explicit Borrowed(PyObject* o) : borrow(borrow_flag<T>(o)), value(value_of<T>(o)) {}
  Borrow borrow;
  std::conditional_t<std::is_same_v<Borrow, SharedBorrow>, const T&, T&> value;
};
template <typename T>
using Shared = Borrowed<T, SharedBorrow>;
template <typename T>
using Exclusive = Borrowed<T, ExclusiveBorrow>;

/// Allocates an instance of `type` (or a subclass) and moves `value` into it.
template <typename T>
Ref new_instance(PyTypeObject* type, T&& value) {
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (!alloc) alloc = PyType_GenericAlloc;
  Ref obj = check(alloc(type, 0));
  Box<std::decay_t<T>>* b = box<std::decay_t<T>>(obj.get());
  b->borrow.value = 0;
  new (b->storage) std::decay_t<T>(std::forward<T>(value));
  b->has_value = true;
  return obj;
}

/// The dealloc slot shared by every class: drops the native value, frees the object, drops the type.
template <typename T>
void box_dealloc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  Box<T>* b = box<T>(o);
  if (b->has_value) {
    b->has_value = false;
    b->value().~T();
  }
  freefunc tp_free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  tp_free(o);
  Py_DECREF(type);
}

/// What a class hands to its type object. `text_signature` null means none.
struct ClassSpec {
  const char* name;            // short name, e.g. "Logger"
  const char* text_signature;  // e.g. "(filename, log_every=1)"; null for classes without a constructor
  std::string doc;             // the docstring
  bool subclassable = false;
  int basicsize = 0;
  std::vector<PyType_Slot> slots;  // without doc, dealloc or the terminator
  destructor dealloc = nullptr;
  newfunc tp_new = nullptr;  // null: "No constructor defined for <name>"
};

template <typename T>
ClassSpec class_spec(const char* name, const char* text_signature, std::string doc, bool subclassable) {
  ClassSpec spec{name, text_signature, std::move(doc), subclassable};
  spec.basicsize = static_cast<int>(sizeof(Box<T>));
  spec.dealloc = &box_dealloc<T>;
  return spec;
}

/// "<name><sig>\n--\n\n<doc>" with a signature, else the docstring alone.
std::string class_doc_text(const char* name, const char* text_signature, const std::string& doc);

/// Creates a heap type named "velkor._accel_core.<name>"; null with a Python error on failure.
PyTypeObject* create_type(const ClassSpec& spec);

/// A set-once, process-wide slot holding one class's type object, built on first use.
class TypeCell {
 public:
  using Builder = ClassSpec (*)();
  constexpr explicit TypeCell(Builder builder) : builder_(builder) {}

  /// The type object, created if needed; null with a Python error when creation fails.
  PyTypeObject* get_or_create();
  /// For argument checks and new instances: on failure the Python error is printed and an internal
  /// fault "failed to create type object for <name>" is thrown.
  PyTypeObject* require();
  const char* name() const { return name_; }

 private:
  Builder builder_;
  PyTypeObject* type_ = nullptr;
  const char* name_ = nullptr;
};

/// Whether `o` is an instance of the cell's class or of a subclass.
bool is_instance(PyObject* o, TypeCell& cell);

/// Checks that `o` is an instance of the cell's class, else TypeError
/// "'<qualname of o's type>' object cannot be converted to '<class>'" (thrown as PyErrSet).
void expect_instance(PyObject* o, TypeCell& cell);

/// "'<qualname of o's type>' object cannot be converted to '<target>'" as a pending TypeError.
[[noreturn]] void raise_cannot_convert(PyObject* o, const char* target);

/// The tp_new slot of classes without a constructor.
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

/// Throws AttributeError "can't delete attribute" when a setter is called with a null value.
inline void refuse_delete(PyObject* value) {
  if (!value) throw AttributeError("can't delete attribute");
}

}  // namespace velkor::py
