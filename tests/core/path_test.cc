/*
 * Checks that joinPath merges slashes at the seam and that dirName gives "/" or "." at the top.
 */
#include "core/path.h"

#include <gtest/gtest.h>

namespace morrow::core {
namespace {

TEST(Path, JoinAndDirName) {
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(dirName("/a/b/c"), "/a/b");
  EXPECT_EQ(dirName("/a"), "/");
  EXPECT_EQ(dirName("a"), ".");
  EXPECT_EQ(dirName("a/b/"), "a");
}

}  // namespace
}  // namespace morrow::core
