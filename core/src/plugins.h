// Loaded plug-in records, as the engine calls them. Loading and validation live in the module.
#pragma once

#include <memory>

#include "velkor_plugin.h"

namespace velkor {

/// A loaded truncation plug-in. Shared (std::shared_ptr) by every holder: the NativeTruncator object,
/// each pipeline stage and each resolved truncation; the last share runs destroy, then unloads.
struct NativeTruncatorPlugin {
  velkor_truncator_keep_fn keep = nullptr;
  void* state = nullptr;
  void* keep_batch = nullptr;  // looked up and kept when exported; never called
  velkor_truncator_destroy_fn destroy = nullptr;
  void* library = nullptr;  // dlopen handle

  NativeTruncatorPlugin() = default;
  NativeTruncatorPlugin(const NativeTruncatorPlugin&) = delete;
  NativeTruncatorPlugin& operator=(const NativeTruncatorPlugin&) = delete;
  ~NativeTruncatorPlugin();
};

/// A loaded noise plug-in, owned by its NativeNoiseModel object.
struct NativeNoisePlugin {
  velkor_noise_damping_factor_fn damping_factor = nullptr;
  void* state = nullptr;
  velkor_noise_damping_batch_fn damping_batch = nullptr;
  velkor_noise_destroy_fn destroy = nullptr;
  void* library = nullptr;

  NativeNoisePlugin() = default;
  NativeNoisePlugin(const NativeNoisePlugin&) = delete;
  NativeNoisePlugin& operator=(const NativeNoisePlugin&) = delete;
  ~NativeNoisePlugin();
};

using TruncatorPluginRef = std::shared_ptr<NativeTruncatorPlugin>;

}  // namespace velkor
