// Entry nesting, interpreter-lock release and references dropped without the lock.
#pragma once

#include <Python.h>

namespace velkor::py {

/// Queues a reference to be released at the next entry that holds the interpreter lock. Safe to call
/// from any thread, with or without the lock.
void defer_decref(PyObject* o) noexcept;

/// Releases the queued references; call with the lock held.
void drain_deferred_decrefs() noexcept;

/// Marks an entry from Python into native code (nesting counted per thread); the outermost entry
/// releases queued references on the way in.
class EntryScope {
 public:
  EntryScope() noexcept;
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

/// Releases the interpreter lock for its lifetime. While released, the per-thread entry depth reads
/// zero; on reacquiring, the depth is restored and queued references are released.
class GilRelease {
 public:
  GilRelease() noexcept;
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
  int saved_depth_;
};

/// Makes the engine's waiting system calls (opening a FIFO, reading and writing files) let go of the
/// interpreter lock, and stop with the pending Python error when a signal handler raises (Ctrl-C).
void install_blocking_hooks() noexcept;

/// Current nesting depth of entries on this thread (0 while the lock is released).
int entry_depth() noexcept;

}  // namespace velkor::py
