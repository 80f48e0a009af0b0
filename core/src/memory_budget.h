// Whether the process can still get the memory a growing store, spare column or index asks for. A run
// that outgrows the machine stops with MemoryError and keeps the interpreter, instead of being killed
// by the kernel's out-of-memory handler with the whole session.
#pragma once

#include <cstdint>
#include <optional>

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

/// The bytes by which a column of `cells` cells of `cell_bytes` each exceeds its current `size` (0 when
/// it already holds that many).
inline uint64_t column_growth_bytes(uint64_t size, uint64_t cells, uint64_t cell_bytes) {
  return cells > size ? (cells - size) * cell_bytes : 0;
}

}  // namespace velkor
