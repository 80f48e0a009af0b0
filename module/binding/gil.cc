#include "module/binding/gil.h"

#include <csignal>

#include "core/src/blocking.h"

namespace velkor::py {

namespace {

void run_blocking(void (*call)(void*), void* ctx) {
  if (PyGILState_Check()) {
    GilRelease unlocked;
    call(ctx);
  } else {
    call(ctx);
  }
}

bool stop_blocking(bool may_raise) {
  // Signals are handled by the main thread with the lock held; take it if this thread let it go.
  const bool locked = PyGILState_Check();
  PyGILState_STATE held{};
  if (!locked) held = PyGILState_Ensure();
  bool stop;
  if (may_raise) {
    // Runs the Python handlers: KeyboardInterrupt (or whatever a handler raises) is left pending.
    stop = PyErr_CheckSignals() < 0;
  } else {
    // Only a Ctrl-C stops; it is raised again for the next place that handles signals.
    stop = PyOS_InterruptOccurred() != 0;
    if (stop) PyErr_SetInterruptEx(SIGINT);
  }
  if (!locked) PyGILState_Release(held);
  return stop;
}

constexpr BlockingHooks kBlockingHooks{run_blocking, stop_blocking};

}  // namespace

void install_blocking_hooks() noexcept { set_blocking_hooks(&kBlockingHooks); }

}  // namespace velkor::py
