// A process-wide tuning value held at another value for a scope: how tests reach the paths that the
// engine's size thresholds reserve for large stores.
#pragma once

namespace velkor {

/// Holds `setting` at `value` while it lives and restores the old value after. Not thread-safe: set it
/// while no kernel runs.
template <typename T>
class ScopedSetting {
 public:
  ScopedSetting(T& setting, T value) : setting_(setting), old_(setting) { setting_ = value; }
  ~ScopedSetting() { setting_ = old_; }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  T& setting_;
  T old_;
};

}  // namespace velkor
