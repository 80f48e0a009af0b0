/*
 * Turns a site count into a row width, capped where std::bit_ceil would overflow.
 */
#include "core/src/soa/store.h"

#include <bit>

namespace velkor {

uint64_t words_per_term_for(uint64_t n_sites) {
  uint64_t n = n_sites < 1 ? 1 : n_sites;
  if (n > (uint64_t{1} << 63)) return (uint64_t{1} << 63) / 64;
  uint64_t p = std::bit_ceil(n);
  return (p + 63) / 64;
}

}  // namespace velkor
