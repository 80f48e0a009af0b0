/*
 * Carries failures from C++ into the interpreter's pending-error state. A guard's catch block
 * calls the translator, which rethrows the current exception and picks a Python class by its type.
 * The argument-prefix helper works the other way round: it takes a pending error, rewrites it and
 * leaves by throwing PyErrSet, which the translator then passes through.
 */
#include "module/binding/errors.h"

#include "core/src/blocking.h"

namespace velkor::py {

namespace {
PyObject* g_internal_error = nullptr;
}

PyObject* internal_error_type() { return g_internal_error ? g_internal_error : PyExc_SystemError; }
// Stores the bare pointer without taking a reference, so the caller must keep the class alive.
void set_internal_error_type(PyObject* type) { g_internal_error = type; }

void set_python_error_from_current_exception() noexcept {
  try {
    // Rethrowing lets one handler list serve every guard. Outside a catch block there is nothing
    // to rethrow and the process would terminate. Handlers are tried in order, so the
    // std::exception one must stay behind the specific ones.
    throw;
  } catch (PyErrSet&) {
    // A null return without a pending error would itself be an interpreter error, so one is
    // supplied here.
    if (!PyErr_Occurred()) PyErr_SetString(internal_error_type(), "error flagged without a Python exception");
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (velkor::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (velkor::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (velkor::OverflowError& e) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } catch (velkor::RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (velkor::MemoryError& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (velkor::OSError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
  } catch (AttributeError& e) {
    PyErr_SetString(PyExc_AttributeError, e.what());
  } catch (ImportError& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (NotImplementedErr& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what());
  } catch (KeyErr& e) {
    PyErr_SetString(PyExc_KeyError, e.what());
  } catch (IndexErr& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (velkor::Interrupted&) {
    // The signal handler's exception is pending; a Ctrl-C seen only by a closing file raises later.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (velkor::InternalFault& e) {
    PyErr_SetString(internal_error_type(), e.what());
  } catch (std::exception& e) {
    PyErr_SetString(internal_error_type(), e.what());
  } catch (...) {
    PyErr_SetString(internal_error_type(), "unknown native exception");
  }
}

void reraise_with_argument_prefix(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // A fetched error may still be a class plus a bare message; normalizing makes `value` an
  // exception instance, which the traceback and cause calls need.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb) PyException_SetTraceback(value, tb);
  // Fetching handed over ownership of all three references: this one goes to the Ref, the other
  // two are dropped below.
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Ref text = Ref::steal(PyObject_Str(cause.get()));
  if (!text) throw PyErrSet{};
  Ref msg = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!msg) throw PyErrSet{};
  Ref err = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
  if (!err) throw PyErrSet{};
  PyException_SetCause(err.get(), cause.release());  // steals the cause
  PyErr_SetObject(PyExc_TypeError, err.get());
  throw PyErrSet{};
}

}  // namespace velkor::py
