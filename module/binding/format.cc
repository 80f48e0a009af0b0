#include "module/binding/format.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace velkor::py {

std::string format_float_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation of the shortest round-trip digits: at most 309 integer digits or 1074 decimals.
  char buf[1100];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, end);
}

}  // namespace velkor::py
