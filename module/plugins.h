// Native plug-ins: the loader (dlopen, ABI check, create) and the classes NativeTruncator and
// NativeNoiseModel.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "core/src/plugins.h"
#include "core/src/truncation.h"
#include "module/binding/types.h"

namespace velkor {

/// The value of a NativeNoiseModel: the loaded plug-in, at a fixed address for the object's life.
struct NativeNoiseValue {
  std::unique_ptr<NativeNoisePlugin> plugin;
};

py::TypeCell& native_truncator_type();    // value: truncator::Native
py::TypeCell& native_noise_model_type();  // value: NativeNoiseValue

/// Loads a truncation plug-in: the library, its ABI version, its entry points, then create(config)
/// when it exports create and destroy. OSError when the library does not load, ValueError for every
/// later refusal; nothing stays loaded after a failure.
TruncatorPluginRef load_truncator_plugin(const std::string& path, const std::optional<std::string>& config);

/// The same for a noise plug-in.
std::unique_ptr<NativeNoisePlugin> load_noise_plugin(const std::string& path,
                                                     const std::optional<std::string>& config);

}  // namespace velkor
