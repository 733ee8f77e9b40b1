// Double-quoted message text.
#include "utils/quote.h"

#include <gtest/gtest.h>

namespace velk::utils {
namespace {

TEST(Quote, EscapesLikeGoQuoting) {
  struct Case {
    std::string in, out;
  };
  // The explicit length of 5 keeps the zero byte and the x after it in the input. Valid UTF-8
  // passes unchanged, while stray bytes and a cut-off sequence become \x escapes.
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\t", "\"line\\nnext\\t\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[31m", "\"\\x1b[31m\""},
      {"é ü 日本", "\"é ü 日本\""},
      {"bad\xff\xfe", "\"bad\\xff\\xfe\""},
      {"cut\xc3", "\"cut\\xc3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velk::utils
