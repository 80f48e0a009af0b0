// The term-sum file: one gzip member whose payload is three little-endian u64 (count, key_bytes,
// n_sites) followed by `count` records of a key (the kind's key codec) and an f64 coefficient.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/src/blocking.h"
#include "core/src/fault.h"
#include "core/src/io/le.h"
#include "core/src/termsum/term_map.h"
#include "core/src/termsum/termsum.h"

namespace velkor {

/// The header's site count and the length of every key of one file.
struct KeyLayout {
  uint64_t n_sites;
  uint64_t key_bytes;
};

/// Reservations sized from a file's header are capped at this many entries; maps grow past it as records
/// actually arrive.
inline constexpr uint64_t kMaxHeaderReservation = uint64_t{1} << 16;

/// An open term-sum file, read record by record. The first failure is kept: the stream may have stopped
/// inside a record, so every later read raises the same error instead of decoding misaligned bytes. A
/// read the user interrupts is the exception: it stops between bytes, and the next read goes on there.
class TermFileReader {
 public:
  /// Opens the file and reads its header (a file of no records is also checked to its end).
  explicit TermFileReader(const std::string& path);
  TermFileReader(TermFileReader&&) noexcept;
  ~TermFileReader();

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
      read_record(Terms::decoded_key_bytes(key_bytes_, n_sites_));
      if (remaining_ == 1) finish();
      auto term = Terms::decode_key(key_, n_sites_);
      const double coeff = io::get_le_f64(coeff_);
      --remaining_;
      key_read_ = coeff_read_ = 0;
      key_.clear();
      return std::make_pair(std::move(term), coeff);
    } catch (const Interrupted&) {
      throw;
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }

 private:
  struct Input;

  void read_record(uint64_t decoded_key_bytes);
  void finish();

  std::unique_ptr<Input> in_;
  uint64_t remaining_ = 0, key_bytes_ = 0, n_sites_ = 0;
  // The record being read: the key's bytes up to its last nonzero one among those the kind decodes (the
  // zeros after it, and the bytes it skips, cost no memory), and the coefficient's bytes.
  std::vector<uint8_t> key_;
  uint64_t key_read_ = 0;
  uint8_t coeff_[8];
  size_t coeff_read_ = 0;
  std::exception_ptr failure_;
};

/// Compresses a term-sum file's payload into `path` (see io::ReplacedFile for how the target is
/// replaced).
class TermFileWriter {
 public:
  explicit TermFileWriter(const std::string& path);
  ~TermFileWriter();
  void write(const void* data, size_t n);
  /// Ends the member and puts the file in place of the target.
  void finish();

 private:
  struct Output;
  std::unique_ptr<Output> out_;
};

/// Writes a term map as a term-sum file. The kind lays out the keys from the first term's n_sites and the
/// widest term (`Terms::key_layout`), so that no term loses bits the key would otherwise drop.
template <typename Terms>
void write_term_sum_file(const std::string& path, const TermMap<Terms>& map) {
  const auto& entries = map.entries();
  uint64_t widest = 0;
  for (const auto& [term, coeff] : entries) widest = std::max(widest, Terms::sites_needed(term));
  const KeyLayout layout =
      entries.empty() ? KeyLayout{0, 0} : Terms::key_layout(Terms::n_sites(entries.front().first), widest);
  if (layout.key_bytes > (uint64_t{1} << 60)) throw std::bad_alloc();
  std::vector<uint8_t> key(static_cast<size_t>(layout.key_bytes));
  TermFileWriter out(path);
  uint8_t header[24];
  io::put_le<uint64_t>(header, entries.size());
  io::put_le<uint64_t>(header + 8, layout.key_bytes);
  io::put_le<uint64_t>(header + 16, layout.n_sites);
  out.write(header, sizeof header);
  for (const auto& [term, coeff] : entries) {
    Terms::encode_key(term, layout, key.data());
    out.write(key.data(), key.size());
    uint8_t c[8];
    io::put_le_f64(c, coeff);
    out.write(c, sizeof c);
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
