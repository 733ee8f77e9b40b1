// Kernel version parsing, device numbers and the content-type guess.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "utils/mime.h"
#include "utils/sysinfo.h"

namespace velk::utils {
namespace {

TEST(KernelVersion, ParsesMajorAndMinor) {
  struct Case {
    const char* release;
    int major, minor;
  };
  // The minor number is all the text between the first and second dot and must be purely numeric:
  // "5.3-rc1.7" gives 5 and 0. Without any dot both are 0, as for "6".
  const Case cases[] = {
      {"5.15.0-91-generic", 5, 15}, {"4.4-abc", 4, 0},  {"6.1", 6, 1},   {"6", 0, 0},
      {"", 0, 0},                   {"x.1.2", 0, 0},    {"5.x.1", 5, 0}, {"5.3-rc1.7", 5, 0},
      {"10.20.30.40", 10, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto v = ParseKernelVersion(c.release);
    EXPECT_EQ(v.first, c.major);
    EXPECT_EQ(v.second, c.minor);
  }
  // The running kernel's version varies by host, so only a positive major number is checked.
  auto running = GetKernelVersion();
  EXPECT_GT(running.first, 0);
}

TEST(GetDevTest, FollowsLinksAndFailsOnMissingPaths) {
  struct stat st {};
  ASSERT_EQ(::stat("/", &st), 0);
  // Compared with stat on the same path, as the device number differs between machines.
  EXPECT_EQ(GetDev("/"), static_cast<int64_t>(st.st_dev));
  EXPECT_EQ(GetDev("/nonexistent/velk/path"), -1);
}

TEST(MimeType, ExtensionOfTheLastPathElement) {
  // The extension starts at the last dot of the last path element and includes it, so dots in
  // directory names do not count.
  EXPECT_EQ(KeyExtension("a.tar.gz"), ".gz");
  EXPECT_EQ(KeyExtension(".bashrc"), ".bashrc");
  EXPECT_EQ(KeyExtension("dir.d/README"), "");
  EXPECT_EQ(KeyExtension("dir/x."), ".");
  EXPECT_EQ(KeyExtension(""), "");
}

TEST(MimeType, UsesTheHostTable) {
  // Content of the host's table decides the answers; media-types ships
  // these common entries.
  EXPECT_EQ(GuessMimeType("photos/cat.jpg"), "image/jpeg");
  // The lookup ignores the case of the extension.
  EXPECT_EQ(GuessMimeType("photos/cat.JPG"), "image/jpeg");
  EXPECT_EQ(GuessMimeType("a/b/index.html"), "text/html");
  EXPECT_EQ(GuessMimeType("dir.d/README"), "application/octet-stream");
  EXPECT_EQ(GuessMimeType("x.no-such-extension-here"), "application/octet-stream");
  // The element after the trailing slash is empty, so .jpg is not seen and the default type is
  // returned.
  EXPECT_EQ(GuessMimeType("dir.jpg/"), "application/octet-stream");
}

}  // namespace
}  // namespace velk::utils
