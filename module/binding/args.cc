/*
 * Turns the arguments of a Python call into C++ values and C++ results back into Python objects. A
 * parser first lays borrowed argument pointers into one slot per parameter name, positional ones
 * before keywords, and then checks that the required slots are filled. The converters run later on
 * single slots. Failures leave as C++ exceptions, mostly PyErrSet with the Python error already
 * pending, so callers need an enclosing guard.
 */
#include "module/binding/args.h"

#include <cstring>
#include <vector>

#include "module/binding/types.h"

namespace velkor::py {

namespace {

[[noreturn]] void too_many_positional(const ParamList& p, Py_ssize_t nargs) {
  size_t n = p.names.size();
  PyErr_Format(PyExc_TypeError, "%s() takes %s %zu positional argument%s but %zd %s given", p.function,
               p.n_required == n ? "exactly" : "at most", n, n == 1 ? "" : "s", nargs,
               nargs == 1 ? "was" : "were");
  throw PyErrSet{};
}

// Runs after positional and keyword arguments are placed, because either may fill a required slot.
// Optional slots may stay null. Missing names are gathered first, so one error reports them
// together.
void check_missing(const ParamList& p, PyObject** out) {
  std::vector<const char*> missing;
  size_t i = 0;
  for (const char* name : p.names) {
    if (i < p.n_required && !out[i]) missing.push_back(name);
    ++i;
  }
  if (missing.empty()) return;
  std::string list;
  for (size_t k = 0; k < missing.size(); ++k) {
    // Two names read "'a' and 'b'"; three read "'a', 'b', and 'c'", with the comma before "and"
    // only from three up.
    if (k) list += (k + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
    list += std::string("'") + missing[k] + "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", p.function,
               missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
  throw PyErrSet{};
}

// Stores the value as a borrowed pointer in the slot of the matching name. A slot that is already
// filled, by position or by an earlier keyword, is a duplicate.
void assign_keyword(const ParamList& p, PyObject* key, PyObject* value, PyObject** out) {
  Py_ssize_t len = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &len);
  if (!k) throw PyErrSet{};
  size_t i = 0;
  for (const char* name : p.names) {
    // Lengths are compared first: this bounds the memcmp and keeps a key with an embedded NUL from
    // matching a shorter name.
    if (std::strlen(name) == static_cast<size_t>(len) && std::memcmp(name, k, len) == 0) {
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", p.function, name);
        throw PyErrSet{};
      }
      out[i] = value;
      return;
    }
    ++i;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.function, key);
  throw PyErrSet{};
}

}  // namespace

// `out` must have room for one pointer per name. The pointers stay borrowed from the caller's
// array, so they may be used only while the call's arguments live.
void parse_fastcall(const ParamList& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** out) {
  size_t n = p.names.size();
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  // Must precede the copy below, which would otherwise write past the last slot.
  if (static_cast<size_t>(nargs) > n) too_many_positional(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    // In a vectorcall, keyword values follow the positional ones in `args`, and nargs does not
    // count them: with nargs = 2, the first keyword's value is args[2].
    for (Py_ssize_t j = 0; j < nkw; ++j)
      assign_keyword(p, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], out);
  }
  check_missing(p, out);
}

// Either container may be null, which counts as no arguments of that sort. The slots borrow from
// the tuple and dict, which must outlive their use.
void parse_tuple_dict(const ParamList& p, PyObject* args, PyObject* kwargs, PyObject** out) {
  size_t n = p.names.size();
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<size_t>(nargs) > n) too_many_positional(p, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) assign_keyword(p, key, value, out);
  }
  check_missing(p, out);
}

std::string type_qualname(PyObject* o) {
  Ref q = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!q) throw PyErrSet{};
  const char* s = PyUnicode_AsUTF8(q.get());
  if (!s) throw PyErrSet{};
  return s;
}

// PyNumber_Index refuses a float with a TypeError instead of truncating it.
uint64_t to_u64(PyObject* o) {
  Ref index = check(PyNumber_Index(o));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The error value equals 2^64 - 1, which is also a valid result, so only a pending error tells
  // failure from that number.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

uint32_t to_u32(PyObject* o) {
  uint64_t v = to_u64(o);
  if (v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw PyErrSet{};
  }
  return static_cast<uint32_t>(v);
}

unsigned __int128 to_u128(PyObject* o) {
  Ref index = check(PyNumber_Index(o));
  unsigned char bytes[16];
  // The last two arguments select little-endian and unsigned; a negative value or one wider than
  // 16 bytes sets OverflowError.
  if (_PyLong_AsByteArray(reinterpret_cast<PyLongObject*>(index.get()), bytes, 16, 1, 0) < 0)
    throw PyErrSet{};
  unsigned __int128 v = 0;
  // Starts at the most significant byte: bytes 2, 1 followed by zeros give 1 * 256 + 2 = 258.
  for (int i = 15; i >= 0; --i) v = (v << 8) | bytes[i];
  return v;
}

double to_f64(PyObject* o) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double v = PyFloat_AsDouble(o);
  // -1.0 is a legitimate value as well as the error return, hence the second test.
  if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

// Compares type names, so NumPy need not be imported or linked; both spellings of the scalar's
// name are accepted.
bool is_numpy_bool(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// Truthiness is not used for other objects: the int 1 is refused, not read as true.
bool to_bool(PyObject* o) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (is_numpy_bool(o)) return check_status(PyObject_IsTrue(o)) != 0;
  raise_cannot_convert(o, "PyBool");
}

std::string to_string(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_cannot_convert(o, "PyString");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) throw PyErrSet{};
  return std::string(s, static_cast<size_t>(len));
}

std::string path_arg(const char* name, PyObject* o) {
  // Only the conversion runs under the argument prefix; the ValueError for a NUL is raised without
  // it.
  std::string path = convert_arg(name, [&] { return to_string(o); });
  if (std::memchr(path.data(), '\0', path.size())) throw velkor::ValueError("embedded null byte");
  return path;
}

Ref from_u64(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }

Ref from_u128(unsigned __int128 v) {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  return check(_PyLong_FromByteArray(bytes, 16, 1, 0));
}

Ref from_f64(double v) { return check(PyFloat_FromDouble(v)); }
Ref from_bool(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref from_string(const std::string& s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Goes through the object's own methods, so an int-like object that provides bit_length and
// to_bytes works too.
Bitset bitset_from_int(PyObject* o) {
  Ref length = check(PyObject_CallMethod(o, "bit_length", nullptr));
  uint64_t bits = to_u64(length.get());
  // Refuses absurd lengths before to_bytes is asked for them, and keeps the rounding below from
  // wrapping. The guard reports it as MemoryError.
  if (bits > (uint64_t{1} << 60)) throw std::bad_alloc();
  // Rounds up to whole bytes: 9 bits need 2 bytes, 0 bits need none.
  Ref nbytes = from_u64((bits + 7) / 8);
  Ref bytes = check(PyObject_CallMethod(o, "to_bytes", "Os", nbytes.get(), "little"));
  if (PyBytes_Check(bytes.get())) {
    auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.get()));
    return Bitset::from_le_bytes({data, static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))});
  }
  // A to_bytes that returns another sequence of byte values. Each item's __index__ may run code that
  // changes or frees that sequence, so the items are read from a tuple of our own.
  Ref fast = check(PySequence_Fast(bytes.get(), "to_bytes did not return a sequence"));
  Ref seq = check(PySequence_Tuple(fast.get()));
  Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    uint64_t v = to_u64(PyTuple_GET_ITEM(seq.get(), i));
    // Each item must fit one byte; without this check the cast below would silently keep only the
    // low 8 bits.
    if (v > 255) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      throw PyErrSet{};
    }
    buf[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  }
  return Bitset::from_le_bytes(buf);
}

Ref bitset_to_int(const Bitset& b) {
  std::vector<uint8_t> bytes = b.to_le_bytes();
  Ref builtins = check(PyImport_ImportModule("builtins"));
  Ref int_type = check(PyObject_GetAttrString(builtins.get(), "int"));
  Ref data = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<Py_ssize_t>(bytes.size())));
  return check(PyObject_CallMethod(int_type.get(), "from_bytes", "Os", data.get(), "little"));
}

}  // namespace velkor::py
