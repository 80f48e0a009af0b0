// Types shared by the term kinds: the phase of a product and a generator's local word.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor {

/// The phase i^k of a product of two terms, as a complex number.
struct Phase {
  double re;
  double im;
  friend bool operator==(const Phase&, const Phase&) = default;
};

inline constexpr double kPhaseRe[4] = {1.0, 0.0, -1.0, 0.0};
inline constexpr double kPhaseIm[4] = {0.0, 1.0, 0.0, -1.0};

/// i^k for any k (only k mod 4 matters).
inline constexpr Phase phase_of(unsigned k) { return {kPhaseRe[k & 3], kPhaseIm[k & 3]}; }

/// The one word of a generator that holds all its non-zero bits: its index and both rows' words there.
struct LocalWord {
  size_t index;
  uint64_t row0;
  uint64_t row1;
};

}  // namespace velkor
