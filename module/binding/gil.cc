#include "module/binding/gil.h"

#include <mutex>
#include <vector>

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

}  // namespace velkor::py
