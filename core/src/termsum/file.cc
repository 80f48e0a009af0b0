/*
 * Streams term-sum payloads through gzip to and from files. When reading, compressed bytes pass
 * from the file through a buffer and a source adapter into the gzip reader, from which the
 * constructor takes the header and `read_record` one key and coefficient per call. When writing,
 * payload bytes pass through the gzip writer and a sink into the output file, which `finish`
 * commits.
 */
#include "core/src/termsum/file.h"

#include <algorithm>

#include "core/src/gzip.h"
#include "core/src/io/buffered.h"
#include "core/src/io/file.h"

namespace velkor {

namespace {

constexpr size_t kCompressedBuffer = 32 * 1024;
/// Key bytes are taken from the stream in pieces of at most this size.
constexpr size_t kKeyPiece = size_t{64} << 10;

class FileSource final : public ByteSource {
 public:
  explicit FileSource(io::BufferedReader& in) : in_(in) {}
  std::span<const uint8_t> next() override { return in_.next_chunk(); }

 private:
  io::BufferedReader& in_;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(io::File& out) : out_(out) {}
  void write(const uint8_t* data, size_t n) override { out_.write_all(data, n); }

 private:
  io::File& out_;
};

}  // namespace

// Each stage is built from the one declared before it, so the member order matters. Held by
// pointer, the stages keep their addresses when the reader is moved.
struct TermFileReader::Input {
  explicit Input(const std::string& path)
      : file(io::File::open_for_reading(path)),
        buffered(file, kCompressedBuffer),
        source(buffered),
        gzip(source) {}
  io::File file;
  io::BufferedReader buffered;
  FileSource source;
  GzipReader gzip;
  std::vector<uint8_t> piece;
};

TermFileReader::TermFileReader(const std::string& path) : in_(std::make_unique<Input>(path)) {
  uint8_t header[24];
  in_->gzip.read_exact(header, sizeof header);
  remaining_ = io::get_le<uint64_t>(header);
  key_bytes_ = io::get_le<uint64_t>(header + 8);
  n_sites_ = io::get_le<uint64_t>(header + 16);
  if (remaining_ == 0) in_->gzip.finish();
}

TermFileReader::TermFileReader(TermFileReader&&) noexcept = default;
TermFileReader::~TermFileReader() = default;

void TermFileReader::finish() { in_->gzip.finish(); }

// Progress lives in `key_read_` and `coeff_read_`, advanced after each read, so a call repeated
// after an interruption goes on at the next byte; `next` resets both once the record is decoded.
void TermFileReader::read_record(uint64_t decoded_key_bytes) {
  GzipReader& in = in_->gzip;
  if (key_read_ < key_bytes_ && key_bytes_ <= 64) {
    // Short keys, the usual ones, are read straight into the key.
    key_.resize(static_cast<size_t>(std::min(key_bytes_, decoded_key_bytes)));
    uint8_t skipped[64];
    while (key_read_ < key_bytes_) {
      const size_t at = static_cast<size_t>(key_read_);
      // With 16-byte keys of which 10 are decoded, offsets 0 to 9 land in `key_` and the other 6
      // in `skipped`.
      uint8_t* dst = at < key_.size() ? key_.data() + at : skipped;
      const size_t want = at < key_.size() ? key_.size() - at : static_cast<size_t>(key_bytes_ - at);
      const size_t got = in.read_some(dst, want);
      if (got == 0) throw OSError(kShortRead);
      key_read_ += got;
    }
  }
  while (key_read_ < key_bytes_) {
    // A long key: only its bytes up to the last nonzero one that the kind decodes are kept.
    if (in_->piece.empty()) in_->piece.resize(kKeyPiece);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(key_bytes_ - key_read_, kKeyPiece));
    const size_t got = in.read_some(in_->piece.data(), want);
    if (got == 0) throw OSError(kShortRead);
    if (key_read_ < decoded_key_bytes) {
      const uint8_t* p = in_->piece.data();
      size_t n = static_cast<size_t>(std::min<uint64_t>(got, decoded_key_bytes - key_read_));
      while (n > 0 && p[n - 1] == 0) --n;
      if (n > 0) {
        // Restores zeros trimmed from earlier pieces, so that this piece lands at its own offset.
        // If reads of 60 and 40 bytes have their last nonzero bytes at 10 and 70, `key_` grows to
        // 11, is padded to 60, then ends at 71.
        key_.resize(static_cast<size_t>(key_read_), 0);
        key_.insert(key_.end(), p, p + n);
      }
    }
    key_read_ += got;
  }
  while (coeff_read_ < sizeof coeff_) {
    const size_t got = in.read_some(coeff_ + coeff_read_, sizeof coeff_ - coeff_read_);
    if (got == 0) throw OSError(kShortRead);
    coeff_read_ += got;
  }
}

struct TermFileWriter::Output {
  explicit Output(const std::string& path) : file(path), sink(file.file()), gzip(sink) {}
  io::ReplacedFile file;
  FileSink sink;
  GzipWriter gzip;
};

TermFileWriter::TermFileWriter(const std::string& path) : out_(std::make_unique<Output>(path)) {}
TermFileWriter::~TermFileWriter() = default;

void TermFileWriter::write(const void* data, size_t n) { out_->gzip.write(data, n); }

void TermFileWriter::finish() {
  // The gzip member has to end before the commit, or the target would be replaced by an incomplete
  // stream.
  out_->gzip.finish();
  out_->file.commit();
}

}  // namespace velkor
