#include "core/src/pool.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace velkor {

namespace {

// TBB caps every arena at the process's allowed parallelism (the processor count by default). A pool
// that asks for more raises that cap; the control object only ever grows and lives for the process.
std::mutex g_parallelism_mutex;
std::unique_ptr<tbb::global_control> g_parallelism;
size_t g_parallelism_value = 0;

void allow_parallelism(size_t n) {
  std::lock_guard<std::mutex> lock(g_parallelism_mutex);
  if (n <= g_parallelism_value) return;
  size_t hardware = static_cast<size_t>(tbb::info::default_concurrency());
  if (n <= hardware && g_parallelism_value == 0) return;
  auto next = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                    std::max(n, hardware));
  g_parallelism = std::move(next);
  g_parallelism_value = std::max(n, hardware);
}

uint32_t processor_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace

std::optional<uint64_t> parse_thread_count(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* p = text;
  if (*p == '+') ++p;
  if (*p == '\0') return std::nullopt;
  uint64_t value = 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint32_t default_pool_size() {
  uint64_t n = 0;
  if (auto primary = parse_thread_count(std::getenv("VELKOR_NUM_THREADS"))) {
    n = *primary;  // 0 falls through to the processor count
  } else if (auto secondary = parse_thread_count(std::getenv("OMP_NUM_THREADS")); secondary && *secondary > 0) {
    n = *secondary;
  }
  if (n == 0) n = processor_count();
  return static_cast<uint32_t>(std::min(n, kMaxPoolThreads));
}

uint32_t resolve_pool_size(std::optional<uint64_t> requested) {
  if (requested && *requested > 0) return static_cast<uint32_t>(std::min(*requested, kMaxPoolThreads));
  return default_pool_size();
}

WorkerPool::WorkerPool(uint32_t n_threads) : n_threads_(n_threads == 0 ? 1 : n_threads) {
  allow_parallelism(n_threads_);
  arena_.initialize(static_cast<int>(n_threads_), 1);
}

PoolRef make_pool(uint32_t n) { return std::make_shared<WorkerPool>(n); }

WorkerPool& global_pool() {
  // Intentionally leaked: worker threads must not be torn down during interpreter shutdown.
  static WorkerPool* pool = new WorkerPool(default_pool_size());
  return *pool;
}

uint32_t current_concurrency() {
  int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1u : static_cast<uint32_t>(n);
}

}  // namespace velkor
