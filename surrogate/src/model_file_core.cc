#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "core/src/fault.h"
#include "core/src/gzip.h"
#include "core/src/pool.h"
#include "core/src/tasks.h"
#include "surrogate/src/model_file.h"

namespace velkor {

namespace {

constexpr size_t kFileBuffer = 8192;
/// Blobs and tables are read in pieces of at most this size, so memory follows the bytes the file
/// really holds, never a count it claims.
constexpr size_t kReadPiece = size_t{1} << 20;
constexpr size_t kTermRecord = 16;

[[noreturn]] void corrupt(const std::string& what) { throw OSError("corrupt CompiledCoeff tape: " + what); }

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}

size_t record_size(uint32_t tag) {
  switch (static_cast<SymTag>(tag)) {
    case SymTag::Const:
      return 9;
    case SymTag::Add:
    case SymTag::Scale:
      return 17;
    case SymTag::Cos:
    case SymTag::Sin:
      return 13;
  }
  return 0;
}

/// The shard size for a list of `n` items over `threads` threads, at least one item.
uint64_t shard_size(uint64_t n, uint64_t threads) {
  return std::max<uint64_t>(1, (n + threads - 1) / threads);
}

/// Runs `work(k)` for every shard k on the process-wide pool and rethrows the first failure in shard
/// order.
template <typename Work>
void for_each_shard(uint64_t shards, Work&& work) {
  std::vector<std::exception_ptr> failures(shards);
  global_pool().run([&] {
    tasks::parallel_for(uint64_t{0}, shards, [&](uint64_t k) {
      try {
        work(k);
      } catch (...) {
        failures[k] = std::current_exception();
      }
    });
  });
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

template <typename T, typename Encode>
std::vector<std::vector<uint8_t>> encode_shards(std::span<const T> items, Encode encode) {
  const uint64_t size = shard_size(items.size(), global_pool().n_threads());
  const uint64_t shards = items.empty() ? 0 : (items.size() + size - 1) / size;
  std::vector<std::vector<uint8_t>> blobs(shards);
  for_each_shard(shards, [&](uint64_t k) {
    const uint64_t begin = k * size, end = std::min<uint64_t>(items.size(), begin + size);
    blobs[k] = encode(items.subspan(begin, end - begin));
  });
  return blobs;
}

/// A file written through an 8 KiB buffer; every failure is an OSError with the system's text.
class BufferedFileWriter {
 public:
  explicit BufferedFileWriter(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw OSError("file name contains a NUL byte");
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw OSError::from_errno(errno);
    buffer_.reserve(kFileBuffer);
  }
  ~BufferedFileWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  void write(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (buffer_.size() + n <= kFileBuffer) {
      buffer_.insert(buffer_.end(), p, p + n);
      return;
    }
    flush();
    if (n >= kFileBuffer) {
      write_all(p, n);
    } else {
      buffer_.insert(buffer_.end(), p, p + n);
    }
  }
  void write_u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    write(b, 8);
  }
  void flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void close() {
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw OSError::from_errno(errno);
  }

 private:
  void write_all(const uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw OSError::from_errno(errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
};

/// A file read strictly in order through an 8 KiB buffer.
class BufferedFileReader {
 public:
  explicit BufferedFileReader(const std::string& path) : buffer_(kFileBuffer) {
    if (path.find('\0') != std::string::npos) throw OSError("file name contains a NUL byte");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw OSError::from_errno(errno);
  }
  ~BufferedFileReader() { ::close(fd_); }
  BufferedFileReader(const BufferedFileReader&) = delete;
  BufferedFileReader& operator=(const BufferedFileReader&) = delete;

  void read_exact(void* dst, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    while (n > 0) {
      if (pos_ == len_ && !fill()) throw OSError(kShortRead);
      const size_t k = std::min(n, len_ - pos_);
      std::memcpy(d, buffer_.data() + pos_, k);
      pos_ += k;
      d += k;
      n -= k;
    }
  }
  uint64_t read_u64() {
    uint8_t b[8];
    read_exact(b, 8);
    return get_u64(b);
  }
  /// `n` bytes, the buffer growing piece by piece as they arrive.
  std::vector<uint8_t> read_bytes(uint64_t n) {
    std::vector<uint8_t> out;
    while (out.size() < n) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(n - out.size(), kReadPiece));
      const size_t at = out.size();
      out.resize(at + piece);
      read_exact(out.data() + at, piece);
    }
    return out;
  }
  /// `n` 64-bit numbers, read the same way.
  std::vector<uint64_t> read_u64s(uint64_t n) {
    std::vector<uint64_t> out;
    while (out.size() < n) {
      const uint64_t piece = std::min<uint64_t>(n - out.size(), kReadPiece / 8);
      std::vector<uint8_t> bytes = read_bytes(piece * 8);
      for (uint64_t i = 0; i < piece; ++i) out.push_back(get_u64(bytes.data() + 8 * i));
    }
    return out;
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t r = ::read(fd_, buffer_.data(), buffer_.size());
      if (r < 0) {
        if (errno == EINTR) continue;
        throw OSError::from_errno(errno);
      }
      pos_ = 0;
      len_ = static_cast<size_t>(r);
      return r > 0;
    }
  }

  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0, len_ = 0;
};

/// The blobs of one shard table: a count, the lengths, then the blobs.
std::vector<std::vector<uint8_t>> read_shard_table(BufferedFileReader& in) {
  const uint64_t count = in.read_u64();
  const std::vector<uint64_t> lengths = in.read_u64s(count);
  std::vector<std::vector<uint8_t>> blobs;
  blobs.reserve(lengths.size());
  for (uint64_t n : lengths) blobs.push_back(in.read_bytes(n));
  return blobs;
}

void write_shard_table(BufferedFileWriter& out, const std::vector<std::vector<uint8_t>>& blobs) {
  out.write_u64(blobs.size());
  for (const auto& b : blobs) out.write_u64(b.size());
  for (const auto& b : blobs) out.write(b.data(), b.size());
}

/// Every operand of op i below i, every tag known, every term register inside the tape.
void validate(const CompiledCoeff& tape, const std::vector<SurrogateTerm>& terms) {
  for (uint64_t i = 0; i < tape.size(); ++i) {
    const TapeOp& op = tape[i];
    auto operand = [&](uint64_t r) {
      if (r >= i)
        corrupt("op " + std::to_string(i) + " reads register " + std::to_string(r) + ", not an earlier op");
    };
    switch (static_cast<SymTag>(op.tag)) {
      case SymTag::Const:
        break;
      case SymTag::Add:
        operand(op.a);
        operand(op.b);
        break;
      case SymTag::Scale:
        operand(op.b);
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        operand(op.a);
        break;
      default:
        corrupt("unknown op tag " + std::to_string(op.tag));
    }
  }
  for (uint64_t t = 0; t < terms.size(); ++t) {
    const uint64_t r = terms[t].reg;
    if (r != kNoRegister && r >= tape.size())
      corrupt("term " + std::to_string(t) + " reads register " + std::to_string(r) + " of a tape of " +
              std::to_string(tape.size()) + " ops");
  }
}

}  // namespace

std::vector<uint8_t> encode_tape_shard(std::span<const TapeOp> ops) {
  std::vector<uint8_t> raw;
  raw.reserve(8 + 17 * ops.size());
  put_u64(raw, ops.size());
  for (const TapeOp& op : ops) {
    raw.push_back(static_cast<uint8_t>(op.tag));
    switch (static_cast<SymTag>(op.tag)) {
      case SymTag::Const:
        put_u64(raw, op.a);
        break;
      case SymTag::Add:
      case SymTag::Scale:
        put_u64(raw, op.a);
        put_u64(raw, op.b);
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        put_u32(raw, op.param);
        put_u64(raw, op.a);
        break;
    }
  }
  return gzip_compress(raw);
}

std::vector<uint8_t> encode_term_shard(std::span<const SurrogateTerm> terms) {
  std::vector<uint8_t> raw;
  raw.reserve(kTermRecord * terms.size());
  for (const SurrogateTerm& t : terms) {
    put_u64(raw, std::bit_cast<uint64_t>(t.weight));
    put_u64(raw, t.reg);
  }
  return gzip_compress(raw);
}

CompiledCoeff decode_tape_shard(std::span<const uint8_t> blob) {
  const std::vector<uint8_t> raw = gzip_decompress(blob);
  if (raw.size() < 8) corrupt("shard of " + std::to_string(raw.size()) + " bytes has no op count");
  const uint64_t n = get_u64(raw.data());
  // The smallest record is 9 bytes: a count the shard cannot hold is refused before anything is
  // reserved for it.
  if (n > (raw.size() - 8) / 9)
    corrupt("shard claims " + std::to_string(n) + " ops but holds " + std::to_string(raw.size() - 8) +
            " bytes");
  CompiledCoeff ops;
  ops.reserve(n);
  size_t pos = 8;
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t tag = raw[pos];
    const size_t size = record_size(tag);
    if (size == 0) corrupt("unknown op tag " + std::to_string(tag));
    if (raw.size() - pos < size) corrupt("op record cut short");
    const uint8_t* p = raw.data() + pos + 1;
    TapeOp op{tag, 0, 0, 0};
    switch (static_cast<SymTag>(tag)) {
      case SymTag::Const:
        op.a = get_u64(p);
        break;
      case SymTag::Add:
      case SymTag::Scale:
        op.a = get_u64(p);
        op.b = get_u64(p + 8);
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        op.param = get_u32(p);
        op.a = get_u64(p + 4);
        break;
    }
    ops.push_back(op);
    pos += size;
  }
  return ops;
}

std::vector<SurrogateTerm> decode_term_shard(std::span<const uint8_t> blob) {
  const std::vector<uint8_t> raw = gzip_decompress(blob);
  if (raw.size() % kTermRecord != 0)
    corrupt("term shard of " + std::to_string(raw.size()) + " bytes is not a whole number of terms");
  std::vector<SurrogateTerm> terms(raw.size() / kTermRecord);
  for (size_t i = 0; i < terms.size(); ++i) {
    terms[i].weight = std::bit_cast<double>(get_u64(raw.data() + kTermRecord * i));
    terms[i].reg = get_u64(raw.data() + kTermRecord * i + 8);
  }
  return terms;
}

void write_surrogate_model_file(const SurrogateModel& model, const std::string& path) {
  const auto tape_blobs =
      encode_shards<TapeOp>(model.tape, [](std::span<const TapeOp> s) { return encode_tape_shard(s); });
  const auto term_blobs = encode_shards<SurrogateTerm>(
      model.terms, [](std::span<const SurrogateTerm> s) { return encode_term_shard(s); });
  BufferedFileWriter out(path);
  out.write(kModelMagic, 4);
  const uint32_t version = kModelVersion;
  uint8_t v[4];
  for (int i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(version >> (8 * i));
  out.write(v, 4);
  out.write_u64(model.n_params);
  write_shard_table(out, tape_blobs);
  write_shard_table(out, term_blobs);
  out.close();
}

SurrogateModel read_surrogate_model_file(const std::string& path) {
  BufferedFileReader in(path);
  uint8_t head[8];
  in.read_exact(head, 8);
  if (std::memcmp(head, kModelMagic, 4) != 0 || get_u32(head + 4) != kModelVersion)
    throw OSError(kModelFormatChanged);
  const uint64_t n_params = in.read_u64();

  const auto tape_blobs = read_shard_table(in);
  std::vector<CompiledCoeff> tape_shards(tape_blobs.size());
  for_each_shard(tape_blobs.size(), [&](uint64_t k) { tape_shards[k] = decode_tape_shard(tape_blobs[k]); });
  CompiledCoeff tape;
  size_t ops = 0;
  for (const auto& s : tape_shards) ops += s.size();
  tape.reserve(ops);
  for (const auto& s : tape_shards) tape.insert(tape.end(), s.begin(), s.end());

  const auto term_blobs = read_shard_table(in);
  std::vector<std::vector<SurrogateTerm>> term_shards(term_blobs.size());
  for_each_shard(term_blobs.size(), [&](uint64_t k) { term_shards[k] = decode_term_shard(term_blobs[k]); });
  std::vector<SurrogateTerm> terms;
  size_t count = 0;
  for (const auto& s : term_shards) count += s.size();
  terms.reserve(count);
  for (const auto& s : term_shards) terms.insert(terms.end(), s.begin(), s.end());

  validate(tape, terms);
  return make_surrogate_model(std::move(tape), std::move(terms), n_params);
}

}  // namespace velkor
