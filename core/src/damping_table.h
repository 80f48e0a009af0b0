// Factors of uniform weight damping, exp(-rate * w), for one layer of a run.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace velkor {

/// The damping factors exp(-rate * w) of a uniform noise model. Weights 0..4096 are looked up in a
/// table of 4097 entries (entry k = exp(k * -rate)); heavier terms get their exact factor
/// exp(w * -rate) computed on the spot, never the factor of weight 4096.
class WeightDampingTable {
 public:
  static constexpr uint32_t kTabulatedWeights = 4097;

  explicit WeightDampingTable(double rate);

  double rate() const { return rate_; }

  /// The factor for a term of weight `weight`.
  double factor(uint32_t weight) const {
    return weight < kTabulatedWeights ? table_[weight] : heavy_factor(weight);
  }

  /// exp(weight * -rate), for weights past the table.
  double heavy_factor(uint32_t weight) const { return std::exp(static_cast<double>(weight) * -rate_); }

  /// The tabulated factors, entry k for weight k.
  std::span<const double> entries() const { return table_; }

 private:
  double rate_;
  std::vector<double> table_;
};

}  // namespace velkor
