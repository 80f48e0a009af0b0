/*
 * Turns a surrogate model into a file of gzip shards and back. Saving cuts tape and terms into
 * runs of neighbouring items, compresses the runs in parallel, then writes magic, version,
 * parameter count, tape table and term table in that order. Loading reads the same sequence,
 * decodes each table's shards in parallel and joins them in shard order, which matters because
 * operands and term registers are positions in the whole tape. The joined tape and terms are
 * validated before a model is built from them. The op layout is spelled out in `record_size`,
 * `encode_tape_shard` and `decode_tape_shard`, which must change together and with
 * `kModelVersion`.
 */
#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <string>

#include "core/src/fault.h"
#include "core/src/gzip.h"
#include "core/src/io/buffered.h"
#include "core/src/io/file.h"
#include "core/src/io/le.h"
#include "core/src/pool.h"
#include "core/src/tasks.h"
#include "surrogate/src/model_file.h"

namespace velkor {

namespace {

constexpr size_t kFileBuffer = 8192;
/// Shards are inflated in pieces of this size.
constexpr size_t kInflatePiece = size_t{64} << 10;
constexpr size_t kTermRecord = 16;

[[noreturn]] void corrupt(const std::string& what) { throw OSError("corrupt CompiledCoeff tape: " + what); }

// Bytes of one encoded op, tag byte included: Const 1 + 8, Add and Scale 1 + 8 + 8, Cos and Sin 1
// + 4 + 8. An unknown tag gives 0, which the decoder takes as its sign of corruption.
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
  // Division rounded up: 10 items over 4 threads give (10 + 3) / 4 = 3, so shards of 3, 3, 3 and
  // 1. An empty list gives 0 here, raised to 1.
  return std::max<uint64_t>(1, (n + threads - 1) / threads);
}

/// Runs `work(k)` for every shard k on the process-wide pool and rethrows the first failure in shard
/// order.
template <typename Work>
void for_each_shard(uint64_t shards, Work&& work) {
  // One slot per shard, so workers record failures without a lock. An exception never leaves the
  // parallel body, so a failing shard does not stop the others, and the error that is reported
  // does not depend on which thread failed first.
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

// Yields at most one blob per pool thread: 5 items on 4 threads make shards of 2, 2 and 1. An
// empty list yields no blobs at all. The cut depends on the thread count, so the same model may be
// laid out differently on another pool; the reader takes the shard count from the file.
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

/// The blobs of one shard table: a count, the lengths, then the blobs.
std::vector<std::vector<uint8_t>> read_shard_table(io::BufferedReader& in) {
  const uint64_t count = in.get_le<uint64_t>();
  const std::vector<uint64_t> lengths = in.read_u64s(count);
  std::vector<std::vector<uint8_t>> blobs;
  blobs.reserve(lengths.size());
  for (uint64_t n : lengths) blobs.push_back(in.read_bytes(n));
  return blobs;
}

// The mirror of `read_shard_table`. Blobs of 5 and 7 bytes take 8 for the count, 16 for the
// lengths and 12 for the data, 36 bytes in all.
void write_shard_table(io::BufferedWriter& out, const std::vector<std::vector<uint8_t>>& blobs) {
  out.put_le<uint64_t>(blobs.size());
  for (const auto& b : blobs) out.put_le<uint64_t>(b.size());
  for (const auto& b : blobs) out.write(b.data(), b.size());
}

/// Every operand of op i below i, every tag known, every term register inside the tape.
void validate(const CompiledCoeff& tape, const std::vector<SurrogateTerm>& terms) {
  for (uint64_t i = 0; i < tape.size(); ++i) {
    const TapeOp& op = tape[i];
    auto operand = [&](uint64_t r) {
      // Registers are op positions, so op 0 can have no operand and must be a Const.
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
        // Only `b` is a register in a Scale; `a` is not checked as one.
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
    // With a tape of 3 ops, registers 0 to 2 pass, and so does `kNoRegister`, which lies outside
    // the range on purpose.
    if (r != kNoRegister && r >= tape.size())
      corrupt("term " + std::to_string(t) + " reads register " + std::to_string(r) + " of a tape of " +
              std::to_string(tape.size()) + " ops");
  }
}

}  // namespace

std::vector<uint8_t> encode_tape_shard(std::span<const TapeOp> ops) {
  std::vector<uint8_t> raw;
  // 17 is the longest record and 8 the count, so the buffer never has to grow.
  raw.reserve(8 + 17 * ops.size());
  io::append_le<uint64_t>(raw, ops.size());
  for (const TapeOp& op : ops) {
    raw.push_back(static_cast<uint8_t>(op.tag));
    switch (static_cast<SymTag>(op.tag)) {
      case SymTag::Const:
        io::append_le<uint64_t>(raw, op.a);
        break;
      case SymTag::Add:
      case SymTag::Scale:
        io::append_le<uint64_t>(raw, op.a);
        io::append_le<uint64_t>(raw, op.b);
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        // The 4-byte parameter comes before the operand; the decoder relies on it by reading `a`
        // at offset 4.
        io::append_le<uint32_t>(raw, op.param);
        io::append_le<uint64_t>(raw, op.a);
        break;
    }
  }
  return gzip_compress(raw);
}

std::vector<uint8_t> encode_term_shard(std::span<const SurrogateTerm> terms) {
  std::vector<uint8_t> raw;
  raw.reserve(kTermRecord * terms.size());
  for (const SurrogateTerm& t : terms) {
    // The weight travels as its bit pattern, so no rounding takes place.
    io::append_le<uint64_t>(raw, std::bit_cast<uint64_t>(t.weight));
    io::append_le<uint64_t>(raw, t.reg);
  }
  return gzip_compress(raw);
}

CompiledCoeff decode_tape_shard(std::span<const uint8_t> blob) {
  // The shard is inflated a piece at a time as its records are decoded, so memory follows the records
  // read, never what the stream inflates to: bytes after the last record are only checked (CRC32, ISIZE)
  // on the way to the trailer.
  MemorySource source(blob);
  GzipReader in(source);
  std::vector<uint8_t> piece(kInflatePiece);
  size_t pos = 0, len = 0;
  // At least `need` bytes at piece[pos], unless the shard ends first.
  auto ensure = [&](size_t need) {
    // Unread bytes are piece[pos, len). When too few are left, they move to the front and the rest
    // of the buffer is refilled: with 5 bytes left and 17 needed, the 5 go to offset 0 and reading
    // continues at offset 5. `need` must not exceed the buffer, and pointers into `piece` must be
    // taken after the call, since it may move the data.
    if (len - pos >= need) return true;
    std::memmove(piece.data(), piece.data() + pos, len - pos);
    len -= pos;
    pos = 0;
    while (len < need) {
      const size_t got = in.read_some(piece.data() + len, piece.size() - len);
      if (got == 0) return false;
      len += got;
    }
    return true;
  };
  if (!ensure(8)) corrupt("shard of " + std::to_string(len) + " bytes has no op count");
  const uint64_t n = io::get_le<uint64_t>(piece.data());
  pos = 8;
  // Refuses a count the shard cannot hold: every record takes at least 9 bytes.
  auto check_count = [&] {
    // `total_out` is the whole shard's size only after the stream has been read to its end. If 20
    // bytes follow the count, at most 20 / 9 = 2 ops fit, so a claim of 3 is refused. A count that
    // could fit returns to the caller, which then reports its own, more specific error.
    in.finish();
    const uint64_t held = in.total_out() - 8;
    if (n > held / 9)
      corrupt("shard claims " + std::to_string(n) + " ops but holds " + std::to_string(held) + " bytes");
  };
  CompiledCoeff ops;
  // Reserved for at most one op per two compressed bytes, more than tapes compress to; past that the
  // tape grows as records arrive.
  ops.reserve(static_cast<size_t>(std::min<uint64_t>(n, blob.size() / 2 + 1)));
  for (uint64_t i = 0; i < n; ++i) {
    if (!ensure(1)) {
      check_count();
      corrupt("op record cut short");
    }
    const uint32_t tag = piece[pos];
    const size_t size = record_size(tag);
    // Must come before `ensure(size)`: asking for 0 bytes succeeds, and an op with the unknown tag
    // would be stored without `pos` moving on.
    if (size == 0) {
      check_count();
      corrupt("unknown op tag " + std::to_string(tag));
    }
    if (!ensure(size)) {
      check_count();
      corrupt("op record cut short");
    }
    const uint8_t* p = piece.data() + pos + 1;
    // Fields the tag does not use stay zero, as they are not stored in the record.
    TapeOp op{tag, 0, 0, 0};
    switch (static_cast<SymTag>(tag)) {
      case SymTag::Const:
        op.a = io::get_le<uint64_t>(p);
        break;
      case SymTag::Add:
      case SymTag::Scale:
        op.a = io::get_le<uint64_t>(p);
        op.b = io::get_le<uint64_t>(p + 8);
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        op.param = io::get_le<uint32_t>(p);
        op.a = io::get_le<uint64_t>(p + 4);
        break;
    }
    ops.push_back(op);
    pos += size;
  }
  in.finish();
  return ops;
}

std::vector<SurrogateTerm> decode_term_shard(std::span<const uint8_t> blob) {
  MemorySource source(blob);
  GzipReader in(source);
  std::vector<uint8_t> piece(kInflatePiece);
  std::vector<SurrogateTerm> terms;
  size_t len = 0;
  for (;;) {
    const size_t got = in.read_some(piece.data() + len, piece.size() - len);
    if (got == 0) break;
    len += got;
    // A read may end inside a record. Of 40 bytes, two terms are decoded and the last 8 move to
    // the front, where the next read continues. Fewer than 16 bytes are carried over, so there is
    // always room to read into.
    const size_t whole = len / kTermRecord;
    for (size_t i = 0; i < whole; ++i) {
      const uint8_t* p = piece.data() + kTermRecord * i;
      terms.push_back(SurrogateTerm{io::get_le_f64(p), io::get_le<uint64_t>(p + 8)});
    }
    std::memmove(piece.data(), piece.data() + kTermRecord * whole, len - kTermRecord * whole);
    len -= kTermRecord * whole;
  }
  // Bytes left at the end of the stream are a term cut short.
  if (len != 0)
    corrupt("term shard of " + std::to_string(in.total_out()) + " bytes is not a whole number of terms");
  return terms;
}

void write_surrogate_model_file(const SurrogateModel& model, const std::string& path) {
  const auto tape_blobs =
      encode_shards<TapeOp>(model.tape, [](std::span<const TapeOp> s) { return encode_tape_shard(s); });
  const auto term_blobs = encode_shards<SurrogateTerm>(
      model.terms, [](std::span<const SurrogateTerm> s) { return encode_term_shard(s); });
  // The model replaces the file only once it is written whole: a save that fails keeps the old model.
  io::ReplacedFile file(path);
  io::BufferedWriter out(file.file(), kFileBuffer);
  out.write(kModelMagic, 4);
  out.put_le<uint32_t>(kModelVersion);
  out.put_le<uint64_t>(model.n_params);
  write_shard_table(out, tape_blobs);
  write_shard_table(out, term_blobs);
  // Buffered bytes must reach the file before `commit` puts it in place of the old one.
  out.flush();
  file.commit();
}

SurrogateModel read_surrogate_model_file(const std::string& path) {
  io::File file = io::File::open_for_reading(path);
  io::BufferedReader in(file, kFileBuffer);
  uint8_t head[8];
  in.read_exact(head, 8);
  // The version must match exactly, so files of earlier versions are refused too, with the same
  // message as a foreign file.
  if (std::memcmp(head, kModelMagic, 4) != 0 || io::get_le<uint32_t>(head + 4) != kModelVersion)
    throw OSError(kModelFormatChanged);
  const uint64_t n_params = in.get_le<uint64_t>();

  const auto tape_blobs = read_shard_table(in);
  std::vector<CompiledCoeff> tape_shards(tape_blobs.size());
  // The vector has its full size beforehand, so each worker fills only its own element and shard
  // order is kept whichever finishes first.
  for_each_shard(tape_blobs.size(), [&](uint64_t k) { tape_shards[k] = decode_tape_shard(tape_blobs[k]); });
  CompiledCoeff tape;
  size_t ops = 0;
  for (const auto& s : tape_shards) ops += s.size();
  tape.reserve(ops);
  for (const auto& s : tape_shards) tape.insert(tape.end(), s.begin(), s.end());

  // The term table starts where the tape table ends, so it can be read only after it.
  const auto term_blobs = read_shard_table(in);
  std::vector<std::vector<SurrogateTerm>> term_shards(term_blobs.size());
  for_each_shard(term_blobs.size(), [&](uint64_t k) { term_shards[k] = decode_term_shard(term_blobs[k]); });
  std::vector<SurrogateTerm> terms;
  size_t count = 0;
  for (const auto& s : term_shards) count += s.size();
  terms.reserve(count);
  for (const auto& s : term_shards) terms.insert(terms.end(), s.begin(), s.end());

  // Done on the joined tape, not per shard, because an op may read a register that an earlier
  // shard produced.
  validate(tape, terms);
  return make_surrogate_model(std::move(tape), std::move(terms), n_params);
}

}  // namespace velkor
