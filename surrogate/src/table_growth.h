// Growth of absl's hash tables that a failed allocation leaves intact.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <new>

namespace velkor::sym_detail {

/// Grows `table` so that `extra` more entries go in without it growing by itself. An absl table takes
/// its new capacity before it allocates the new slots, so a growth whose allocation fails leaves the
/// table broken, and destroying it then walks slots it does not have. Here the table grows into a new
/// one, which a failed allocation leaves owning nothing and which is then never destroyed; on success
/// the entries move over without allocating. Call before every insertion into a table that never has
/// entries erased (absl's in-place rehash, which allocates nothing, is the only other way it grows).
template <typename Table>
void make_room(Table& table, size_t extra = 1) {
  const size_t need = table.size() + extra;
  // absl grows once 7/8 of its capacity is full; growing from 25/32 on keeps ahead of it.
  if (table.capacity() != 0 && need * 32 <= table.capacity() * 25) return;
  union Holder {
    Holder() {}
    ~Holder() {}
    Table bigger;
  } holder;
  new (&holder.bigger) Table(0, table.hash_function(), table.key_eq(), table.get_allocator());
  holder.bigger.reserve(std::max(need, 2 * table.size()));
  // Taking an entry out leaves the iterators to the others valid.
  for (auto it = table.begin(); it != table.end();) {
    auto next = std::next(it);
    holder.bigger.insert(table.extract(it));
    it = next;
  }
  table.swap(holder.bigger);
  holder.bigger.~Table();
}

}  // namespace velkor::sym_detail
