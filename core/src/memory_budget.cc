/*
 * Works out how many more bytes the process can obtain and refuses a growth that exceeds them. The
 * figures are read afresh from /proc and /sys on each query unless the environment supplies a
 * number. The helpers turn a missing or unreadable figure into nullopt, which drops out of the
 * minimum; with no figure at all, a growth is let through.
 */
#include "core/src/memory_budget.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/src/fault.h"

namespace velkor {

namespace {

std::optional<uint64_t> parse_u64(const std::string& text) {
  uint64_t v = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  // from_chars skips no blanks, hence the loop above, and stops at the first other character: "
  // 2048 kB" gives 2048. A value past 64 bits sets ec and reads as none.
  auto [p, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || p == begin) return std::nullopt;
  return v;
}

std::optional<uint64_t> read_u64_file(const std::string& path) {
  std::ifstream f(path);
  std::string text;
  if (!f || !std::getline(f, text)) return std::nullopt;
  return parse_u64(text);  // "max" (no limit) reads as none
}

/// The value of `key` in a file of "key value" lines (memory.stat, /proc/meminfo with "key:").
std::optional<uint64_t> read_keyed(const std::string& path, const std::string& key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    // The size test keeps line[key.size()] in range, and the separator test stops a key from
    // matching a longer name that begins with it.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        (line[key.size()] == ' ' || line[key.size()] == ':')) {
      return parse_u64(line.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

/// Room under the limits of this process's cgroup and of every cgroup above it (the unified hierarchy,
/// else the version-1 memory controller).
std::optional<uint64_t> cgroup_room() {
  std::ifstream f("/proc/self/cgroup");
  std::string line, unified, v1;
  while (std::getline(f, line)) {
    // Lines have the form id:controllers:path, and the unified hierarchy has id 0 and no
    // controllers: "0::/a/b" gives "/a/b".
    if (line.rfind("0::", 0) == 0) unified = line.substr(3);
    size_t colon = line.find(':');
    size_t second = line.find(':', colon + 1);
    if (colon != std::string::npos && second != std::string::npos) {
      std::string controllers = line.substr(colon + 1, second - colon - 1);
      // The added commas make the search match a whole name, at either end of the list too:
      // "cpu,memory" is searched as ",cpu,memory,".
      if (("," + controllers + ",").find(",memory,") != std::string::npos) v1 = line.substr(second + 1);
    }
  }
  std::optional<uint64_t> room;
  auto consider = [&](std::optional<uint64_t> limit, std::optional<uint64_t> usage,
                      std::optional<uint64_t> reclaimable) {
    // Version 1 writes "no limit" as a number near 2^63.
    if (!limit || !usage || *limit >= (uint64_t{1} << 62)) return;
    // Capping the cache at the usage keeps the subtraction from wrapping, as the two figures are
    // read at different moments. With limit 100, usage 80 and 30 reclaimable, 50 count as used and
    // 50 are free.
    uint64_t used = *usage - std::min(*usage, reclaimable.value_or(0));
    uint64_t free = *limit > used ? *limit - used : 0;
    room = room ? std::min(*room, free) : free;
  };
  if (!unified.empty() && !v1.empty()) unified.clear();  // a hybrid set-up: the memory controller is v1
  if (!unified.empty()) {
    std::string dir = unified;
    // Goes from "/a/b" to "/a" to "/", since a limit on an ancestor binds the process as well. A
    // level whose files are missing adds nothing.
    for (;;) {
      std::string base = "/sys/fs/cgroup" + (dir == "/" ? std::string() : dir);
      consider(read_u64_file(base + "/memory.max"), read_u64_file(base + "/memory.current"),
               read_keyed(base + "/memory.stat", "inactive_file"));
      if (dir.empty() || dir == "/") break;
      size_t slash = dir.rfind('/');
      dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    }
  } else if (!v1.empty()) {
    std::string base = "/sys/fs/cgroup/memory" + (v1 == "/" ? std::string() : v1);
    consider(read_u64_file(base + "/memory.limit_in_bytes"), read_u64_file(base + "/memory.usage_in_bytes"),
             read_keyed(base + "/memory.stat", "total_inactive_file"));
  }
  return room;
}

std::optional<uint64_t> mem_available() {
  std::optional<uint64_t> kib = read_keyed("/proc/meminfo", "MemAvailable");
  if (!kib) return std::nullopt;
  return *kib * 1024;
}

}  // namespace

std::optional<uint64_t> available_memory_bytes() {
  if (const char* stand_in = std::getenv("VELKOR_MEMORY_AVAILABLE_BYTES")) {
    // Text that is not a number falls through to the measured figures.
    if (std::optional<uint64_t> v = parse_u64(stand_in)) return v;
  }
  std::optional<uint64_t> cgroup = cgroup_room();
  std::optional<uint64_t> system = mem_available();
  if (cgroup && system) return std::min(*cgroup, *system);
  return cgroup ? cgroup : system;
}

void check_memory_growth(uint64_t bytes, uint64_t terms) {
  // Tested here as well as in check_memory_for so that small growths do not pay for building the
  // message.
  if (bytes < kMemoryCheckFloor) return;
  check_memory_for(bytes, "to grow past " + std::to_string(terms) + " terms");
}

void check_memory_for(uint64_t bytes, const std::string& what) {
  if (bytes < kMemoryCheckFloor) return;
  std::optional<uint64_t> available = available_memory_bytes();
  if (!available || bytes <= *available) return;
  throw MemoryError("not enough memory " + what + ": " + std::to_string(bytes) + " more bytes needed, " +
                    std::to_string(*available) + " available");
}

}  // namespace velkor
