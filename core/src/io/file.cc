#include "core/src/io/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <random>
#include <utility>

#include "core/src/blocking.h"
#include "core/src/fault.h"

namespace velkor::io {

namespace {

[[noreturn]] void throw_errno(int err) { throw OSError::from_errno(err); }

/// The path a rename must replace: the end of the chain of symbolic links starting at `path` (which need
/// not exist yet: saving through a dangling link creates its target, as opening it would), else the path
/// itself. A chain longer than the system follows is reported as the system reports it (ELOOP).
std::string rename_target(const std::string& path) {
  constexpr int kMaxLinkHops = 40;  // the kernel's own limit
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hops == kMaxLinkHops) throw_errno(ELOOP);
    char link[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), link, sizeof link);
    if (n < 0) throw_errno(errno);
    if (n == 0) throw_errno(ENOENT);
    if (static_cast<size_t>(n) == sizeof link) throw_errno(ENAMETOOLONG);
    std::string next(link, static_cast<size_t>(n));
    if (next.front() != '/') {
      // Relative to the directory holding the link.
      size_t slash = current.rfind('/');
      if (slash != std::string::npos) next = current.substr(0, slash + 1) + next;
    }
    current = std::move(next);
  }
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    cut_short_ = other.cut_short_;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

File File::open(const std::string& path, int flags, mode_t mode) {
  if (path.find('\0') != std::string::npos) throw OSError("file name contains a NUL byte");
  const int fd = blocking_call([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) throw_errno(errno);
  return File(fd);
}

File File::open_for_reading(const std::string& path) {
  File f = open(path, O_RDONLY);
  struct stat st;
  if (::fstat(f.fd_, &st) == 0 && S_ISDIR(st.st_mode)) throw_errno(EISDIR);
  return f;
}

size_t File::read_some(void* dst, size_t n) {
  const ssize_t got = blocking_call([&] { return ::read(fd_, dst, n); });
  if (got < 0) throw_errno(errno);
  return static_cast<size_t>(got);
}

size_t File::write_some(const void* src, size_t n, bool may_raise) {
  // A write cut short may have been cut by a Ctrl-C; it is honoured before the file is written again.
  if (cut_short_ && stop_requested(may_raise)) {
    if (may_raise) throw Interrupted();
    throw_errno(EINTR);
  }
  const ssize_t done = blocking_call([&] { return ::write(fd_, src, n); }, may_raise);
  if (done < 0) throw_errno(errno);
  if (done == 0 && n > 0) throw OSError(kShortWrite);
  cut_short_ = static_cast<size_t>(done) < n;
  return static_cast<size_t>(done);
}

void File::write_all(const void* src, size_t n) {
  auto* p = static_cast<const uint8_t*>(src);
  while (n > 0) {
    const size_t done = write_some(p, n);
    p += done;
    n -= done;
  }
}

void File::sync() {
  if (blocking_call([&] { return ::fsync(fd_); }) != 0 && errno != EINVAL && errno != EROFS)
    throw_errno(errno);
}

void File::close() {
  const int fd = std::exchange(fd_, -1);
  // After EINTR the descriptor is closed all the same.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno(errno);
}

ReplacedFile::ReplacedFile(const std::string& path) : target_(rename_target(path)) {
  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  // A regular file we may not write is opened directly, so the refusal is the system's.
  if (!exists || (S_ISREG(st.st_mode) && ::access(target_.c_str(), W_OK) == 0)) {
    const size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::random_device entropy;
    for (int attempt = 0; attempt < 16; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".tmp%08x", entropy());
      std::string name = dir + "." + base + suffix;
      if (name.size() - dir.size() > NAME_MAX) name = dir + ".velkor" + suffix;
      const int fd =
          blocking_call([&] { return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
      if (fd >= 0) {
        file_ = File(fd);
        temp_ = std::move(name);
        if (exists) ::fchmod(fd, st.st_mode & 07777);
        break;
      }
      if (errno != EEXIST) break;
    }
  }
  // Not a regular file, or no temporary can be made beside it: the target itself.
  if (!file_.is_open()) file_ = File::open(path, O_WRONLY | O_CREAT | O_TRUNC);
}

ReplacedFile::~ReplacedFile() { abandon(); }

void ReplacedFile::abandon() noexcept {
  if (temp_.empty()) return;
  file_ = File();
  ::unlink(temp_.c_str());
  temp_.clear();
}

void ReplacedFile::commit() {
  try {
    if (!temp_.empty()) file_.sync();
    file_.close();
    if (!temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) throw_errno(errno);
  } catch (...) {
    abandon();
    throw;
  }
  temp_.clear();
}

}  // namespace velkor::io
