/*
 * Writes and reads single gzip members, through file descriptors or wholly in memory. On the way
 * out, bytes gather in an input buffer, pass through deflate and go to a descriptor, which for a
 * replaceable target belongs to a temporary that `finish` renames into place; a writer destroyed
 * before `finish` discards that temporary. On the way in, one shared parser consumes the header,
 * raw inflate yields the payload, and the trailer is compared with the CRC and length of what came
 * out.
 */
#include "core/src/gzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <utility>

#include "core/src/blocking.h"
#include "core/src/fault.h"

namespace velkor {

namespace {

constexpr size_t kCompressedBuffer = 32 * 1024;
// Also the threshold in `GzipFileReader::read`: a request for at least this many bytes is inflated
// straight into the caller's memory.
constexpr size_t kPayloadBuffer = 8 * 1024;

[[noreturn]] void throw_errno(int err) { throw OSError::from_errno(err); }

/// Opening a FIFO waits for its other end, so it goes through the blocking-call hooks.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
  return blocking_call([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

/// The path a rename must replace: the end of the chain of symbolic links starting at `path` (which need
/// not exist yet: saving through a dangling link creates its target, as opening it would), else the path
/// itself. A chain longer than the system follows is reported as the system reports it (ELOOP).
std::string rename_target(const std::string& path) {
  constexpr int kMaxLinkHops = 40;  // the kernel's own limit
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // Tested only after the path proved to be a link, so a chain of exactly 40 links still
    // resolves and a 41st is refused.
    if (hops == kMaxLinkHops) throw_errno(ELOOP);
    char link[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), link, sizeof link);
    if (n < 0) throw_errno(errno);
    if (n == 0) throw_errno(ENOENT);
    // readlink cuts a long name without an error and adds no terminator, so a completely filled
    // buffer may hold only part of the name.
    if (static_cast<size_t>(n) == sizeof link) throw_errno(ENAMETOOLONG);
    std::string next(link, static_cast<size_t>(n));
    if (next.front() != '/') {
      // Relative to the directory holding the link.
      size_t slash = current.rfind('/');
      // For example, /a/b/l pointing to ../c becomes /a/b/../c, and the system resolves the dots
      // when the path is used.
      if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
    }
    current = std::move(next);
  }
}

/// Creates a new file next to `target` for writing; -1 when none can be made there.
int create_temp_beside(const std::string& target, std::string& temp) {
  size_t slash = target.rfind('/');
  // Keeps the trailing slash, or stays empty for a bare name. The temporary has to share the
  // target's directory because rename cannot cross file systems.
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device entropy;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", entropy());
    std::string name = dir + "." + base + suffix;
    // The leading dot and the 12-character suffix can push a long base name over the limit for one
    // path component; a short fixed stem then replaces it.
    if (name.size() - dir.size() > NAME_MAX) name = dir + ".velkor" + suffix;
    // O_EXCL turns a name that is already taken into EEXIST instead of opening someone else's
    // file, and the loop then draws another suffix.
    int fd = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      temp = name;
      return fd;
    }
    // Other errors, such as a directory without write permission, would not go away with a new
    // name, so the caller falls back at once.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

}  // namespace

// Links are resolved before anything is opened, so the final rename replaces the file a link leads
// to and the link itself stays.
GzipFileWriter::GzipFileWriter(const std::string& path) : target_(rename_target(path)) {
  struct stat st;
  bool exists = ::stat(target_.c_str(), &st) == 0;
  // A regular file we may not write is opened directly, so the refusal is the system's as before.
  if (!exists || (S_ISREG(st.st_mode) && ::access(target_.c_str(), W_OK) == 0)) {
    fd_ = create_temp_beside(target_, temp_);
    // The rename puts a new inode in place, so the old file's permission bits have to be copied
    // over by hand.
    if (fd_ >= 0 && exists) ::fchmod(fd_, st.st_mode & 07777);
  }
  if (fd_ < 0) {
    // Not a regular file, or no temporary can be made beside it: write the target itself.
    temp_.clear();
    // O_TRUNC empties an existing regular file right here, so on this route a later failure cannot
    // bring its old contents back.
    fd_ = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd_ < 0) throw_errno(errno);
  }
  // Adding 16 to the window bits makes zlib write the gzip header and trailer itself around the
  // deflate data.
  int rc = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    // A constructor that throws never reaches its destructor, so the descriptor and the temporary
    // are released before the throw.
    abandon();
    throw std::bad_alloc();
  }
  zs_ready_ = true;
  // zlib keeps the pointer until it writes the header, so the header lives in the writer.
  header_.time = 0;
  header_.os = 255;
  deflateSetHeader(&zs_, &header_);
  in_.resize(kCompressedBuffer);
  out_.resize(kCompressedBuffer);
}

GzipFileWriter::~GzipFileWriter() { abandon(); }

// Can run repeatedly, since each resource is marked as released. The unlink depends on an open
// descriptor, so once `finish` has taken `fd_` away, the destructor leaves the file system alone.
void GzipFileWriter::abandon() noexcept {
  if (zs_ready_) {
    deflateEnd(&zs_);
    zs_ready_ = false;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }
}

void GzipFileWriter::write_out(const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t done;
    try {
      done = blocking_call([&] { return ::write(fd_, data, n); });
    } catch (const Interrupted&) {
      abandon();  // the temporary goes; the target keeps its old contents
      throw;
    }
    if (done < 0) {
      // Saved first because the close and unlink in `abandon` may overwrite errno.
      int err = errno;
      abandon();
      throw_errno(err);
    }
    // write may accept fewer bytes than asked, so the loop continues with the rest.
    data += done;
    n -= static_cast<size_t>(done);
  }
}

void GzipFileWriter::deflate_input(int flush) {
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(in_len_);
  for (;;) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&zs_, flush);
    // Z_BUF_ERROR is let through: it only says that no progress was possible, for instance when
    // the previous pass used all input and exactly filled the output. The exit test below then
    // ends the loop.
    if (rc == Z_STREAM_ERROR) {
      abandon();
      throw InternalFault("gzip compressor in an invalid state");
    }
    write_out(out_.data(), out_.size() - zs_.avail_out);
    // A full output buffer may mean that more is pending, so without a flush the loop ends only
    // when input is used up and output has room left. When finishing, only Z_STREAM_END shows that
    // the trailer has been produced.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
  }
  in_len_ = 0;
}

void GzipFileWriter::write(const void* data, size_t n) {
  if (fd_ < 0) throw InternalFault("write to a finished gzip file");
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    size_t take = std::min(n, in_.size() - in_len_);
    std::memcpy(in_.data() + in_len_, p, take);
    in_len_ += take;
    p += take;
    n -= take;
    // Compressing as soon as the buffer fills keeps `take` above zero on the next pass. Writing
    // 70000 bytes to an empty buffer compresses two blocks of 32768 and leaves 4464 waiting.
    if (in_len_ == in_.size()) deflate_input(Z_NO_FLUSH);
  }
}

void GzipFileWriter::finish() {
  if (fd_ < 0) throw InternalFault("finish of a finished gzip file");
  deflate_input(Z_FINISH);
  deflateEnd(&zs_);
  zs_ready_ = false;
  // Syncing before the rename keeps the target's name from pointing at data that has not reached
  // storage. EINVAL and EROFS are how a descriptor without sync support answers, so they do not
  // count as failures.
  if (!temp_.empty() && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    int err = errno;
    abandon();
    throw_errno(err);
  }
  int fd = fd_;
  // From here `abandon` does nothing, so the failure paths below remove the temporary themselves.
  fd_ = -1;
  // Linux has released the descriptor even when close reports EINTR, so that is not an error;
  // other codes can carry a delayed write failure.
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    throw_errno(err);
  }
  if (!temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    ::unlink(temp_.c_str());
    throw_errno(err);
  }
}

GzipFileReader::GzipFileReader(const std::string& path) {
  fd_ = open_retrying(path.c_str(), O_RDONLY);
  if (fd_ < 0) throw_errno(errno);
  struct stat st;
  // A directory opens for reading without complaint and would fail only at the first read, so it
  // is refused here.
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    throw_errno(EISDIR);
  }
  // Negative window bits select raw deflate, leaving header and trailer to this class.
  if (inflateInit2(&zs_, -15) != Z_OK) {
    ::close(fd_);
    fd_ = -1;
    throw std::bad_alloc();
  }
  zs_ready_ = true;
  in_.resize(kCompressedBuffer);
  out_.resize(kPayloadBuffer);
}

GzipFileReader::~GzipFileReader() {
  if (zs_ready_) inflateEnd(&zs_);
  if (fd_ >= 0) ::close(fd_);
}

namespace {

/// Reads a gzip member header (RFC 1952) from `next_byte`, which throws when the bytes run out, and
/// leaves the source at the first DEFLATE byte. Optional fields are skipped; FHCRC is checked.
template <class NextByte>
void skip_gzip_header(NextByte&& next_byte) {
  uint8_t fixed[10];
  for (uint8_t& b : fixed) b = next_byte();
  // Two magic bytes, method 8 (deflate) and no reserved flag bits; an unknown flag could announce
  // a field this parser would not skip.
  if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8 || (fixed[3] & 0xe0) != 0)
    throw OSError(kBadGzipHeader);
  const uint8_t flags = fixed[3];
  uint32_t header_crc = static_cast<uint32_t>(crc32(0, fixed, sizeof fixed));
  // Bytes read through `take` enter the header CRC. The stored FHCRC value is read with
  // `next_byte` instead, as it does not cover itself.
  auto take = [&]() {
    uint8_t b = next_byte();
    header_crc = static_cast<uint32_t>(crc32(header_crc, &b, 1));
    return b;
  };
  if (flags & 0x04) {  // FEXTRA
    uint32_t lo = take(), hi = take();
    // The length is little-endian: bytes 05 01 give 5 + 256 = 261 bytes to skip.
    for (uint32_t n = lo | (hi << 8); n > 0; --n) take();
  }
  if (flags & 0x08)  // FNAME
    while (take() != 0) {
    }
  if (flags & 0x10)  // FCOMMENT
    while (take() != 0) {
    }
  if (flags & 0x02) {  // FHCRC: the low 16 bits of the CRC32 of the header so far
    uint32_t lo = next_byte(), hi = next_byte();
    if ((lo | (hi << 8)) != (header_crc & 0xffff)) throw OSError(kBadGzipHeader);
  }
}

}  // namespace

// Overwrites the buffer from its start, so it may be called only when `avail_in` is 0. False means
// end of file.
bool GzipFileReader::fill_input() {
  ssize_t got = blocking_call([&] { return ::read(fd_, in_.data(), in_.size()); });
  if (got < 0) throw_errno(errno);
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(got);
  return got > 0;
}

// Draws on the same input window as inflate, so the body starts exactly where the header ended and
// the trailer where inflate stopped, even within one buffer.
uint8_t GzipFileReader::next_raw_byte() {
  if (zs_.avail_in == 0 && !fill_input()) throw OSError(kShortRead);
  uint8_t b = *zs_.next_in++;
  --zs_.avail_in;
  return b;
}

void GzipFileReader::parse_header() {
  skip_gzip_header([&] { return next_raw_byte(); });
  state_ = State::kBody;
}

void GzipFileReader::check_trailer() {
  uint8_t t[8];
  for (uint8_t& b : t) b = next_raw_byte();
  uint32_t crc = t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t{t[3]} << 24);
  uint32_t isize = t[4] | (t[5] << 8) | (t[6] << 16) | (uint32_t{t[7]} << 24);
  // ISIZE holds the length modulo 2^32: a payload of 2^32 + 5 bytes stores 5.
  if (crc != crc_ || isize != static_cast<uint32_t>(total_)) throw OSError(kBadGzipChecksum);
  state_ = State::kDone;
}

// Needs `cap` above 0. Returns 0 only once the member has ended and its trailer matched; otherwise
// it refills and retries until some payload appears.
size_t GzipFileReader::inflate_into(uint8_t* dst, size_t cap) {
  if (state_ == State::kHeader) parse_header();
  if (state_ == State::kDone) return 0;
  if (cap > UINT_MAX) cap = UINT_MAX;
  for (;;) {
    zs_.next_out = dst;
    zs_.avail_out = static_cast<uInt>(cap);
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = cap - zs_.avail_out;
    crc_ = static_cast<uint32_t>(crc32(crc_, dst, static_cast<uInt>(produced)));
    total_ += produced;
    switch (rc) {
      case Z_STREAM_END:
        check_trailer();
        return produced;
      case Z_OK:
      case Z_BUF_ERROR:
        if (produced > 0) return produced;
        if (zs_.avail_in == 0 && !fill_input()) throw OSError(kShortRead);  // the member is cut short
        break;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default:
        throw OSError(kCorruptDeflate);
    }
  }
}

size_t GzipFileReader::read(void* dst, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  size_t copied = 0;
  while (copied < n) {
    if (out_pos_ < out_len_) {
      size_t take = std::min(n - copied, out_len_ - out_pos_);
      std::memcpy(d + copied, out_.data() + out_pos_, take);
      out_pos_ += take;
      copied += take;
      continue;
    }
    // Tested after the buffered bytes are handed out, because the inflate call that ends the
    // member can leave payload in `out_`.
    if (state_ == State::kDone) break;
    if (n - copied >= out_.size()) {
      copied += inflate_into(d + copied, n - copied);
    } else {
      out_pos_ = 0;
      out_len_ = inflate_into(out_.data(), out_.size());
    }
  }
  return copied;
}

void GzipFileReader::read_exact(void* dst, size_t n) {
  if (read(dst, n) != n) throw OSError(kShortRead);
}

void GzipFileReader::finish() {
  // The dropped bytes already went into `crc_` and `total_` when they were inflated, so the
  // trailer check still covers the whole payload.
  out_pos_ = out_len_ = 0;
  while (state_ != State::kDone) inflate_into(out_.data(), out_.size());
}

std::vector<uint8_t> gzip_compress(std::span<const uint8_t> data) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* zs;
    ~End() { deflateEnd(zs); }
  } end{&zs};
  gz_header header{};
  header.os = 255;
  deflateSetHeader(&zs, &header);
  std::vector<uint8_t> out(deflateBound(&zs, data.size()) + 32);
  size_t in_pos = 0, out_pos = 0;
  for (;;) {
    const size_t in_chunk = std::min<size_t>(data.size() - in_pos, UINT_MAX);
    // zlib counts input in a uInt, so larger data goes in pieces and Z_FINISH is used once the
    // remainder fits. Empty data is last on the first pass and gives a valid empty member.
    const bool last = in_pos + in_chunk == data.size();
    if (out_pos == out.size()) out.resize(2 * out.size());
    zs.next_in = const_cast<Bytef*>(data.data() + in_pos);
    zs.avail_in = static_cast<uInt>(in_chunk);
    zs.next_out = out.data() + out_pos;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - out_pos, UINT_MAX));
    const uInt out_before = zs.avail_out;
    const int rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    in_pos += in_chunk - zs.avail_in;
    out_pos += out_before - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_STREAM_ERROR) throw InternalFault("gzip compressor in an invalid state");
  }
  out.resize(out_pos);
  return out;
}

std::vector<uint8_t> gzip_decompress(std::span<const uint8_t> member) {
  size_t pos = 0;
  auto byte = [&]() -> uint8_t {
    if (pos >= member.size()) throw OSError(kShortRead);
    return member[pos++];
  };
  skip_gzip_header(byte);

  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) throw std::bad_alloc();
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  // Starts at four times the input, held between 256 bytes and 1 MiB: a 1000-byte member gets
  // 4000. The loop doubles it when full.
  std::vector<uint8_t> out(std::min<size_t>(std::max<size_t>(4 * member.size(), 256), size_t{1} << 20));
  size_t produced = 0;
  zs.next_in = const_cast<Bytef*>(member.data() + pos);
  size_t in_left = member.size() - pos;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    const uInt in_chunk = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
    zs.avail_in = in_chunk;
    zs.next_out = out.data() + produced;
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
    const uInt out_before = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced += out_before - zs.avail_out;
    in_left -= in_chunk - zs.avail_in;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw OSError(kCorruptDeflate);
    // No progress with input exhausted: the member is cut short.
    if (in_left == 0 && zs.avail_out != 0) throw OSError(kShortRead);
  }
  // What inflate left unread begins with the trailer, so `byte` resumes there with its own bounds
  // check.
  pos = member.size() - in_left;
  uint8_t t[8];
  for (uint8_t& b : t) b = byte();
  out.resize(produced);
  const uint32_t crc = t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t{t[3]} << 24);
  const uint32_t isize = t[4] | (t[5] << 8) | (t[6] << 16) | (uint32_t{t[7]} << 24);
  const uint32_t actual = static_cast<uint32_t>(crc32_z(0, out.data(), out.size()));
  if (crc != actual || isize != static_cast<uint32_t>(produced)) throw OSError(kBadGzipChecksum);
  return out;
}

}  // namespace velkor
