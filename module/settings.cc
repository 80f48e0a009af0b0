/*
 * Moves configuration values between Python and native types, and prints them for reprs. An unset
 * optional makes the round trip as None: the optional readers test for None before converting, and
 * the writers return None when nothing is held. Conversion runs inside convert_arg, so a failure
 * can be tied to the setting's name.
 */
#include "module/settings.h"

#include <algorithm>

#include "module/binding/format.h"

namespace velkor {

template <>
bool setting_from_python<bool>(const char* name, PyObject* v) {
  return py::convert_arg(name, [&] { return py::to_bool(v); });
}
template <>
double setting_from_python<double>(const char* name, PyObject* v) {
  return py::convert_arg(name, [&] { return py::to_f64(v); });
}
template <>
uint64_t setting_from_python<uint64_t>(const char* name, PyObject* v) {
  return py::convert_arg(name, [&] { return py::to_u64(v); });
}
template <>
std::optional<uint32_t> setting_from_python<std::optional<uint32_t>>(const char* name, PyObject* v) {
  // None is matched by identity before the conversion, so to_u32 does not see it. A converted 0 is
  // still a set value, distinct from unset.
  if (v == Py_None) return std::nullopt;
  return py::convert_arg(name, [&] { return py::to_u32(v); });
}
template <>
std::optional<uint64_t> setting_from_python<std::optional<uint64_t>>(const char* name, PyObject* v) {
  if (v == Py_None) return std::nullopt;
  return py::convert_arg(name, [&] { return py::to_u64(v); });
}
template <>
std::optional<u128> setting_from_python<std::optional<u128>>(const char* name, PyObject* v) {
  if (v == Py_None) return std::nullopt;
  return py::convert_arg(name, [&] { return py::to_u128(v); });
}
template <>
std::optional<double> setting_from_python<std::optional<double>>(const char* name, PyObject* v) {
  if (v == Py_None) return std::nullopt;
  return py::convert_arg(name, [&] { return py::to_f64(v); });
}

py::Ref setting_to_python(bool v) { return py::from_bool(v); }
py::Ref setting_to_python(double v) { return py::from_f64(v); }
// The condition tests presence, not value: an optional holding 0 gives Python 0. The 32-bit value
// widens to 64 bits without loss.
py::Ref setting_to_python(const std::optional<uint32_t>& v) { return v ? py::from_u64(*v) : py::none(); }
py::Ref setting_to_python(const std::optional<uint64_t>& v) { return v ? py::from_u64(*v) : py::none(); }
py::Ref setting_to_python(const std::optional<u128>& v) { return v ? py::from_u128(*v) : py::none(); }
py::Ref setting_to_python(const std::optional<double>& v) { return v ? py::from_f64(*v) : py::none(); }

// Peels digits off the low end by remainder and division, then reverses them: 305 yields 5, 0, 3
// and comes out as "305". The standard std::to_string has no overload for this type.
std::string u128_text(u128 v) {
  // Zero would skip the loop and leave an empty string.
  if (v == 0) return "0";
  std::string digits;
  while (v != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string setting_text(bool v) { return v ? "true" : "false"; }
std::string setting_text(double v) { return py::format_float_plain(v); }
std::string setting_text(const std::optional<uint32_t>& v) { return v ? std::to_string(*v) : "None"; }
std::string setting_text(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "None"; }
std::string setting_text(const std::optional<u128>& v) { return v ? u128_text(*v) : "None"; }
std::string setting_text(const std::optional<double>& v) { return v ? py::format_float_plain(*v) : "None"; }

}  // namespace velkor
