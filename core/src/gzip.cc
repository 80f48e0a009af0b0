/*
 * Compresses payloads into gzip members and inflates them again through zlib. The writer gathers
 * bytes in a staging buffer and pushes them through deflate to its sink each time the buffer
 * fills; the member is complete only after finish(). The reader moves one way through header,
 * body, trailer and done, and keeps its progress in members, so that when the source throws, a
 * later call can pick up from there. The two in-memory functions at the end work on whole spans.
 */
#include "core/src/gzip.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "core/src/fault.h"
#include "core/src/io/le.h"

namespace velkor {

namespace {

constexpr size_t kCompressedBuffer = 32 * 1024;
constexpr size_t kPayloadBuffer = 8 * 1024;

}  // namespace

GzipWriter::GzipWriter(ByteSink& sink) : sink_(sink) {
  // Adding 16 to the window bits (15, a 32 KiB window) makes zlib write the gzip header and
  // trailer itself.
  if (deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  zs_ready_ = true;
  // zlib keeps the pointer until it writes the header, so the header lives in the writer.
  header_.time = 0;
  header_.os = 255;
  deflateSetHeader(&zs_, &header_);
  in_.resize(kCompressedBuffer);
  out_.resize(kCompressedBuffer);
}

GzipWriter::~GzipWriter() {
  if (zs_ready_) deflateEnd(&zs_);
}

// Runs the staged input through deflate. Without Z_FINISH, spent input is not enough to stop: a
// completely filled output buffer may mean zlib holds more, so the loop ends only when space is
// left over. That extra round may find nothing to do and return Z_BUF_ERROR, which is harmless
// here.
void GzipWriter::deflate_input(int flush) {
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(in_len_);
  for (;;) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) throw InternalFault("gzip compressor in an invalid state");
    sink_.write(out_.data(), out_.size() - zs_.avail_out);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
  }
  in_len_ = 0;
}

void GzipWriter::write(const void* data, size_t n) {
  if (!zs_ready_) throw InternalFault("write to a finished gzip stream");
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    size_t take = std::min(n, in_.size() - in_len_);
    std::memcpy(in_.data() + in_len_, p, take);
    in_len_ += take;
    p += take;
    n -= take;
    // Emptying the buffer as soon as it is full leaves room at the top of the loop, so `take` is
    // at least 1 there.
    if (in_len_ == in_.size()) deflate_input(Z_NO_FLUSH);
  }
}

void GzipWriter::finish() {
  if (!zs_ready_) throw InternalFault("finish of a finished gzip stream");
  deflate_input(Z_FINISH);
  deflateEnd(&zs_);
  // Makes later write() and finish() calls throw, and keeps the destructor from ending the zlib
  // stream twice.
  zs_ready_ = false;
}

GzipReader::GzipReader(ByteSource& source) : source_(source) {
  // Negative window bits select raw deflate: zlib then neither parses a header nor checks a
  // trailer, which is left to HeaderParser and read_trailer().
  if (inflateInit2(&zs_, -15) != Z_OK) throw std::bad_alloc();
  zs_ready_ = true;
  out_.resize(kPayloadBuffer);
}

GzipReader::~GzipReader() {
  if (zs_ready_) inflateEnd(&zs_);
}

bool GzipReader::HeaderParser::feed(uint8_t b) {
  // Stages: 0 the fixed ten bytes, 1 FEXTRA's length, 2 its bytes, 3 FNAME, 4 FCOMMENT, 5 FHCRC (the low
  // 16 bits of the CRC32 of the header before it), 6 done.
  if (stage >= 1 && stage <= 4) crc = static_cast<uint32_t>(crc32(crc, &b, 1));
  switch (stage) {
    case 0:
      fixed[count++] = b;
      if (count < sizeof fixed) return false;
      if (fixed[0] != 0x1f || fixed[1] != 0x8b || fixed[2] != 8 || (fixed[3] & 0xe0) != 0)
        throw OSError(kBadGzipHeader);
      crc = static_cast<uint32_t>(crc32(0, fixed, sizeof fixed));
      count = 0;
      stage = 1;
      break;
    case 1:
      value |= uint32_t{b} << (8 * count);
      if (++count < 2) return false;
      count = 0;
      stage = 2;
      break;
    case 2:
      // Counts FEXTRA's length down to 0, which also leaves `value` clear for stage 5 to build the
      // header CRC in.
      --value;
      break;
    case 3:
    case 4:
      if (b == 0) ++stage;
      break;
    case 5:
      value |= uint32_t{b} << (8 * count);
      if (++count < 2) return false;
      if (value != (crc & 0xffff)) throw OSError(kBadGzipHeader);
      stage = 6;
      break;
  }
  // Pass over the fields the flags leave out.
  const uint8_t flags = fixed[3];
  // One byte can end several stages. With flags 0, the tenth byte sets stage 1 and this loop walks
  // 3, 4, 5, 6, so feed() returns true without asking for a byte that belongs to the body. A
  // FEXTRA length of 0 likewise leaves stage 2 at once.
  for (;;) {
    if (stage == 1 && !(flags & 0x04)) {
      stage = 3;
    } else if (stage == 2 && value == 0) {
      stage = 3;
    } else if (stage == 3 && !(flags & 0x08)) {
      stage = 4;
    } else if (stage == 4 && !(flags & 0x10)) {
      stage = 5;
    } else if (stage == 5 && !(flags & 0x02)) {
      stage = 6;
    } else {
      break;
    }
  }
  return stage == 6;
}

bool GzipReader::fill_input() {
  in_ = source_.next();
  return !in_.empty();
}

void GzipReader::read_header() {
  for (;;) {
    if (in_.empty() && !fill_input()) throw OSError(kShortRead);
    while (!in_.empty()) {
      const uint8_t b = in_.front();
      in_ = in_.subspan(1);
      if (header_.feed(b)) {
        state_ = State::kBody;
        return;
      }
    }
  }
}

void GzipReader::read_trailer() {
  while (trailer_len_ < sizeof trailer_) {
    if (in_.empty() && !fill_input()) throw OSError(kShortRead);
    const size_t take = std::min(sizeof trailer_ - trailer_len_, in_.size());
    std::memcpy(trailer_ + trailer_len_, in_.data(), take);
    trailer_len_ += take;
    in_ = in_.subspan(take);
  }
  // ISIZE holds the length modulo 2^32, hence the cast: a payload of 2^32 + 5 bytes stores 5.
  if (io::get_le<uint32_t>(trailer_) != crc_ ||
      io::get_le<uint32_t>(trailer_ + 4) != static_cast<uint32_t>(total_))
    throw OSError(kBadGzipChecksum);
  state_ = State::kDone;
}

// Inflates straight into `dst` and returns as soon as a round produces bytes; 0 means the trailer
// has been checked. `cap` must not be 0, since a round without output is taken as a need for more
// input.
size_t GzipReader::inflate_into(uint8_t* dst, size_t cap) {
  if (state_ == State::kHeader) read_header();
  cap = std::min<size_t>(cap, UINT_MAX);
  while (state_ == State::kBody) {
    const uInt given = static_cast<uInt>(std::min<size_t>(in_.size(), UINT_MAX));
    zs_.next_in = const_cast<Bytef*>(in_.data());
    zs_.avail_in = given;
    zs_.next_out = dst;
    zs_.avail_out = static_cast<uInt>(cap);
    // Inflate runs before the source is asked for more, even with no input left, because zlib may
    // still hold output from earlier bytes. If it has none, it returns Z_BUF_ERROR, which is not
    // fatal, and the code below fetches input.
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    in_ = in_.subspan(given - zs_.avail_in);
    const size_t produced = cap - zs_.avail_out;
    crc_ = static_cast<uint32_t>(crc32_z(crc_, dst, produced));
    total_ += produced;
    switch (rc) {
      case Z_STREAM_END:
        // The trailer is read by the next call, so that bytes inflated here are never lost to it.
        state_ = State::kTrailer;
        if (produced > 0) return produced;
        break;
      case Z_OK:
      case Z_BUF_ERROR:
        if (produced > 0) return produced;
        if (in_.empty() && !fill_input()) throw OSError(kShortRead);  // the member is cut short
        break;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      default:
        throw OSError(kCorruptDeflate);
    }
  }
  if (state_ == State::kTrailer) read_trailer();
  return 0;
}

size_t GzipReader::read_some(void* dst, size_t n) {
  if (n == 0) return 0;
  auto* d = static_cast<uint8_t*>(dst);
  if (out_pos_ == out_len_) {
    // Large reads skip the payload buffer. This is only done when the buffer is empty, otherwise
    // bytes would be delivered out of order.
    if (n >= out_.size()) return inflate_into(d, n);
    out_pos_ = out_len_ = 0;
    out_len_ = inflate_into(out_.data(), out_.size());
  }
  const size_t take = std::min(n, out_len_ - out_pos_);
  std::memcpy(d, out_.data() + out_pos_, take);
  out_pos_ += take;
  return take;
}

void GzipReader::read_exact(void* dst, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  while (n > 0) {
    const size_t got = read_some(d, n);
    if (got == 0) throw OSError(kShortRead);
    d += got;
    n -= got;
  }
}

// Buffered bytes can be dropped because they were counted in crc_ and total_ when inflated. The
// rest must still be inflated, as the trailer covers the whole payload.
void GzipReader::finish() {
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
  // deflateBound comes after deflateSetHeader so that it can take the header into account. The
  // loop below still doubles the buffer should it fill up.
  std::vector<uint8_t> out(deflateBound(&zs, data.size()) + 32);
  size_t in_pos = 0, out_pos = 0;
  for (;;) {
    // zlib's counters are 32-bit, so longer input goes in by chunks, and Z_FINISH is passed only
    // with the chunk that reaches the end. Empty input makes the first chunk the last and gives a
    // valid empty member.
    const size_t in_chunk = std::min<size_t>(data.size() - in_pos, UINT_MAX);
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
  MemorySource source(member);
  GzipReader in(source);
  // The first guess is four times the member, kept between 256 bytes and 1 MiB: a 100-byte member
  // starts with 400 bytes, a 10-byte one with 256.
  std::vector<uint8_t> out(std::min<size_t>(std::max<size_t>(4 * member.size(), 256), size_t{1} << 20));
  size_t produced = 0;
  for (;;) {
    // Growing a full buffer keeps the request above 0 bytes, so a result of 0 can only mean the
    // end of the member. It also allows the last call, the one that checks the trailer, when the
    // payload fits exactly.
    if (produced == out.size()) out.resize(out.size() * 2);
    const size_t got = in.read_some(out.data() + produced, out.size() - produced);
    if (got == 0) break;
    produced += got;
  }
  out.resize(produced);
  return out;
}

}  // namespace velkor
