/*
 * Tests for hostfile's atomic writing. write_atomically replaces a file's contents whole,
 * including with binary and empty data. An AtomicFile destroyed without finishing, or a writer
 * process killed mid-write, leaves the old file intact. check_writable refuses unwritable paths
 * and names them in the error. Each test gets a fresh directory, removed afterwards, and entries()
 * counts what is in it to show that no temporary file was left beside the target.
 */
#include "atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps two test processes running at once out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("atomic_file_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& leaf) const { return (dir_ / leaf).string(); }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesTheFileAndLeavesNothingElse) {
  const std::string out = file("out.bin");
  hostfile::write_atomically(out, "old contents");
  hostfile::write_atomically(out, std::string("new\0bytes", 9));
  EXPECT_EQ(read(out), std::string("new\0bytes", 9));
  hostfile::write_atomically(out, {});  // nothing at all (a view without a pointer) is contents too
  EXPECT_EQ(read(out), "");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicFileTest, UncommittedWritingKeepsTheOldFile) {
  const std::string out = file("console.txt");
  hostfile::write_atomically(out, "old");
  {
    hostfile::AtomicFile f(out);
    // The stream is written to, but the object is destroyed without being committed, so the old
    // contents must survive.
    std::fputs("half of the new", f.stream());
  }
  EXPECT_EQ(read(out), "old");
  EXPECT_EQ(entries(), 1u);
}

// A process killed in the middle of writing leaves the old file whole.
TEST_F(AtomicFileTest, AKilledWriterLeavesTheOldFile) {
  const std::string out = file("flash.bin");
  hostfile::write_atomically(out, "the old image");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child writes 1 MiB and flushes it so the bytes reach the disk, then aborts so that no
  // destructor runs. The parent then checks that the old image is still whole.
  if (child == 0) {
    hostfile::AtomicFile f(out);
    f.write(std::string(1 << 20, 'x'));
    std::fflush(f.stream());
    std::abort();
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // This confirms the child ended by abort, not by an ordinary exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(read(out), "the old image");
}

TEST_F(AtomicFileTest, UnwritablePathsAreRefusedNamingTheFile) {
  fs::create_directories(dir_ / "folder");
  // The cases are a missing parent folder, a directory and an empty path. The empty path has no
  // name to find in the message, so only the throw is checked for it.
  const std::string cases[] = {file("no/such/folder/out.png"), file("folder"), ""};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    try {
      hostfile::check_writable(path);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      if (!path.empty()) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      }
    }
    EXPECT_THROW(hostfile::write_atomically(path, "x"), std::runtime_error);
  }
  // a device is written to as it is: nothing is created beside it
  EXPECT_NO_THROW(hostfile::check_writable("/dev/null"));
  EXPECT_NO_THROW(hostfile::write_atomically("/dev/null", "discarded"));
  // Probing a name that does not exist yet must not create it.
  EXPECT_NO_THROW(hostfile::check_writable(file("new.png")));
  EXPECT_FALSE(fs::exists(file("new.png")));
  EXPECT_EQ(entries(), 1u);  // the folder only: the probe left nothing
}

}  // namespace
