// Lexical path helpers.
#include <gtest/gtest.h>

#include "utils/path.h"

namespace velk::utils::path {
namespace {

// Checks path functions that work on the text alone, without needing the paths to exist. Clean
// collapses repeated slashes and resolves "." and "..", keeping leading ".." in relative paths but
// dropping them at the root.
TEST(Path, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"abc", "abc"},         {"abc/def/", "abc/def"}, {"a//c", "a/c"},
      {"abc/./def", "abc/def"}, {"/./abc", "/abc"}, {"abc/../def", "def"},   {"/../abc", "/abc"},
      {"../../abc", "../../abc"}, {"abc/../../..", "../.."}, {"/", "/"},     {"//", "/"},
      {"a/b/..", "a"},     {"..", ".."},           {"/a/b/../c", "/a/c"},   {"/a//b/./c/", "/a/b/c"},
      {"/..", "/"},        {"a/../..", ".."},      {"/a/b#1", "/a/b#1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Path, JoinDirBase) {
  EXPECT_EQ(Join("/data/", "a/b/"), "/data/a/b");
  EXPECT_EQ(Join("", "a//b"), "a/b");
  // Joining only empty parts stays empty, although Clean turns an empty path into ".".
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Dir("/data/x/y"), "/data/x");
  EXPECT_EQ(Dir("y"), ".");
  EXPECT_EQ(Dir("/y"), "/");
  EXPECT_EQ(Base("/data/x/"), "x");
  EXPECT_EQ(Base("/"), "/");
  EXPECT_EQ(Base(""), ".");
}

}  // namespace
}  // namespace velk::utils::path
