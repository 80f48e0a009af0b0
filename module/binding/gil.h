// Releasing the interpreter lock around native work.
#pragma once

#include <Python.h>

#include "module/binding/errors.h"

namespace velkor::py {

/// Releases the interpreter lock for its lifetime. Nothing inside may touch a Python object.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

/// Makes the engine's waiting system calls (opening a FIFO, reading and writing files) let go of the
/// interpreter lock, and stop with the pending Python error when a signal handler raises (Ctrl-C).
void install_blocking_hooks() noexcept;

}  // namespace velkor::py
