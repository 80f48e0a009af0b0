/*
 * Tears down loaded plug-ins: destroy runs before dlclose, while the library's code is still
 * mapped.
 */
#include "core/src/plugins.h"

#include <dlfcn.h>

namespace velkor {

NativeTruncatorPlugin::~NativeTruncatorPlugin() {
  if (destroy) destroy(state);
  if (library) dlclose(library);
}

NativeNoisePlugin::~NativeNoisePlugin() {
  if (destroy) destroy(state);
  if (library) dlclose(library);
}

}  // namespace velkor
