// A run's noise as the engine applies it, resolved from the caller's noise object before the run.
#pragma once

#include <variant>

#include "core/src/plugins.h"

namespace velkor {

namespace noise {
/// Exponential damping by weight at `rate` (read once, at the run's start).
struct Uniform {
  double rate = 0.0;
};
/// A noise plug-in, applied by the native damping kernel. Borrowed: the caller keeps the plug-in, and
/// with it the loaded library, for the whole run.
struct Native {
  const NativeNoisePlugin* plugin = nullptr;
};
/// Any other noise: the run asks its hooks for one damping factor per term (`callback_noise`).
struct Callback {};
}  // namespace noise

/// The run's noise, one of three kinds. Lives no longer than the run that made it.
using ResolvedNoise = std::variant<noise::Uniform, noise::Native, noise::Callback>;

}  // namespace velkor
