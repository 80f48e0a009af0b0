// Buffered reading and writing of a File, and the fixed-width fields read and written through them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/src/io/file.h"
#include "core/src/io/le.h"

namespace velkor::io {

/// Writes a file through a buffer of fixed capacity. A write that fits in the free space is copied in;
/// otherwise the buffer is written out first, then a write at least as long as the capacity goes
/// straight to the file and a shorter one is copied into the emptied buffer.
class BufferedWriter {
 public:
  BufferedWriter(File& file, size_t capacity);

  /// On a failure the bytes of this write are lost; what could not be written out stays buffered.
  void write(const void* data, size_t n);
  template <std::unsigned_integral T>
  void put_le(T v) {
    uint8_t b[sizeof(T)];
    io::put_le(b, v);
    write(b, sizeof b);
  }
  /// Hands the buffered bytes to the file; on a failure the bytes not written stay buffered (see
  /// File::write_some for `may_raise`).
  void flush(bool may_raise = true);

  size_t buffered() const { return len_; }

 private:
  File& file_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_, len_ = 0;
};

/// Reads a file strictly in order through a buffer of fixed capacity.
class BufferedReader {
 public:
  BufferedReader(File& file, size_t capacity);

  /// The bytes buffered, refilled from the file when none are: empty only at the end of the file. They
  /// count as read; the view lasts until the next call.
  std::span<const uint8_t> next_chunk();
  /// Exactly n bytes, else OSError "failed to fill whole buffer".
  void read_exact(void* dst, size_t n);
  template <std::unsigned_integral T>
  T get_le() {
    uint8_t b[sizeof(T)];
    read_exact(b, sizeof b);
    return io::get_le<T>(b);
  }
  /// n bytes, in a buffer that grows piece by piece as they arrive: what a length in the file claims
  /// costs only what the file holds.
  std::vector<uint8_t> read_bytes(uint64_t n);
  /// n 64-bit fields, read the same way.
  std::vector<uint64_t> read_u64s(uint64_t n);

 private:
  bool fill();

  File& file_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_, pos_ = 0, len_ = 0;
};

}  // namespace velkor::io
