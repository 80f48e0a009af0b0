// Per-object borrow checking: shared borrows for reads, an exclusive borrow for changes.
#pragma once

#include <Python.h>

#include "core/src/fault.h"

namespace velkor::py {

/// 0 free, n > 0 shared borrows, -1 exclusively borrowed. Touched only with the interpreter lock held.
struct BorrowFlag {
  Py_ssize_t value = 0;
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (flag.value < 0) throw velkor::RuntimeError("Already mutably borrowed");
    ++flag.value;
  }
  ~SharedBorrow() { --flag_->value; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
    if (flag.value != 0) throw velkor::RuntimeError("Already borrowed");
    flag.value = -1;
  }
  ~ExclusiveBorrow() { flag_->value = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag* flag_;
};

}  // namespace velkor::py
