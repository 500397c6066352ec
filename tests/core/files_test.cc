/*
 * Exercises the file helpers in a temporary folder: writeFileAtomic replaces the whole file with
 * mode 0600 by way of a sibling .tmp file that does not remain, and a failed write keeps the old
 * contents; readFile reports a missing file as ErrNotExist; makeDirs makes nested folders with
 * mode 0700, succeeds when they exist and fails when a file blocks the path.
 */
#include "core/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace morrow::core {
namespace {

using morrow::testsupport::TempDir;

TEST(Files, WriteFileAtomicReplacesWhole) {
  TempDir dir;
  std::string path = dir / "a.json";
  // An empty Error is false, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE(writeFileAtomic(path, "first"));
  ASSERT_FALSE(writeFileAtomic(path, "second"));
  EXPECT_EQ(dir.Read("a.json"), "second");
  EXPECT_FALSE(dir.Exists("a.json.tmp"));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, FailedWriteLeavesThePreviousFile) {
  TempDir dir;
  std::string path = dir / "a.json";
  ASSERT_FALSE(writeFileAtomic(path, "keep"));
  // A folder in the way of the temporary file makes the write fail.
  ASSERT_FALSE(makeDirs(path + ".tmp"));
  Error err = writeFileAtomic(path, "lost");
  ASSERT_TRUE(err);
  EXPECT_EQ(dir.Read("a.json"), "keep");
}

TEST(Files, ReadFileAndMakeDirs) {
  TempDir dir;
  auto missing = readFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_EQ(missing.error().Text(), "open " + (dir / "none") + ": no such file or directory");
  ASSERT_FALSE(makeDirs(dir / "a/b/c"));
  ASSERT_FALSE(makeDirs(dir / "a/b/c"));
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  dir.Write("f", "x");
  // "f" is a plain file, so a folder cannot be made beneath it.
  EXPECT_TRUE(makeDirs(dir / "f/g"));
}

TEST(Files, Paths) {
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  // dirName drops a trailing slash before cutting, keeps "/" for a child of the root and gives "."
  // when there is no slash.
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(dirName("a/b/"), "a");
}

}  // namespace
}  // namespace morrow::core
