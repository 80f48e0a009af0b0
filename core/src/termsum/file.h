// The term-sum file: one gzip member whose payload is three little-endian u64 (count, key_bytes,
// n_sites) followed by `count` records of a key (the kind's key codec) and an f64 coefficient.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/fault.h"
#include "core/src/gzip.h"
#include "core/src/termsum/term_map.h"
#include "core/src/termsum/termsum.h"

namespace velkor {

static_assert(std::endian::native == std::endian::little,
              "the term-sum file codec assumes a little-endian host");

/// The header's site count and the length of every key of one file.
struct KeyLayout {
  uint64_t n_sites;
  uint64_t key_bytes;
};

/// Reservations sized from a file's header are capped at this many entries; maps grow past it as records
/// actually arrive.
inline constexpr uint64_t kMaxHeaderReservation = uint64_t{1} << 16;

/// An open term-sum file, read record by record. The first failure is kept: the stream may have stopped
/// inside a record, so every later read raises the same error instead of decoding misaligned bytes.
class TermFileReader {
 public:
  /// Opens the file and reads its header (a file of no records is also checked to its end).
  explicit TermFileReader(const std::string& path);

  uint64_t remaining() const { return remaining_; }
  uint64_t key_bytes() const { return key_bytes_; }
  uint64_t n_sites() const { return n_sites_; }

  /// The next record, or none when all `count` were read. With the last record the member is read to
  /// its end and its CRC32 and length checked, so a corrupted file fails instead of loading.
  template <typename Terms>
  std::optional<std::pair<typename Terms::Term, double>> next() {
    if (failure_) std::rethrow_exception(failure_);
    if (remaining_ == 0) return std::nullopt;
    try {
      if (!Terms::key_holds(key_bytes_, n_sites_))
        throw OSError("invalid term-sum file: keys of " + std::to_string(key_bytes_) + " bytes cannot hold " +
                      std::to_string(n_sites_) + " sites");
      read_key();
      double coeff;
      in_->read_exact(&coeff, sizeof coeff);
      if (remaining_ == 1) in_->finish();
      auto term = Terms::decode_key(key_, n_sites_);
      --remaining_;
      return std::make_pair(std::move(term), coeff);
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }

 private:
  void read_key();

  std::unique_ptr<GzipFileReader> in_;
  std::vector<uint8_t> key_;
  uint64_t remaining_ = 0, key_bytes_ = 0, n_sites_ = 0;
  std::exception_ptr failure_;
};

/// Writes a term map as a term-sum file (see GzipFileWriter for how the target is replaced). The kind
/// lays out the keys from the first term's n_sites and the widest term (`Terms::key_layout`), so that no
/// term loses bits the key would otherwise drop.
template <typename Terms>
void write_term_sum_file(const std::string& path, const TermMap<Terms>& map) {
  const auto& entries = map.entries();
  uint64_t widest = 0;
  for (const auto& [term, coeff] : entries) widest = std::max(widest, Terms::sites_needed(term));
  const KeyLayout layout =
      entries.empty() ? KeyLayout{0, 0} : Terms::key_layout(Terms::n_sites(entries.front().first), widest);
  if (layout.key_bytes > (uint64_t{1} << 60)) throw std::bad_alloc();
  std::vector<uint8_t> key(static_cast<size_t>(layout.key_bytes));
  GzipFileWriter out(path);
  uint64_t header[3] = {entries.size(), layout.key_bytes, layout.n_sites};
  out.write(header, sizeof header);
  for (const auto& [term, coeff] : entries) {
    Terms::encode_key(term, layout, key.data());
    out.write(key.data(), key.size());
    out.write(&coeff, sizeof coeff);
  }
  out.finish();
}

/// Reads a whole term-sum file into a map; a repeated key keeps its last coefficient.
template <typename Terms>
TermMap<Terms> read_term_sum_file(const std::string& path) {
  TermFileReader reader(path);
  TermMap<Terms> map;
  map.reserve(static_cast<size_t>(std::min(reader.remaining(), kMaxHeaderReservation)));
  while (auto record = reader.next<Terms>()) map.insert(std::move(record->first), record->second);
  return map;
}

/// A float64 term sum of a map's entries, in the map's order, made for the first entry's n_sites.
template <typename Terms>
TermSum<Terms> term_sum_from_map(TermMap<Terms>&& map) {
  TermSum<Terms> sum(DType::kFloat64);
  sum.reserve_terms(map.size());
  for (auto& [term, coeff] : map.entries()) sum.set(std::move(term), coeff);
  return sum;
}

}  // namespace velkor
