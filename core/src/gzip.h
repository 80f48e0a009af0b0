// The gzip codec (RFC 1952): a streaming compressor, and a streaming decompressor with its own header
// parser, raw inflate and trailer check, so that every failure has its own text. Where the compressed
// bytes go or come from is the caller's: a file (core/src/io/) or memory.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/src/io/file.h"

namespace velkor {

/// Failure texts of the decompressor (each raised as a plain OSError).
inline constexpr const char* kShortRead = io::kShortRead;
inline constexpr const char* kBadGzipHeader = "invalid gzip header";
inline constexpr const char* kCorruptDeflate = "corrupt deflate stream";
inline constexpr const char* kBadGzipChecksum = "corrupt gzip stream does not have a matching checksum";

/// Where a compressor's bytes go.
class ByteSink {
 public:
  virtual void write(const uint8_t* data, size_t n) = 0;

 protected:
  ~ByteSink() = default;
};

/// Where a decompressor's bytes come from: each call gives the next bytes, empty at the end. The view
/// lasts until the next call. A call that fails (or is interrupted) consumes nothing.
class ByteSource {
 public:
  virtual std::span<const uint8_t> next() = 0;

 protected:
  ~ByteSource() = default;
};

/// Compresses one gzip member (zlib level 6, MTIME 0, XFL 0, OS 255) into a sink, in 32 KiB pieces.
class GzipWriter {
 public:
  explicit GzipWriter(ByteSink& sink);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  void write(const void* data, size_t n);
  /// Ends the member and hands every byte to the sink.
  void finish();

 private:
  void deflate_input(int flush);

  ByteSink& sink_;
  z_stream zs_{};
  gz_header header_{};
  bool zs_ready_ = false;
  std::vector<uint8_t> in_, out_;
  size_t in_len_ = 0;
};

/// Reads the payload of the first gzip member of a source (bytes after its trailer are ignored). The
/// header is checked before the first byte is delivered; CRC32 and ISIZE when the deflate stream ends.
/// An interrupted read leaves the reader where it was, so reading can go on afterwards.
class GzipReader {
 public:
  explicit GzipReader(ByteSource& source);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  /// Up to n payload bytes, at least one unless the member has ended (then 0, its trailer checked). The
  /// source is only asked for more while nothing was delivered.
  size_t read_some(void* dst, size_t n);
  /// Exactly n bytes, else OSError "failed to fill whole buffer".
  void read_exact(void* dst, size_t n);
  /// Reads the rest of the member (discarding payload bytes) and checks its trailer.
  void finish();
  /// Payload bytes inflated so far.
  uint64_t total_out() const { return total_; }

 private:
  enum class State { kHeader, kBody, kTrailer, kDone };

  bool fill_input();
  void read_header();
  void read_trailer();
  size_t inflate_into(uint8_t* dst, size_t cap);

  ByteSource& source_;
  std::span<const uint8_t> in_;  // the source's bytes not yet consumed
  State state_ = State::kHeader;
  z_stream zs_{};
  bool zs_ready_ = false;
  std::vector<uint8_t> out_;  // inflated bytes not yet delivered
  size_t out_pos_ = 0, out_len_ = 0;
  uint32_t crc_ = 0;
  uint64_t total_ = 0;
  // The header and trailer are parsed a byte at a time, so that parsing can stop and go on anywhere.
  struct HeaderParser {
    int stage = 0;
    uint8_t fixed[10];
    uint32_t count = 0, value = 0, crc = 0;
    bool feed(uint8_t b);  // true once the header is complete
  } header_;
  uint8_t trailer_[8];
  size_t trailer_len_ = 0;
};

/// A source of bytes held in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> next() override { return std::exchange(bytes_, {}); }

 private:
  std::span<const uint8_t> bytes_;
};

/// One gzip member holding `data`, in memory, with the same header and level as GzipWriter.
std::vector<uint8_t> gzip_compress(std::span<const uint8_t> data);

/// The payload of one complete gzip member held in memory (bytes after its trailer are ignored). The
/// output grows as the stream inflates; nothing is sized from the member's own size fields. Failures
/// are OSErrors with the decompressor's texts (a member cut short: "failed to fill whole buffer").
std::vector<uint8_t> gzip_decompress(std::span<const uint8_t> member);

}  // namespace velkor
