/*
 * Holds one process-wide hooks pointer; the release store pairs with the acquire load, so readers
 * see initialised hooks.
 */
#include "core/src/blocking.h"

#include <atomic>

namespace velkor {

namespace {
std::atomic<const BlockingHooks*> g_hooks{nullptr};
}  // namespace

void set_blocking_hooks(const BlockingHooks* hooks) noexcept {
  g_hooks.store(hooks, std::memory_order_release);
}

const BlockingHooks* blocking_hooks() noexcept { return g_hooks.load(std::memory_order_acquire); }

}  // namespace velkor
