// The surrogate model file: a small container of independently gzipped shards of the tape and of the
// terms, so that every thread of the process-wide pool compresses or inflates one shard at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "surrogate/src/model.h"

namespace velkor {

inline constexpr char kModelMagic[4] = {'V', 'K', 'S', 'M'};
inline constexpr uint32_t kModelVersion = 9;
inline constexpr const char* kModelFormatChanged =
    "unrecognized or outdated surrogate model file (format changed); rebuild the model";

/// One shard's compressed bytes: the op count, then each op as its tag and the fields it uses.
std::vector<uint8_t> encode_tape_shard(std::span<const TapeOp> ops);
/// One shard's compressed bytes: 16 bytes per term (weight bits, register).
std::vector<uint8_t> encode_term_shard(std::span<const SurrogateTerm> terms);
/// The ops of one shard; OSError for a stream that does not inflate, and "corrupt CompiledCoeff tape:
/// ..." for a shard shorter than its count, a record cut short or an unknown tag.
CompiledCoeff decode_tape_shard(std::span<const uint8_t> blob);
/// The terms of one shard; OSError "corrupt CompiledCoeff tape: ..." when its length is no multiple of 16.
std::vector<SurrogateTerm> decode_term_shard(std::span<const uint8_t> blob);

/// Writes the model to `path`, which it replaces only once the model is written whole (io::ReplacedFile):
/// a save that fails leaves the old file. Shards are compressed on the process-wide pool before the
/// file is touched; every failure is an OSError (or Interrupted).
void write_surrogate_model_file(const SurrogateModel& model, const std::string& path);

/// Reads a model file. Besides the format's own checks, the tape and terms are validated (every operand
/// and term register refers to an earlier op, or is the no-register mark) so that a damaged file cannot
/// make an evaluation read outside the register file. Every failure is an OSError.
SurrogateModel read_surrogate_model_file(const std::string& path);

}  // namespace velkor
