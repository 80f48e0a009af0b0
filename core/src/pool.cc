#include "core/src/pool.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/src/fault.h"

namespace velkor {

namespace {

// TBB caps every arena at the process's allowed parallelism (the processor count by default). A pool
// that asks for more raises that cap; the control object only ever grows and lives for the process.
//
// TBB starts its worker threads lazily, one worker starting the next, and a thread that fails to start
// there ends the process. So a pool makes sure, when it is built, that every worker TBB may start is
// running: it first starts as many threads of TBB's stack size itself, all at once, and raises
// RuntimeError when one cannot start; then it lets TBB raise its cap and start its workers while that
// room is free. Workers, once started, live as long as the process's scheduler, so this is done again
// only when the cap rises.
std::mutex g_parallelism_mutex;
std::unique_ptr<tbb::global_control> g_parallelism;
size_t g_parallelism_value = 0;
/// The cap up to which TBB's workers are running: every worker it may start under that cap has started
/// (or never will: TBB starts no more workers than its own limit, which may be lower).
size_t g_started_cap = 1;
/// Workers started and joined at a time.
constexpr size_t kStartBatch = 256;

/// Starts `count` threads of `stack_size` bytes of stack, all alive at once, then ends them. Returns 0,
/// or the error of the first that could not start.
int try_thread_starts(size_t count, size_t stack_size) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable open;
    bool done = false;
  } gate;
  auto wait = [](void* arg) -> void* {
    Gate& g = *static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> lock(g.mutex);
    g.open.wait(lock, [&] { return g.done; });
    return nullptr;
  };
  std::vector<pthread_t> threads;
  threads.reserve(count);
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err == 0 && stack_size > 0) err = pthread_attr_setstacksize(&attr, stack_size);
  for (size_t i = 0; err == 0 && i < count; ++i) {
    pthread_t t;
    err = pthread_create(&t, &attr, wait, &gate);
    if (err == 0) threads.push_back(t);
  }
  pthread_attr_destroy(&attr);
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.done = true;
  }
  gate.open.notify_all();
  for (pthread_t t : threads) pthread_join(t, nullptr);
  return err;
}

/// Runs f once on each of up to `threads` distinct threads, in an arena of that many slots (one for the
/// calling thread): tasks that each wait until all of them run at once, or no thread has joined for a
/// tenth of a second (TBB may have fewer workers). Workers TBB has not started yet are started. Returns
/// how many threads ran f.
size_t once_per_thread(size_t threads, const std::function<void()>& f) {
  static std::atomic<uint64_t> rounds{0};
  const uint64_t round = rounds.fetch_add(1) + 1;
  tbb::task_arena arena(static_cast<int>(threads), 1);
  std::atomic<size_t> joined{0};
  std::atomic<int64_t> last_join{0};
  auto now = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  const int64_t patience =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100)).count();
  last_join = now();
  arena.execute([&] {
    tbb::parallel_for(
        size_t{0}, threads,
        [&](size_t) {
          // A thread-local of this library, touched now, also makes a new worker allocate the library's
          // thread-local block here: the loader ends the process when that allocation fails later.
          static thread_local uint64_t joined_round = 0;
          if (joined_round == round) return;
          joined_round = round;
          f();
          joined.fetch_add(1);
          last_join = now();
          while (joined.load() < threads && now() - last_join.load() < patience) std::this_thread::yield();
        },
        tbb::simple_partitioner());
  });
  return joined.load();
}

void allow_parallelism(size_t n) {
  std::lock_guard<std::mutex> lock(g_parallelism_mutex);
  const size_t hardware = static_cast<size_t>(tbb::info::default_concurrency());
  const size_t cap = std::max({n, hardware, g_parallelism_value});
  if (cap <= g_started_cap) return;
  const size_t stack_size = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  // A batch at a time: TBB has a limit of its own on its workers, and threads beyond it are not tried.
  while (g_started_cap < cap) {
    const size_t next = std::min(cap, g_started_cap + kStartBatch);
    if (int err = try_thread_starts(next - g_started_cap, stack_size)) throw RuntimeError(os_error_text(err));
    if (n > std::max(g_parallelism_value, hardware)) {
      g_parallelism =
          std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, cap);
      g_parallelism_value = cap;
    }
    // Fewer threads joining means TBB's limit was reached, or its other workers are busy in other
    // arenas: started either way.
    const bool all_joined = once_per_thread(next, [] {}) == next;
    g_started_cap = all_joined ? next : cap;
  }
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
  } else if (auto secondary = parse_thread_count(std::getenv("OMP_NUM_THREADS"));
             secondary && *secondary > 0) {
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

void run_on_every_worker(const std::function<void()>& f) {
  size_t threads;
  {
    std::lock_guard<std::mutex> lock(g_parallelism_mutex);
    threads = g_started_cap;
  }
  once_per_thread(threads, f);
}

uint32_t current_concurrency() {
  int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1u : static_cast<uint32_t>(n);
}

}  // namespace velkor
