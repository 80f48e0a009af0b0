#include "module/binding/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velkor::py {

std::string format_float_plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest round-trip digits come from the scientific form ("d.ddde±x"); they are then laid out
  // positionally. (Fixed-form to_chars would print the exact binary value of large numbers instead:
  // 1e23 as 99999999999999991611392.)
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  std::string out;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  std::string digits;
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits.push_back(*q);
  }
  // value = d0.d1d2... * 10^exponent. to_chars does not terminate its output: the exponent ends at `end`,
  // and the bytes after it are whatever an earlier call left in the buffer.
  const char* exp_begin = e + 1;
  if (*exp_begin == '+') ++exp_begin;
  long exponent = 0;
  std::from_chars(exp_begin, end, exponent);
  if (exponent >= 0) {
    size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len, std::string::npos);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

}  // namespace velkor::py
