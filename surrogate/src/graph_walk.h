// The post-order walk over coefficient graphs that expansion and compilation share.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <vector>

#include "surrogate/src/symcoeff.h"
#include "surrogate/src/table_growth.h"

namespace velkor::sym_detail {

/// Calls visit(child) for every child of `n`, last operand first: an Add's second child then its first,
/// the one child of Scale, Cos and Sin, none for a Const. Pushed on a stack in this order, an Add's first
/// child comes off first. The walks over a graph's edges (post-order, use counts, truncation) go through it.
template <typename Visit>
void for_each_child_last_first(const SymCoeff* n, Visit&& visit) {
  switch (n->tag) {
    case SymTag::Const:
      break;
    case SymTag::Add:
      visit(n->second());
      visit(n->first());
      break;
    case SymTag::Scale:
    case SymTag::Cos:
    case SymTag::Sin:
      visit(n->child());
      break;
  }
}

/// Visits every distinct node reachable from the roots once, children before parents, with an explicit
/// stack. The roots are pushed in order (so the last root's graph is finished first); a node's children
/// are pushed second child first, so that an Add's first child finishes before its second. A child that
/// was pushed earlier but not yet reached is pushed again on top: it is finished before the parent that
/// needs it and skipped when its older entry comes up. The walk can stop between nodes and go on later.
class PostOrderWalk {
 public:
  explicit PostOrderWalk(std::span<const SymCoeff* const> roots) {
    for (const SymCoeff* r : roots) {
      make_room(state_);
      if (r && state_.try_emplace(r, kPushed).second) stack_.push_back(r);
    }
  }

  /// Calls finish(node) for the nodes in walk order until all are finished (true) or pause(), asked
  /// every kPauseStride steps, says stop (false; the next call goes on from there).
  template <typename Finish, typename Pause>
  bool run(Finish&& finish, Pause&& pause) {
    auto consider = [&](const SymCoeff* child) {
      make_room(state_);
      auto [it, inserted] = state_.try_emplace(child, kPushed);
      if (inserted || it->second == kPushed) stack_.push_back(child);
    };
    for (uint32_t steps = 0; !stack_.empty(); ++steps) {
      if (steps == kPauseStride) {
        if (pause()) return false;
        steps = 0;
      }
      const SymCoeff* n = stack_.back();
      uint8_t& st = state_.find(n)->second;
      if (st == kFinished) {
        stack_.pop_back();
        continue;
      }
      if (st == kEntered) {
        stack_.pop_back();
        st = kFinished;
        finish(n);
        continue;
      }
      st = kEntered;
      for_each_child_last_first(n, consider);
    }
    return true;
  }

 private:
  static constexpr uint32_t kPauseStride = 4096;
  enum : uint8_t { kPushed, kEntered, kFinished };
  absl::flat_hash_map<const SymCoeff*, uint8_t> state_;
  std::vector<const SymCoeff*> stack_;
};

/// Calls finish(node) once for every distinct node reachable from `roots`, children before parents, in
/// the order of PostOrderWalk.
template <typename Finish>
void for_each_post_order(std::span<const SymCoeff* const> roots, Finish&& finish) {
  PostOrderWalk walk(roots);
  walk.run(finish, [] { return false; });
}

}  // namespace velkor::sym_detail
