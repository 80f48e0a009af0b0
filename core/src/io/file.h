// Files opened, read and written through the blocking-call hooks (core/src/blocking.h): the interpreter
// lock is let go around every call that may wait, and Ctrl-C ends the wait. Every failure is an OSError
// with the system's text, or Interrupted when the user asked to stop.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace velkor::io {

/// The text of a read that ends before the bytes it needs.
inline constexpr const char* kShortRead = "failed to fill whole buffer";
/// The text of a write the system accepts no byte of.
inline constexpr const char* kShortWrite = "failed to write whole buffer";

/// An open file descriptor, closed on release.
class File {
 public:
  File() = default;
  File(File&& other) noexcept : fd_(other.fd_), cut_short_(other.cut_short_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  /// Opens `path` (opening a FIFO waits for its other end). A path with a NUL byte, which the system
  /// call would cut short, is refused with OSError "file name contains a NUL byte".
  static File open(const std::string& path, int flags, mode_t mode = 0666);
  /// Opens `path` for reading; a directory is refused as the system refuses reading it (EISDIR).
  static File open_for_reading(const std::string& path);

  bool is_open() const { return fd_ >= 0; }

  /// Up to n bytes; 0 only at the end of the file.
  size_t read_some(void* dst, size_t n);
  /// At least one of n > 0 bytes. Without `may_raise` a Ctrl-C ends the write as an OSError (EINTR)
  /// and is left for the interpreter to raise later.
  size_t write_some(const void* src, size_t n, bool may_raise = true);
  void write_all(const void* src, size_t n);
  /// Hands the file's data to the device; files that cannot be synced (pipes, devices) pass.
  void sync();
  /// Closes the file, reporting a failure the system only reports here.
  void close();

 private:
  friend class ReplacedFile;
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool cut_short_ = false;  // the last write wrote less than it was given
};

/// A file written in place of `path`. For a regular file we may write, or a path that does not exist
/// yet, the bytes go to a new temporary file in the target's directory (the target being the end of a
/// chain of symbolic links, so the links stay), which `commit` syncs and renames over the target, taking
/// the old file's mode: a write that fails or is given up leaves the old file as it was, and the
/// temporary is removed. Other targets (devices, pipes), and directories where no temporary can be made,
/// are written directly.
class ReplacedFile {
 public:
  explicit ReplacedFile(const std::string& path);
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;
  /// Without a commit, removes the temporary.
  ~ReplacedFile();

  File& file() { return file_; }
  /// Syncs and closes the file and renames the temporary over the target.
  void commit();

 private:
  void abandon() noexcept;

  std::string target_;
  std::string temp_;  // empty: writing the target directly
  File file_;
};

}  // namespace velkor::io
