// Parsing and validation of custom request headers.
#include <gtest/gtest.h>

#include "internal/headers.h"

namespace velk::internal {
namespace {

// The first colon splits name from value and both are trimmed, so "a: b" survives as a value.
// Entries without a colon or a name are skipped, an empty value is kept, and names differing in
// case stay apart.
TEST(CustomHeaders, ParseTable) {
  auto h = parseCustomHeaders({"If-None-Match:*", "  X-Trim  :  a: b  ", "no colon", " : empty name",
                               "X-Empty:", "x-trim:lower", "X-Trim:second"});
  ASSERT_TRUE(h.ok());
  HeaderMap want{{"If-None-Match", {"*"}}, {"X-Trim", {"a: b", "second"}}, {"X-Empty", {""}}, {"x-trim", {"lower"}}};
  EXPECT_EQ(*h, want);
  EXPECT_TRUE(parseCustomHeaders({}).ok());
}

TEST(CustomHeaders, RefusesInjection) {
  for (auto bad : {"X-A: v\r\nX-B: w", "X-A: v\nw", "Bad Name: v",
                   "X(A): v", "X-\x01: v"}) {
    EXPECT_FALSE(parseCustomHeaders({bad}).ok()) << bad;
  }
  // The length of 8 is given because a plain C string would end at the zero byte, hiding it from
  // the parser.
  EXPECT_FALSE(parseCustomHeaders({std::string("X-A: v\0w", 8)}).ok());
}

TEST(CustomHeaders, MaskedForLogs) {
  EXPECT_EQ(MaskedHeaders({{"Authorization", {"secret"}}, {"B", {"1", "2"}}}), "map[Authorization:[***] B:[*** ***]]");
  EXPECT_EQ(MaskedHeaders({}), "map[]");
}

TEST(CustomHeaders, PublishedTable) {
  EXPECT_TRUE(CustomHeaders().empty());
  // The table is shared by the whole process, so it is emptied again before the test ends.
  SetCustomHeaders({{"A", {"1"}}});
  EXPECT_EQ(CustomHeaders().at("A").front(), "1");
  SetCustomHeaders({});
  EXPECT_TRUE(CustomHeaders().empty());
}

}  // namespace
}  // namespace velk::internal
