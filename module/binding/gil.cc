#include "module/binding/gil.h"

#include <csignal>
#include <mutex>
#include <vector>

#include "core/src/blocking.h"

namespace velkor::py {

namespace {
thread_local int t_depth = 0;
std::mutex g_pending_mutex;
std::vector<PyObject*> g_pending;
}  // namespace

void defer_decref(PyObject* o) noexcept {
  if (!o) return;
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  g_pending.push_back(o);
}

void drain_deferred_decrefs() noexcept {
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(g_pending_mutex);
    if (g_pending.empty()) return;
    batch.swap(g_pending);
  }
  for (PyObject* o : batch) Py_DECREF(o);
}

EntryScope::EntryScope() noexcept {
  if (t_depth++ == 0) drain_deferred_decrefs();
}
EntryScope::~EntryScope() { --t_depth; }

GilRelease::GilRelease() noexcept : saved_depth_(t_depth) {
  t_depth = 0;
  state_ = PyEval_SaveThread();
}

GilRelease::~GilRelease() {
  PyEval_RestoreThread(state_);
  t_depth = saved_depth_;
  drain_deferred_decrefs();
}

int entry_depth() noexcept { return t_depth; }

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

const BlockingHooks kBlockingHooks{run_blocking, stop_blocking};

}  // namespace

void install_blocking_hooks() noexcept { set_blocking_hooks(&kBlockingHooks); }

}  // namespace velkor::py
