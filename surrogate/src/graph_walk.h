// The post-order walk over coefficient graphs that expansion and compilation share.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <span>
#include <vector>

#include "surrogate/src/symcoeff.h"
#include "surrogate/src/table_growth.h"

namespace velkor::sym_detail {

/// Calls finish(node) once for every distinct node reachable from `roots`, children before parents,
/// with an explicit stack. The roots are pushed in order (so the last root's graph is finished first);
/// a node's children are pushed second child first, so that an Add's first child finishes before its
/// second. A child that was pushed earlier but not yet reached is pushed again on top: it is finished
/// before the parent that needs it and skipped when its older entry comes up.
template <typename Finish>
void for_each_post_order(std::span<const SymCoeff* const> roots, Finish&& finish) {
  enum : uint8_t { kPushed, kEntered, kFinished };
  absl::flat_hash_map<const SymCoeff*, uint8_t> state;
  std::vector<const SymCoeff*> stack;
  for (const SymCoeff* r : roots) {
    make_room(state);
    if (r && state.try_emplace(r, kPushed).second) stack.push_back(r);
  }
  auto consider = [&](const SymCoeff* child) {
    make_room(state);
    auto [it, inserted] = state.try_emplace(child, kPushed);
    if (inserted || it->second == kPushed) stack.push_back(child);
  };
  while (!stack.empty()) {
    const SymCoeff* n = stack.back();
    uint8_t& st = state.find(n)->second;
    if (st == kFinished) {
      stack.pop_back();
      continue;
    }
    if (st == kEntered) {
      stack.pop_back();
      st = kFinished;
      finish(n);
      continue;
    }
    st = kEntered;
    switch (n->tag) {
      case SymTag::Const:
        break;
      case SymTag::Add:
        consider(n->second());
        consider(n->first());
        break;
      case SymTag::Scale:
      case SymTag::Cos:
      case SymTag::Sin:
        consider(n->child());
        break;
    }
  }
}

}  // namespace velkor::sym_detail
