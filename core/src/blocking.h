// System calls that may wait indefinitely (opening a FIFO, reading or writing a pipe or a slow device),
// made through hooks the embedding environment installs. The extension lets go of the interpreter lock
// around the call, so other threads run (a writer thread of the same process can feed a FIFO), and gives
// up an interrupted call when the user asked to stop (Ctrl-C).
#pragma once

#include <cerrno>
#include <exception>
#include <type_traits>
#include <utility>

namespace velkor {

struct BlockingHooks {
  /// Runs call(ctx), one system call that may wait indefinitely.
  void (*run)(void (*call)(void*), void* ctx);
  /// Asked after a call failed with EINTR: true to give up instead of retrying. With `may_raise` the
  /// environment may record why as its own pending error (KeyboardInterrupt); without it (a file being
  /// closed on release), it only looks and leaves the interrupt to be handled later.
  bool (*should_stop)(bool may_raise);
};

/// Installs the hooks; once, at start-up, before any file is opened. Without hooks, calls run directly
/// and interrupted calls are retried.
void set_blocking_hooks(const BlockingHooks* hooks) noexcept;
const BlockingHooks* blocking_hooks() noexcept;

/// Thrown when an interrupted call is given up; the environment holds the reason (see should_stop).
class Interrupted : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

/// Runs `call` (a system call returning a negative value with errno set on failure) through the hooks,
/// retrying it while it fails with EINTR. When the hooks say stop: throws Interrupted if `may_raise`,
/// else returns the failure with errno EINTR.
template <typename F>
auto blocking_call(F&& call, bool may_raise = true) -> std::invoke_result_t<F&> {
  using Result = std::invoke_result_t<F&>;
  struct Frame {
    std::remove_reference_t<F>* call;
    Result result;
    int err;
  } frame{&call, Result{}, 0};
  const BlockingHooks* hooks = blocking_hooks();
  for (;;) {
    auto once = [](void* p) {
      auto* f = static_cast<Frame*>(p);
      f->result = (*f->call)();
      f->err = errno;
    };
    if (hooks) {
      hooks->run(once, &frame);
    } else {
      once(&frame);
    }
    if (frame.result >= 0 || frame.err != EINTR) break;
    if (hooks && hooks->should_stop(may_raise)) {
      if (may_raise) throw Interrupted();
      break;
    }
  }
  errno = frame.err;
  return frame.result;
}

/// Whether the user asked to stop, asked of the hooks outside a failed call: a write to a pipe that a
/// signal cuts short returns the bytes it wrote instead of failing with EINTR, so the signal is only seen
/// by asking. See should_stop for `may_raise`.
inline bool stop_requested(bool may_raise = true) {
  const BlockingHooks* hooks = blocking_hooks();
  return hooks && hooks->should_stop(may_raise);
}

}  // namespace velkor
