/*
 * Flattens graphs of symbolic coefficients into a linear tape in which an operation's register is
 * its index, so shared nodes can be referred to by number. A TapeCompiler walks the roots, emits
 * one operation per visited node, and take() then hands over the tape with one register per root.
 * Tapes compiled separately number their registers from zero, so merge_tape_shards rebases the
 * operands when it concatenates them. join_chunks does the same for the root registers and pairs
 * them with their weights.
 */
#include <absl/container/flat_hash_map.h>

#include <bit>
#include <string>

#include "core/src/fault.h"
#include "core/src/memory_budget.h"
#include "surrogate/src/graph_walk.h"
#include "surrogate/src/table_growth.h"
#include "surrogate/src/tape.h"

namespace velkor {

namespace {

/// What compiling one node holds until the chunk's tape is joined: its operation, and its entries in the
/// walk's table and the register table (with their empty slots) and on the walk's stack.
constexpr uint64_t kCompileBytesPerNode = sizeof(TapeOp) + 48;
/// Nodes counted on the meter at once.
constexpr uint64_t kMeteredNodes = 4096;

// The pointers are borrowed, so the slots must keep their nodes alive until take() is done. Empty
// slots stay in place as null, which keeps positions aligned with the roots.
std::vector<const SymCoeff*> root_nodes(std::span<const SymCoeffSlot> roots) {
  std::vector<const SymCoeff*> nodes(roots.size());
  for (size_t i = 0; i < roots.size(); ++i) nodes[i] = roots[i].get();
  return nodes;
}

}  // namespace

// walk_ is built from nodes_, so nodes_ must be declared first in the class; declaration order,
// not this list, decides initialisation.
TapeCompiler::TapeCompiler(std::span<const SymCoeffSlot> roots, MemoryMeter* meter)
    : nodes_(root_nodes(roots)), walk_(nodes_), meter_(meter) {}

bool TapeCompiler::run(Deadline deadline, const std::atomic<bool>* stop) {
  // Operands must already have been emitted: a child without a register throws instead of yielding
  // a bad index.
  auto reg = [&](const SymCoeff* n) {
    auto it = registers_.find(n);
    if (it == registers_.end()) throw InternalFault("no entry found for key");
    return it->second;
  };
  auto emit = [&](const SymCoeff* n) {
    TapeOp op{static_cast<uint32_t>(n->tag), 0, 0, 0};
    switch (n->tag) {
      case SymTag::Const:
        // These are the bits of the double, not a register, so merging must leave them alone; the
        // same goes for the factor of Scale.
        op.a = std::bit_cast<uint64_t>(n->value());
        break;
      case SymTag::Add:
        op.a = reg(n->first());
        op.b = reg(n->second());
        break;
      case SymTag::Scale:
        op.a = std::bit_cast<uint64_t>(n->factor());
        op.b = reg(n->child());
        break;
      case SymTag::Cos:
      case SymTag::Sin:
        op.param = n->param;
        op.a = reg(n->child());
        break;
    }
    sym_detail::make_room(registers_);
    // The size before the push is the index the operation is about to get.
    registers_.emplace(n, out_.tape.size());
    out_.tape.push_back(op);
    if (meter_ && out_.tape.size() % kMeteredNodes == 0 &&
        !meter_->hold(kMeteredNodes * kCompileBytesPerNode))
      throw MemoryError("not enough memory to compile the model: " + std::to_string(out_.tape.size()) +
                        " nodes compiled in one chunk of rows, " +
                        std::to_string(meter_->held() - kMeteredNodes * kCompileBytesPerNode) +
                        " bytes held by all, " + std::to_string(meter_->limit().value_or(0)) + " available");
  };
  return walk_.run(emit, [&] {
    return (stop && stop->load(std::memory_order_relaxed)) ||
           (deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline);
  });
}

// Call once, after run(), since the result is moved out. Repeated roots share a register, null
// roots get kNoRegister, and a root the walk never reached throws.
TapeShard TapeCompiler::take() {
  out_.registers.reserve(nodes_.size());
  for (const SymCoeff* n : nodes_) {
    if (!n) {
      out_.registers.push_back(kNoRegister);
      continue;
    }
    auto it = registers_.find(n);
    if (it == registers_.end()) throw InternalFault("no entry found for key");
    out_.registers.push_back(it->second);
  }
  return std::move(out_);
}

TapeShard compile_tape(std::span<const SymCoeffSlot> roots, MemoryMeter* meter) {
  TapeCompiler compiler(roots, meter);
  compiler.run(kNoDeadline);
  return compiler.take();
}

// With shards of 3 and 2 operations the offsets are 0 and 3, so an Add of registers 0 and 1 in the
// second becomes an Add of 3 and 4.
JoinedTape merge_tape_shards(std::span<const CompiledCoeff> shards) {
  JoinedTape out;
  out.offsets.reserve(shards.size());
  uint64_t total = 0;
  for (const CompiledCoeff& s : shards) {
    out.offsets.push_back(total);
    total += s.size();
  }
  check_memory_for(total * sizeof(TapeOp), "to join a tape of " + std::to_string(total) + " operations");
  out.tape.reserve(total);
  for (size_t j = 0; j < shards.size(); ++j) {
    const uint64_t offset = out.offsets[j];
    auto shift = [offset](uint64_t operand) {
      uint64_t r;
      if (__builtin_add_overflow(operand, offset, &r))
        throw InternalFault("tape register overflow: operand " + std::to_string(operand) +
                            " + shard offset " + std::to_string(offset));
      return r;
    };
    for (TapeOp op : shards[j]) {
      switch (static_cast<SymTag>(op.tag)) {
        case SymTag::Const:
          break;
        case SymTag::Add:
          op.a = shift(op.a);
          op.b = shift(op.b);
          break;
        case SymTag::Scale:
          op.b = shift(op.b);
          break;
        case SymTag::Cos:
        case SymTag::Sin:
          op.a = shift(op.a);
          break;
      }
      out.tape.push_back(op);
    }
  }
  return out;
}

namespace tape_detail {

void release_leftover_slots(std::span<SymCoeffSlot> past_len, std::span<SymCoeffSlot> spare) {
  for (auto slots : {past_len, spare}) {
    for_row_ranges(slots.size(), [&](uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i) slots[i].reset();
    });
  }
}

// weights[j][t] belongs to shards[j].registers[t], so both lists must run in the same order. The
// tapes are moved out of the shards; their registers are still read below.
SurrogateCompilation join_chunks(std::vector<TapeShard>& shards, std::vector<std::vector<double>>& weights) {
  std::vector<CompiledCoeff> tapes(shards.size());
  for (size_t j = 0; j < shards.size(); ++j) tapes[j] = std::move(shards[j].tape);
  JoinedTape joined = merge_tape_shards(tapes);
  SurrogateCompilation out;
  out.tape = std::move(joined.tape);
  size_t terms = 0;
  for (const auto& w : weights) terms += w.size();
  out.terms.reserve(terms);
  for (size_t j = 0; j < shards.size(); ++j) {
    const uint64_t offset = joined.offsets[j];
    for (size_t t = 0; t < weights[j].size(); ++t) {
      const uint64_t r = shards[j].registers[t];
      // kNoRegister is a marker and must pass unshifted, or adding the offset would turn it into
      // another number.
      out.terms.push_back(SurrogateTerm{weights[j][t], r == kNoRegister ? kNoRegister : r + offset});
    }
  }
  return out;
}

}  // namespace tape_detail

}  // namespace velkor
