// Conversions and printing shared by the configuration classes, and getter/setter templates for their
// plain settings.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "module/binding/args.h"
#include "module/binding/borrow.h"
#include "module/binding/errors.h"
#include "module/binding/gil.h"
#include "module/binding/types.h"

namespace velkor {

using u128 = unsigned __int128;

/// Converts a setting's Python value into its native type. Optional settings take None as unset;
/// every TypeError is re-raised behind "argument '<name>': ". Bools take True, False or NumPy's bool.
template <typename T>
T setting_from_python(const char* name, PyObject* v);

/// The Python value of a setting (None for an unset optional).
py::Ref setting_to_python(bool v);
py::Ref setting_to_python(double v);
py::Ref setting_to_python(const std::optional<uint32_t>& v);
py::Ref setting_to_python(const std::optional<uint64_t>& v);
py::Ref setting_to_python(const std::optional<u128>& v);
py::Ref setting_to_python(const std::optional<double>& v);

/// A setting as the configuration reprs print it: None when unset, integers in decimal, floats by
/// `format_float_plain`, bools as true / false.
std::string setting_text(bool v);
std::string setting_text(double v);
std::string setting_text(const std::optional<uint32_t>& v);
std::string setting_text(const std::optional<uint64_t>& v);
std::string setting_text(const std::optional<u128>& v);
std::string setting_text(const std::optional<double>& v);

/// Decimal digits of a 128-bit value.
std::string u128_text(u128 v);

/// Getter of a plain setting `Member` of the value type `T`, under a shared borrow.
template <typename T, auto Member>
PyObject* setting_getter(PyObject* self, void*) {
  return py::guard([&] {
    py::SharedBorrow held(py::borrow_flag<T>(self));
    return setting_to_python(py::value_of<T>(self).*Member).release();
  });
}

/// Setter of a plain setting: refuses deletion, converts the value (named by the closure, a
/// `const char*`) and only then takes the exclusive borrow, so a failed conversion changes nothing.
template <typename T, auto Member>
int setting_setter(PyObject* self, PyObject* value, void* closure) {
  return py::guard_status([&] {
    py::refuse_delete(value);
    using Field = std::remove_reference_t<decltype(std::declval<T&>().*Member)>;
    Field converted = setting_from_python<Field>(static_cast<const char*>(closure), value);
    py::ExclusiveBorrow held(py::borrow_flag<T>(self));
    py::value_of<T>(self).*Member = std::move(converted);
  });
}

/// A PyGetSetDef row for a plain read-write setting.
template <typename T, auto Member>
PyGetSetDef setting_getset(const char* name, const char* doc = nullptr) {
  return {name, &setting_getter<T, Member>, &setting_setter<T, Member>, doc,
          const_cast<void*>(static_cast<const void*>(name))};
}

}  // namespace velkor
