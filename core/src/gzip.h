// Streaming gzip files: a writer that replaces its target only on success, and a reader with its own
// header parser, raw inflate and trailer check, so every failure has its own text.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velkor {

/// Failure texts of the gzip reader (each raised as a plain OSError).
inline constexpr const char* kShortRead = "failed to fill whole buffer";
inline constexpr const char* kBadGzipHeader = "invalid gzip header";
inline constexpr const char* kCorruptDeflate = "corrupt deflate stream";
inline constexpr const char* kBadGzipChecksum = "corrupt gzip stream does not have a matching checksum";

/// Writes one gzip member (zlib level 6, MTIME 0, XFL 0, OS 255). A regular file (or a path that does not
/// exist yet) is written as a temporary file in the same directory and renamed over the target by
/// `finish`, so a failed write leaves the previous file in place; other targets (devices, pipes) are
/// written directly. Every failure is an OSError with the system's text.
class GzipFileWriter {
 public:
  explicit GzipFileWriter(const std::string& path);
  ~GzipFileWriter();
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  void write(const void* data, size_t n);
  /// Ends the member, writes out every buffer, closes the file and, for a temporary, renames it.
  void finish();

 private:
  void deflate_input(int flush);
  void write_out(const uint8_t* data, size_t n);
  void abandon() noexcept;

  std::string target_;
  std::string temp_;  // empty: writing the target directly
  int fd_ = -1;
  z_stream zs_{};
  gz_header header_{};
  bool zs_ready_ = false;
  std::vector<uint8_t> in_, out_;
  size_t in_len_ = 0;
};

/// Reads the payload of the first gzip member of a file. The header is checked before the first byte is
/// delivered; CRC32 and ISIZE when the deflate stream ends.
class GzipFileReader {
 public:
  explicit GzipFileReader(const std::string& path);
  ~GzipFileReader();
  GzipFileReader(const GzipFileReader&) = delete;
  GzipFileReader& operator=(const GzipFileReader&) = delete;

  /// Up to n payload bytes; 0 only at the end of a checked member.
  size_t read(void* dst, size_t n);
  /// Exactly n bytes, else OSError "failed to fill whole buffer".
  void read_exact(void* dst, size_t n);
  /// Reads the rest of the member (discarding payload bytes) and checks its trailer.
  void finish();

 private:
  enum class State { kHeader, kBody, kDone };

  bool fill_input();
  uint8_t next_raw_byte();
  void parse_header();
  size_t inflate_into(uint8_t* dst, size_t cap);
  void check_trailer();

  int fd_ = -1;
  State state_ = State::kHeader;
  z_stream zs_{};
  bool zs_ready_ = false;
  std::vector<uint8_t> in_;   // compressed bytes from the file
  std::vector<uint8_t> out_;  // decompressed bytes not yet delivered
  size_t out_pos_ = 0, out_len_ = 0;
  uint32_t crc_ = 0;
  uint64_t total_ = 0;
};

/// One gzip member holding `data`, in memory, with the same header and level as GzipFileWriter.
std::vector<uint8_t> gzip_compress(std::span<const uint8_t> data);

/// The payload of one complete gzip member held in memory (bytes after its trailer are ignored). The
/// output grows as the stream inflates; nothing is sized from the member's own size fields. Failures
/// are OSErrors with the reader's texts (a member cut short: "failed to fill whole buffer").
std::vector<uint8_t> gzip_decompress(std::span<const uint8_t> member);

}  // namespace velkor
