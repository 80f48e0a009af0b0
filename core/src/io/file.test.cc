/*
 * Exercises File, ReplacedFile and BufferedReader against the real file system. The fixture gives
 * each test its own temporary directory and deletes it with its contents afterwards, so a test can
 * list the whole directory to show that no temporary file stays behind. Writes go through
 * ReplacedFile, and the results are read back with plain streams, independently of the code under
 * test.
 */
#include "core/src/io/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core/src/fault.h"
#include "core/src/io/buffered.h"

namespace velkor::io {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern must be a writable string, and dir_
    // is taken from it only after the call.
    std::string pattern = ::testing::TempDir() + "velkor_io_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  static std::string contents(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  fs::path dir_;
};

TEST_F(FileTest, ACommitReplacesTheTargetKeepingItsModeAndLinks) {
  const std::string target = path("target"), link = path("link");
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  fs::create_symlink("target", link);
  {
    ReplacedFile out(link);
    out.file().write_all("new", 3);
    EXPECT_EQ(contents(target), "old");  // nothing is replaced before the commit
    // The third name is the temporary: it sits beside the target, not in some other directory.
    EXPECT_EQ(names().size(), 3u);
    out.commit();
  }
  EXPECT_EQ(contents(target), "new");
  EXPECT_TRUE(fs::is_symlink(link));
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names(), (std::set<std::string>{"link", "target"}));
}

TEST_F(FileTest, WithoutACommitNothingChangesAndNothingIsLeft) {
  const std::string target = path("target");
  std::ofstream(target) << "old";
  {
    ReplacedFile out(target);
    out.file().write_all("partial", 7);
  }
  {
    ReplacedFile fresh(path("fresh"));  // a target that did not exist stays missing
    fresh.file().write_all("x", 1);
  }
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(names(), std::set<std::string>{"target"});
}

TEST_F(FileTest, DevicesAreWrittenDirectly) {
  ReplacedFile out("/dev/null");
  out.file().write_all("x", 1);
  out.commit();
  // /dev/full opens normally and fails each write for lack of space, so the error has to come from
  // write_all and not from the constructor.
  ReplacedFile full("/dev/full");
  EXPECT_THROW(full.file().write_all("x", 1), OSError);
}

TEST_F(FileTest, OpenAndReadFailuresHaveTheSystemsTexts) {
  auto text = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const OSError& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(text([&] { File::open_for_reading(path("missing")); }), "No such file or directory (os error 2)");
  EXPECT_EQ(text([&] { File::open_for_reading(dir_.string()); }), "Is a directory (os error 21)");
  // The name is joined from pieces because path() takes a C string, which would end at the NUL.
  EXPECT_EQ(text([&] { File::open(path("a") + std::string(1, '\0') + "b", O_RDONLY); }),
            "file name contains a NUL byte");

  std::ofstream(path("short")) << "abc";
  File f = File::open_for_reading(path("short"));
  BufferedReader in(f, 2);
  // The bytes 0x61 and 0x62 give 0x6261, which leaves only "c" for the oversized read below.
  EXPECT_EQ(in.get_le<uint16_t>(), 'a' | ('b' << 8));
  // A length the file cannot hold fails when the bytes run out, not when it is reserved.
  EXPECT_EQ(text([&] { in.read_bytes(uint64_t{1} << 62); }), kShortRead);
}

}  // namespace
}  // namespace velkor::io
