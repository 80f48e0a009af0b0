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
template <typename T>
class AlignedVec {
 public:
  static constexpr size_t kAlign = 64;
  /// Buffers of at least this many bytes are aligned to, and advised as, transparent huge pages: the
  /// kernels read large columns at random (merge probes, index renumbering), where 4 KiB pages would
  /// cost a page walk per access.
  static constexpr size_t kHugeBytes = size_t{4} << 20;
  static constexpr size_t kHugeAlign = size_t{2} << 20;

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
    if (n > std::numeric_limits<size_t>::max() / sizeof(T) - kAlign) throw InternalFault("capacity overflow");
    T* fresh = allocate(n);
    size_t keep = std::min(n, size_);
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (keep) std::memcpy(fresh, data_, keep * sizeof(T));
      if (n > keep) std::memset(static_cast<void*>(fresh + keep), 0, (n - keep) * sizeof(T));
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
    if (n > std::numeric_limits<size_t>::max() / sizeof(T) - kAlign) throw InternalFault("capacity overflow");
    T* fresh = allocate(n);
    release();
    data_ = fresh;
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

 private:
  static T* allocate(size_t n) {
    if (n == 0) return nullptr;
    const size_t bytes = n * sizeof(T);
    if (bytes < kHugeBytes) return static_cast<T*>(::operator new (bytes, std::align_val_t{kAlign}));
    void* p = ::operator new (bytes, std::align_val_t{kHugeAlign});
    ::madvise(p, bytes & ~(kHugeAlign - 1), MADV_HUGEPAGE);  // advice only: failure changes nothing
    return static_cast<T*>(p);
  }

  void release() {
    if (!data_) return;
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = 0; i < size_; ++i) data_[i].~T();
    }
    const size_t bytes = size_ * sizeof(T);
    ::operator delete (data_, std::align_val_t{bytes >= kHugeBytes ? kHugeAlign : kAlign});
  }

  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace velkor
