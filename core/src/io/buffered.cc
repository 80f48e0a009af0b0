/*
 * Moves bytes between a File and a fixed buffer in file order. The writer's pending bytes are [0,
 * len_); destroying it does not write them, so a caller must flush last. The reader's unread bytes
 * are [pos_, len_), and the file is asked for more only once that range is empty.
 */
#include "core/src/io/buffered.h"

#include <algorithm>
#include <cstring>

#include "core/src/fault.h"

namespace velkor::io {

namespace {
/// Lengths a file claims are read in pieces of at most this size.
constexpr size_t kReadPiece = size_t{1} << 20;
}  // namespace

BufferedWriter::BufferedWriter(File& file, size_t capacity)
    : file_(file), buffer_(std::make_unique<uint8_t[]>(capacity)), capacity_(capacity) {}

void BufferedWriter::write(const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  // Since len_ never exceeds capacity_, the subtraction cannot wrap, whereas len_ + n could for a
  // huge n.
  if (n <= capacity_ - len_) {
    std::memcpy(buffer_.get() + len_, p, n);
    len_ += n;
    return;
  }
  flush();
  if (n >= capacity_) {
    file_.write_all(p, n);
  } else {
    std::memcpy(buffer_.get(), p, n);
    len_ = n;
  }
}

void BufferedWriter::flush(bool may_raise) {
  size_t done = 0;
  // Moves the unwritten tail to the front, so that a retry repeats nothing: with 10 bytes buffered
  // and 4 written before a failure, 6 remain and len_ is 6.
  auto drop_written = [&] {
    std::memmove(buffer_.get(), buffer_.get() + done, len_ - done);
    len_ -= done;
  };
  try {
    while (done < len_) done += file_.write_some(buffer_.get() + done, len_ - done, may_raise);
  } catch (...) {
    drop_written();
    throw;
  }
  drop_written();
}

BufferedReader::BufferedReader(File& file, size_t capacity)
    : file_(file), buffer_(std::make_unique<uint8_t[]>(capacity)), capacity_(capacity) {}

bool BufferedReader::fill() {
  // If the read throws, pos_ and len_ are still equal, so the buffer counts as empty and the next
  // call reads again.
  len_ = file_.read_some(buffer_.get(), capacity_);
  pos_ = 0;
  return len_ > 0;
}

std::span<const uint8_t> BufferedReader::next_chunk() {
  if (pos_ == len_) fill();
  std::span<const uint8_t> chunk(buffer_.get() + pos_, len_ - pos_);
  pos_ = len_;
  return chunk;
}

void BufferedReader::read_exact(void* dst, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  while (n > 0) {
    if (pos_ == len_ && !fill()) throw OSError(kShortRead);
    const size_t k = std::min(n, len_ - pos_);
    std::memcpy(d, buffer_.get() + pos_, k);
    pos_ += k;
    d += k;
    n -= k;
  }
}

std::vector<uint8_t> BufferedReader::read_bytes(uint64_t n) {
  std::vector<uint8_t> out;
  while (out.size() < n) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - out.size(), kReadPiece));
    const size_t at = out.size();
    out.resize(at + piece);
    read_exact(out.data() + at, piece);
  }
  return out;
}

std::vector<uint64_t> BufferedReader::read_u64s(uint64_t n) {
  std::vector<uint64_t> out;
  while (out.size() < n) {
    // Each round asks for at most 131072 fields, so piece * 8 stays within 1 MiB and cannot
    // overflow, however large `n` is.
    const uint64_t piece = std::min<uint64_t>(n - out.size(), kReadPiece / 8);
    const std::vector<uint8_t> bytes = read_bytes(piece * 8);
    for (uint64_t i = 0; i < piece; ++i) out.push_back(io::get_le<uint64_t>(bytes.data() + 8 * i));
  }
  return out;
}

}  // namespace velkor::io
