// A growable column of values in a 64-byte aligned buffer.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "core/src/fault.h"

namespace velkor {

/// A column of T whose length is set explicitly (`resize`); new cells are value-initialised (zero).
/// Unlike std::vector it never over-allocates on its own: the store decides every capacity.
///
/// Buffers of at least `kMapBytes` are mappings of their own, so that freeing one gives its memory back
/// at once: from the allocator's per-thread heaps, freed blocks of tables that outgrew them would stay
/// resident. Those of at least `kHugeBytes` are aligned to and advised as transparent huge pages: the
/// kernels read large columns at random (merge probes, index renumbering), where 4 KiB pages would
/// cost a page walk per access. A mapping grows and shrinks by remapping its pages, so a growing column
/// is neither copied nor zeroed again, and its memory never goes back to the system only to be faulted
/// in anew (fresh pages come zeroed from the kernel).
template <typename T>
class AlignedVec {
 public:
  static constexpr size_t kAlign = 64;
  static constexpr size_t kMapBytes = size_t{256} << 10;
  static constexpr size_t kHugeBytes = size_t{4} << 20;
  static constexpr size_t kHugeAlign = size_t{2} << 20;
  static constexpr size_t kPageBytes = size_t{4} << 10;

  AlignedVec() = default;
  AlignedVec(const AlignedVec&) = delete;
  AlignedVec& operator=(const AlignedVec&) = delete;
  AlignedVec(AlignedVec&& other) noexcept { swap(other); }
  AlignedVec& operator=(AlignedVec&& other) noexcept {
    AlignedVec(std::move(other)).swap(*this);
    return *this;
  }
  ~AlignedVec() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::span<T> span() { return {data_, size_}; }
  std::span<const T> span() const { return {data_, size_}; }

  /// Sets the length to exactly n: new cells are zero, cells past n are destroyed.
  void resize(size_t n) {
    if (n == size_) return;
    if (n > std::numeric_limits<size_t>::max() / sizeof(T) - kHugeAlign)
      throw InternalFault("capacity overflow");
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (is_mapped(size_) && is_mapped(n)) {
        remap(n);
        return;
      }
    }
    T* fresh = allocate(n);
    size_t keep = std::min(n, size_);
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (keep) std::memcpy(fresh, data_, keep * sizeof(T));
      // A fresh mapping is zero already.
      if (n > keep && !is_mapped(n)) std::memset(static_cast<void*>(fresh + keep), 0, (n - keep) * sizeof(T));
    } else {
      for (size_t i = 0; i < keep; ++i) new (fresh + i) T(std::move(data_[i]));
      for (size_t i = keep; i < n; ++i) new (fresh + i) T();
    }
    release();
    data_ = fresh;
    size_ = n;
  }

  /// Replaces the contents by n cells of unspecified value, for a caller that overwrites them all (for
  /// example in parallel). Trivially copyable T only.
  void reallocate_for_overwrite(size_t n) {
    static_assert(std::is_trivially_copyable_v<T>, "reallocate_for_overwrite needs trivially copyable cells");
    if (n > std::numeric_limits<size_t>::max() / sizeof(T) - kHugeAlign)
      throw InternalFault("capacity overflow");
    T* fresh = allocate(n);
    release();
    data_ = fresh;
    size_ = n;
  }

  /// Sets the length to n, cells of unspecified value, for a caller that overwrites those it reads: a
  /// mapping keeps its pages (a scratch column that grows a little at every flush is then not faulted
  /// in anew each time, nor copied), any other buffer is freed before its successor is allocated.
  /// Trivially copyable T only.
  void resize_for_overwrite(size_t n) {
    static_assert(std::is_trivially_copyable_v<T>, "resize_for_overwrite needs trivially copyable cells");
    if (n == size_) return;
    if (n > std::numeric_limits<size_t>::max() / sizeof(T) - kHugeAlign)
      throw InternalFault("capacity overflow");
    if (is_mapped(size_) && is_mapped(n)) {
      try {
        remap(n);
        return;
      } catch (const std::bad_alloc&) {
        // A growing mapping is moved to a fresh range while the old one still stands, which an
        // address-space limit may refuse: the cells need not be kept, so the old range goes first.
      }
    }
    clear();
    data_ = allocate(n);
    size_ = n;
  }

  /// Grows to at least n cells; never shrinks.
  void grow_to(size_t n) {
    if (n > size_) resize(n);
  }

  void clear() {
    release();
    data_ = nullptr;
    size_ = 0;
  }

  void swap(AlignedVec& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  /// Exchanges the buffers of two columns whose cells differ in type but not in size (both trivially
  /// copyable), so that one spare column can serve columns of either type.
  template <typename U>
  void swap_cells(AlignedVec<U>& other) noexcept {
    static_assert(
        sizeof(U) == sizeof(T) && std::is_trivially_copyable_v<T> && std::is_trivially_copyable_v<U>,
        "swap_cells needs trivially copyable cells of one size");
    T* mine = data_;
    data_ = reinterpret_cast<T*>(other.data_);
    other.data_ = reinterpret_cast<U*>(mine);
    std::swap(size_, other.size_);
  }

 private:
  template <typename>
  friend class AlignedVec;

  static bool is_mapped(size_t n) { return n != 0 && n * sizeof(T) >= kMapBytes; }
  static bool is_huge(size_t bytes) { return bytes >= kHugeBytes; }
  /// The bytes of the mapping for n cells: whole huge pages for a huge mapping, else whole pages.
  static size_t mapped_bytes(size_t n) {
    const size_t unit = is_huge(n * sizeof(T)) ? kHugeAlign : kPageBytes;
    return (n * sizeof(T) + unit - 1) & ~(unit - 1);
  }

  /// A fresh zeroed mapping of `bytes` (from mapped_bytes): page aligned, and aligned to kHugeAlign and
  /// advised as huge pages when it is huge.
  static void* map_aligned(size_t bytes) {
    if (!is_huge(bytes)) {
      void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return p;
    }
    void* p = ::mmap(nullptr, bytes + kHugeAlign, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(p);
    const uintptr_t aligned = (start + kHugeAlign - 1) & ~(uintptr_t{kHugeAlign} - 1);
    if (aligned != start) ::munmap(p, aligned - start);
    if (aligned - start != kHugeAlign)
      ::munmap(reinterpret_cast<void*>(aligned + bytes), kHugeAlign - (aligned - start));
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);  // advice only
    return reinterpret_cast<void*>(aligned);
  }

  /// Resizes a mapping to n cells (both sizes mapped): it shrinks by unmapping its tail and grows by
  /// moving its pages to a larger aligned range, so no cell is copied.
  void remap(size_t n) {
    const size_t old_bytes = mapped_bytes(size_), new_bytes = mapped_bytes(n);
    char* base = reinterpret_cast<char*>(data_);
    if (new_bytes < old_bytes) {
      ::munmap(base + new_bytes, old_bytes - new_bytes);
    } else if (new_bytes > old_bytes) {
      void* target = map_aligned(new_bytes);
      void* moved = ::mremap(base, old_bytes, new_bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
      if (moved == MAP_FAILED) {
        ::munmap(target, new_bytes);
        throw std::bad_alloc();
      }
      if (is_huge(new_bytes)) ::madvise(moved, new_bytes, MADV_HUGEPAGE);
      base = static_cast<char*>(moved);
    }
    if (n > size_) {
      // Cells past the old length within the old mapping may hold values of an earlier, longer
      // length; the pages beyond it are fresh and zero.
      const size_t dirty_end = std::min(old_bytes, n * sizeof(T));
      if (dirty_end > size_ * sizeof(T))
        std::memset(base + size_ * sizeof(T), 0, dirty_end - size_ * sizeof(T));
    }
    data_ = reinterpret_cast<T*>(base);
    size_ = n;
  }

  static T* allocate(size_t n) {
    if (n == 0) return nullptr;
    if (is_mapped(n)) return static_cast<T*>(map_aligned(mapped_bytes(n)));
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kAlign}));
  }

  void release() {
    if (!data_) return;
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = 0; i < size_; ++i) data_[i].~T();
    }
    if (is_mapped(size_)) {
      ::munmap(data_, mapped_bytes(size_));
    } else {
      ::operator delete (data_, std::align_val_t{kAlign});
    }
  }

  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velkor
