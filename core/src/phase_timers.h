// Wall-clock totals per engine phase, for the benchmarks. Compiled in only when the build defines
// VELKOR_PHASE_TIMERS (the CMake option of the same name); otherwise a scope is an empty object and
// costs nothing.
#pragma once

#include <cstdint>

#ifdef VELKOR_PHASE_TIMERS
#include <atomic>
#include <chrono>
#include <cstdio>
#endif

namespace velkor {

/// The phases a propagation run's time is split into.
enum class EnginePhase : unsigned { kRotation, kClifford, kMerge, kCompaction, kCount };

#ifdef VELKOR_PHASE_TIMERS

namespace phase_detail {

inline std::atomic<uint64_t> totals_ns[static_cast<unsigned>(EnginePhase::kCount)];

/// Prints the totals to stderr when the process ends, as one line the benchmark reads.
struct Report {
  ~Report() {
    auto seconds = [](EnginePhase p) { return totals_ns[static_cast<unsigned>(p)].load() * 1e-9; };
    std::fprintf(stderr, "velkor phase seconds: rotation=%.6f clifford=%.6f merge=%.6f compaction=%.6f\n",
                 seconds(EnginePhase::kRotation), seconds(EnginePhase::kClifford),
                 seconds(EnginePhase::kMerge), seconds(EnginePhase::kCompaction));
  }
};
inline Report report;

}  // namespace phase_detail

/// Adds the time from its construction to its destruction to one phase's total. Used on the thread
/// that drives a kernel, around whole parallel phases, never inside them.
class PhaseScope {
 public:
  explicit PhaseScope(EnginePhase phase) : phase_(phase), start_(std::chrono::steady_clock::now()) {}
  ~PhaseScope() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
    phase_detail::totals_ns[static_cast<unsigned>(phase_)].fetch_add(static_cast<uint64_t>(ns.count()),
                                                                     std::memory_order_relaxed);
  }
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;

 private:
  EnginePhase phase_;
  std::chrono::steady_clock::time_point start_;
};

#else

class PhaseScope {
 public:
  explicit PhaseScope(EnginePhase) {}
  PhaseScope(const PhaseScope&) = delete;
  PhaseScope& operator=(const PhaseScope&) = delete;
};

#endif

}  // namespace velkor
