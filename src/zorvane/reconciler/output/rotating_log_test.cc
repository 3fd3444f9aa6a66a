/*
 * Runs the size-rotating log against real files in temporary directories, then compares the
 * directory's content, the counters or the mode bits with what the writes should have left.
 * Failures are produced in three ways: a regular file where a directory is needed, an open call
 * that refuses on demand, and a link to a device that accepts no bytes. Most limits are a few
 * bytes, so short literals are enough to cross them and force rotations.
 */
#include "zorvane/reconciler/output/rotating_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <map>

#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace zorvane::reconciler {
namespace {

using testing::mode_of;
using testing::ScopedMask;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// Every file of the directory with its content.
std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The map orders files by name, so comparisons do not depend on the unspecified order of
    // directory iteration.
    out[entry.path().filename()] = read_file(entry.path());
  }
  return out;
}

TEST(RotatingLog, SplitsWritesAtTheLimitAndKeepsTheNewestRotatedFiles) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> before;
    std::vector<std::string> writes;
    std::map<std::string, std::string> after;
  };
  const LogLimits limits{10, 3};
  // In the seven-rotation case the first write (40 bytes) rotates three times and leaves the d's
  // filling the file; the second (32 bytes) finds no room, rotates at once, then again after e, f
  // and g. In the last case 6, 3 and 1 move to 7, 4 and 2, the full log becomes 1, and 7 and 4 are
  // deleted for exceeding 3.
  const Case cases[] = {
      {"split across the limit", {}, {"0123456789ABCDE"}, {{"out.log.1", "0123456789"}, {"out.log", "ABCDE"}}},
      {"earlier output counts", {{"out.log", "12345678"}}, {"abcd"},
       {{"out.log.1", "12345678ab"}, {"out.log", "cd"}}},
      {"exact fill leaves the next byte to the new file", {}, {"0123456789", "\n"},
       {{"out.log.1", "0123456789"}, {"out.log", "\n"}}},
      {"exact fill alone does not rotate", {}, {"01234", "56789"}, {{"out.log", "0123456789"}}},
      {"seven rotations keep three", {},
       {"aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd", "eeeeeeeeeeffffffffffgggggggggghh"},
       {{"out.log.3", "eeeeeeeeee"}, {"out.log.2", "ffffffffff"}, {"out.log.1", "gggggggggg"}, {"out.log", "hh"}}},
      {"rotated files of earlier runs move up, stale numbers go",
       {{"out.log", "0123456789"}, {"out.log.1", "one"}, {"out.log.3", "three"}, {"out.log.6", "six"},
        {"out.log.01", "not ours"}, {"out.log.old", "not ours"}},
       {"x"},
       {{"out.log", "x"}, {"out.log.1", "0123456789"}, {"out.log.2", "one"}, {"out.log.01", "not ours"},
        {"out.log.old", "not ours"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // These files must exist before the log is built, because opening takes the existing size as
    // the starting count: 8 bytes already there leave room for 2 of the 4 in "abcd".
    for (const auto& [name, content] : c.before) write_file(dir / name, content);
    {
      RotatingLog log(dir / "out.log", limits);
      for (const std::string& w : c.writes) ASSERT_TRUE(log.write(w).ok());
    }
    EXPECT_EQ(files_of(dir.path()), c.after);
  }
}

TEST(RotatingLog, CreatesItsDirectoryAndDropsBytesWhenTheFileCannotBeOpened) {
  TempDir dir;
  RotatingLog created(dir / "a" / "b" / "out.log", {10, 5});
  ASSERT_TRUE(created.write("hello").ok());
  EXPECT_EQ(read_file(dir / "a" / "b" / "out.log"), "hello");

  write_file(dir / "file", "");
  // The parent is a regular file, so creating the directory and opening the log both fail, yet
  // construction succeeds.
  RotatingLog unopenable(dir / "file" / "out.log", {10, 5});
  // Ten of the 13 bytes fill the limit, the rotation sets the count back to zero although its
  // rename fails, and the last three are counted afresh.
  EXPECT_TRUE(unopenable.write("0123456789abc").ok());
  EXPECT_EQ(unopenable.size(), 3u);  // the count and the rotation went on
}

// A full disk that refuses the file (at the start, or the fresh file of a
// rotation) must not silence the log for good: the file is opened at a later
// write, and what could not be written is counted as dropped.
TEST(RotatingLog, AFileThatCouldNotBeOpenedIsOpenedAtALaterWrite) {
  TempDir dir;
  write_file(dir / "sub", "a file where the directory belongs");
  RotatingLog late(dir / "sub" / "out.log", {10, 5});
  EXPECT_TRUE(late.write("lost").ok());
  EXPECT_EQ(late.open_error(), std::errc::not_a_directory);
  std::filesystem::remove(dir / "sub");
  std::filesystem::create_directory(dir / "sub");
  // The successful open replaces the 4 bytes counted so far with the new file's size, 0, while the
  // dropped total stays at 4.
  EXPECT_TRUE(late.write("kept").ok());
  EXPECT_EQ(read_file(dir / "sub" / "out.log"), "kept");
  EXPECT_EQ(late.dropped(), 4u);
  EXPECT_EQ(late.open_error(), std::error_code());

  bool full = false;
  LogFileCalls calls;
  // The flag is captured by reference, so changing it later also affects the copy of this function
  // held by the log.
  calls.open = [&full](const std::filesystem::path& p) {
    if (full) {
      // The log reads errno right after a failed open, so a replacement has to set it as the
      // system call would.
      errno = ENOSPC;
      return -1;
    }
    return ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  };
  TempDir other;
  RotatingLog rotating(other / "out.log", {10, 5}, calls);
  ASSERT_TRUE(rotating.write("0123456789").ok());
  full = true;
  // The file is exactly full, so nothing is appended before the rename to out.log.1, and all three
  // bytes meet a log with no open file.
  EXPECT_TRUE(rotating.write("xyz").ok());  // rotates; the fresh file cannot be made
  full = false;
  EXPECT_TRUE(rotating.write("back").ok());
  EXPECT_EQ(files_of(other.path()),
            (std::map<std::string, std::string>{{"out.log.1", "0123456789"}, {"out.log", "back"}}));
  EXPECT_EQ(rotating.dropped(), 3u);
}

TEST(RotatingLog, ReportsAFailedWrite) {
  TempDir dir;
  // Opening follows the link and succeeds, so the failure comes from the write itself. The default
  // limits keep rotation out of the way.
  std::filesystem::create_symlink("/dev/full", dir / "out.log");
  RotatingLog log(dir / "out.log", {});
  const Result<void> r = log.write("data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().io_error(), std::errc::no_space_on_device);
  EXPECT_EQ(log.dropped(), 4u);
}

// A service's output may show its secrets: the log and each fresh file of a
// rotation are the owner's alone, whatever the creation mask lets through.
TEST(RotatingLog, NewFilesAreTheOwnersAloneUnderAnyCreationMask) {
  // Mask 0 removes no permission bits, so there only the mode given to open can keep group and
  // others out.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    {
      const ScopedMask scoped(mask);
      // Six bytes against a limit of 4 give "1234" in out.log.1 and "56" in out.log, so both the
      // first file and a fresh one are checked.
      RotatingLog log(dir / "out.log", {.max_bytes = 4, .max_files = 2});
      EXPECT_TRUE(log.write("123456").ok());
    }
    EXPECT_EQ(mode_of(dir / "out.log"), 0600u);
    EXPECT_EQ(mode_of(dir / "out.log.1"), 0600u);
  }
}

}  // namespace
}  // namespace zorvane::reconciler
