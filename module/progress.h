// The progress bar of a run: a tqdm bar from tqdm.auto, one step per gate.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module/binding/ref.h"

namespace velkor {

/// A run's progress bar, or a disabled one that does nothing. Every operation needs the interpreter
/// lock and throws PyErrSet with the Python error when a call into tqdm fails. Releasing the bar
/// drops its references without calling `close`.
class ProgressBar {
 public:
  ProgressBar() = default;
  ProgressBar(ProgressBar&&) = default;
  ProgressBar& operator=(ProgressBar&&) = default;

  bool enabled() const { return static_cast<bool>(bar_); }

  /// Disabled: nothing at all (tqdm is not imported). Enabled: `tqdm.auto.tqdm(total=total,
  /// desc="Propagating through gates")`.
  static ProgressBar create(bool enabled, uint64_t total);

  /// Sets one more postfix entry (shown from the next step on); does nothing when disabled.
  void set_postfix_item(const char* key, PyObject* value);

  /// After a gate: `set_postfix(terms=terms)`, then `update()`.
  void step(uint64_t terms);

  /// After the last layer of a successful walk: `close()`.
  void close();

 private:
  py::Ref bar_;
  py::Ref postfix_;  // reused for every step: "terms" and any item set by set_postfix_item
};

inline ProgressBar create_progress_bar(bool enabled, uint64_t total) {
  return ProgressBar::create(enabled, total);
}
inline void progress_bar_step(ProgressBar& bar, uint64_t terms) { bar.step(terms); }
inline void progress_bar_close(ProgressBar& bar) { bar.close(); }

}  // namespace velkor
