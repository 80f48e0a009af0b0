/*
 * Checks that the gzip reader delivers the same payload however its source splits or interrupts
 * the input, and that damaged members fail with the expected text. Members come from
 * gzip_compress, some then edited to carry optional header fields or one flaw. A scripted source
 * feeds them to the reader, and a read loop retries after interrupts until the reader reports the
 * end.
 */
#include "core/src/gzip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/src/blocking.h"
#include "core/src/fault.h"

namespace velkor {
namespace {

/// Hands its bytes `step` at a time; with `interrupting`, every other call first throws Interrupted, as
/// a read that Ctrl-C ends does.
class Stuttering final : public ByteSource {
 public:
  Stuttering(std::span<const uint8_t> bytes, size_t step, bool interrupting)
      : bytes_(bytes), step_(step), interrupting_(interrupting) {}
  std::span<const uint8_t> next() override {
    // The flag flips on each call, so the first throws, the second delivers, the third throws. The
    // throw comes before bytes_ changes, so no input is lost with it.
    if (interrupting_ && (throw_now_ = !throw_now_)) throw Interrupted();
    std::span<const uint8_t> chunk = bytes_.first(std::min(step_, bytes_.size()));
    bytes_ = bytes_.subspan(chunk.size());
    return chunk;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t step_;
  bool interrupting_, throw_now_ = false;
};

/// The whole payload, read `piece` bytes at a time, going on after every interrupt.
std::vector<uint8_t> read_all(GzipReader& in, size_t piece) {
  // `piece` must be at least 1: a read of 0 bytes returns 0, which the loop takes for the end.
  std::vector<uint8_t> out, buf(piece);
  for (;;) {
    size_t got;
    try {
      got = in.read_some(buf.data(), buf.size());
    } catch (const Interrupted&) {
      continue;
    }
    if (got == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got));
  }
}

std::vector<uint8_t> sample_payload(size_t n) {
  std::vector<uint8_t> p(n);
  // The values repeat every 251 bytes, so the payload compresses well; for example, i = 16 gives
  // 256 % 251 = 5.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>((i * i) % 251);
  return p;
}

/// The member gzip_compress makes, with every optional header field in front of its body: FEXTRA,
/// FNAME, FCOMMENT and FHCRC.
std::vector<uint8_t> with_all_header_fields(const std::vector<uint8_t>& plain) {
  // Ten fixed bytes, then the FEXTRA length 3 (low byte first) with "xyz", the name "n" and the
  // comment "c", both zero-terminated: 19 bytes in all, so FHCRC lands at offsets 19 and 20.
  std::vector<uint8_t> out = {
      0x1f, 0x8b, 8, 0x04 | 0x08 | 0x10 | 0x02, 0, 0, 0, 0, 0, 255, 3, 0, 'x', 'y', 'z', 'n', 0, 'c', 0};
  const uint32_t crc = static_cast<uint32_t>(crc32(0, out.data(), static_cast<uInt>(out.size())));
  out.push_back(static_cast<uint8_t>(crc));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  // gzip_compress sets no optional fields, so its header is exactly ten bytes; the deflate body
  // and the trailer follow and are copied unchanged.
  out.insert(out.end(), plain.begin() + 10, plain.end());
  return out;
}

TEST(GzipReader, GoesOnAfterAnInterruptAtAnyByte) {
  const std::vector<uint8_t> payload = sample_payload(100000);
  const std::vector<uint8_t> plain = gzip_compress(payload);
  for (const std::vector<uint8_t>& member : {plain, with_all_header_fields(plain)}) {
    EXPECT_EQ(gzip_decompress(member), payload);
    // Step 1 puts an interrupt before each single byte of header, body and trailer; the largest
    // step hands over the member at once. Pieces of 1 and 3 go through the reader's payload
    // buffer, while 8192 and 65536 are large enough to bypass it.
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, std::numeric_limits<size_t>::max()}) {
      for (size_t piece : {size_t{1}, size_t{3}, size_t{8192}, size_t{65536}}) {
        Stuttering source(member, step, /*interrupting=*/true);
        GzipReader in(source);
        EXPECT_EQ(read_all(in, piece), payload) << "step " << step << ", piece " << piece;
        EXPECT_EQ(in.total_out(), payload.size());
      }
    }
  }
}

TEST(GzipReader, FailuresHaveTheirOwnTextsInMemoryAndStreamed) {
  const std::vector<uint8_t> payload = sample_payload(5000);
  const std::vector<uint8_t> good = gzip_compress(payload);
  auto changed = [&](size_t at, uint8_t flip) {
    std::vector<uint8_t> m = good;
    m[at] ^= flip;
    return m;
  };
  auto cut = [&](size_t keep) { return std::vector<uint8_t>(good.begin(), good.begin() + keep); };
  std::vector<uint8_t> trailing = good;
  trailing.insert(trailing.end(), {1, 2, 3});
  std::vector<uint8_t> bad_hcrc = with_all_header_fields(good);
  // Offset 19 is the low byte of FHCRC, so the header fields stay intact and only the comparison
  // fails.
  bad_hcrc[19] ^= 1;
  struct Case {
    const char* name;
    std::vector<uint8_t> member;
    const char* text;  // null: reads the payload
  };
  // Offsets count from both ends of the member: 10 is the first body byte, size - 8 the first byte
  // of the stored CRC32 and size - 1 the last byte of ISIZE.
  const Case cases[] = {
      {"bytes after the trailer", trailing, nullptr},
      {"empty", {}, kShortRead},
      {"cut in the header", cut(5), kShortRead},
      {"cut in the body", cut(good.size() / 2), kShortRead},
      {"cut in the trailer", cut(good.size() - 3), kShortRead},
      {"bad magic", changed(0, 1), kBadGzipHeader},
      {"reserved flag", changed(3, 0x20), kBadGzipHeader},
      {"bad header CRC", bad_hcrc, kBadGzipHeader},
      {"bad CRC32", changed(good.size() - 8, 1), kBadGzipChecksum},
      {"bad ISIZE", changed(good.size() - 1, 1), kBadGzipChecksum},
      {"bad block type", changed(10, 0x06), kCorruptDeflate},
  };
  for (const Case& c : cases) {
    auto streamed = [&] {
      Stuttering source(c.member, 1, false);
      GzipReader in(source);
      return read_all(in, 8192);
    };
    for (bool in_memory : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (in_memory ? ", in memory" : ", streamed"));
      try {
        EXPECT_EQ(in_memory ? gzip_decompress(c.member) : streamed(), payload);
        // Reached only when nothing was thrown, so a flawed member that decodes quietly is
        // reported here.
        EXPECT_EQ(c.text, nullptr);
      } catch (const OSError& e) {
        // An error on a member that should decode stops the test and shows the error's text.
        ASSERT_NE(c.text, nullptr) << e.what();
        EXPECT_STREQ(e.what(), c.text);
      }
    }
  }
}

}  // namespace
}  // namespace velkor
