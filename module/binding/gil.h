// Releasing the interpreter lock around native work.
#pragma once

#include <Python.h>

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

}  // namespace velkor::py
