/*
 * Fills the table with the same expression heavy_factor uses, so both lookup paths follow one
 * formula.
 */
#include "core/src/damping_table.h"

namespace velkor {

WeightDampingTable::WeightDampingTable(double rate) : rate_(rate), table_(kTabulatedWeights) {
  for (uint32_t k = 0; k < kTabulatedWeights; ++k) table_[k] = std::exp(static_cast<double>(k) * -rate);
}

}  // namespace velkor
