// The engine's error types. The binding layer turns them into Python exceptions at every entry point.
#pragma once

#include <stdexcept>
#include <string>

namespace velkor {

/// A broken internal invariant. Raised to Python as the module's internal-fault exception, a
/// BaseException subclass, so that ordinary `except Exception` handlers do not swallow it.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Errors caused by the caller's input, mapped to the Python class of the same role.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class OverflowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
/// Memory the process cannot get; raised to Python as MemoryError with the message.
class MemoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
/// An operating-system failure. `what()` is the full message, already carrying " (os error N)" when
/// it came from the system.
class OSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  /// "<strerror(err)> (os error <err>)".
  static OSError from_errno(int err);
};

/// The system's message for errno `err` followed by " (os error <err>)".
std::string os_error_text(int err);

}  // namespace velkor
