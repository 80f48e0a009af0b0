#include "core/src/fault.h"

#include <cstring>

namespace velkor {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

OSError OSError::from_errno(int err) { return OSError(os_error_text(err)); }

}  // namespace velkor
