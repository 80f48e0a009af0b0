// Whether the process can still get the memory a growing store, spare column or index asks for. A run
// that outgrows the machine stops with MemoryError and keeps the interpreter, instead of being killed
// by the kernel's out-of-memory handler with the whole session.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace velkor {

/// Growths below this are not checked: reading the system's figures costs more than they matter, and
/// columns and tables grow geometrically, so the large growths that can exhaust memory are the checked
/// ones.
inline constexpr uint64_t kMemoryCheckFloor = uint64_t{1} << 20;

/// Bytes the process can still obtain: when the variable VELKOR_MEMORY_AVAILABLE_BYTES holds a number,
/// that number (a stand-in for tests, whatever the machine); otherwise the smaller of the room under the
/// tightest cgroup memory limit (reclaimable file cache counted as room) and the system's MemAvailable;
/// nullopt when neither can be read.
std::optional<uint64_t> available_memory_bytes();

/// Throws MemoryError when growing by `bytes` does not fit in what the process can still get. `terms`
/// is the term count reached, for the message. Call before the growth, so that nothing has changed yet.
void check_memory_growth(uint64_t bytes, uint64_t terms);

/// The same for other growths: the message reads "not enough memory " + `what` (say, "to lower a tape
/// of 12 operations") + ": N more bytes needed, M available".
void check_memory_for(uint64_t bytes, const std::string& what);

/// The bytes held by one computation made of many allocations, none of them a large growth (the
/// expansion of coefficients, say), against what the process could get when it began: it stops once
/// its total passes that figure, before the machine runs out. Thread-safe.
class MemoryMeter {
 public:
  /// A meter against `available_memory_bytes()` now (no limit when that is unknown).
  MemoryMeter() : limit_(available_memory_bytes()) {}
  explicit MemoryMeter(std::optional<uint64_t> limit) : limit_(limit) {}

  /// Counts `bytes` more held. False when the total then exceeds the limit: the caller throws
  /// MemoryError, saying what it had reached.
  bool hold(uint64_t bytes) {
    const uint64_t total = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (total > peak && !peak_.compare_exchange_weak(peak, total, std::memory_order_relaxed)) {
    }
    return !limit_ || total <= *limit_;
  }
  void release(uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }
  uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  /// The most bytes held at once so far.
  uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  std::optional<uint64_t> limit() const { return limit_; }

 private:
  std::optional<uint64_t> limit_;
  std::atomic<uint64_t> held_{0};
  std::atomic<uint64_t> peak_{0};
};

/// Bytes a coefficient of type `Coeff` may bring from outside its cell when a row is added (the nodes of
/// a symbolic coefficient, say), counted with the cell when a store's rows grow; 0 for numbers. A
/// coefficient type that owns such memory specialises it.
template <typename Coeff>
inline constexpr uint64_t kCoeffPayloadBytes = 0;

/// The bytes by which a column of `cells` cells of `cell_bytes` each exceeds its current `size` (0 when
/// it already holds that many).
inline uint64_t column_growth_bytes(uint64_t size, uint64_t cells, uint64_t cell_bytes) {
  return cells > size ? (cells - size) * cell_bytes : 0;
}

}  // namespace velkor
