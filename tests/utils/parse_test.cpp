// Option value parsers: bases, ranges, switches and durations.
#include <gtest/gtest.h>

#include "utils/parse.h"

namespace velk::utils {
namespace {

// Checks the option parsers against tables of accepted and refused texts, and the duration
// formatter against exact output. The parsers return a result that is either a value or an error,
// so the table loops compare ok() first and read the value only when there is one. Integers take a
// base from their prefix: 0755 is 7*64 + 5*8 + 5 = 493, the same as 0x1ED. Underscores pass after
// a prefix, as in 0x_1_0, but not in plain decimal.
TEST(ParseInt, AcceptsBasePrefixesAndRefusesOverflow) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"10", true, 10},        {"-1", true, -1},        {"+7", true, 7},
      {"0755", true, 493},     {"0x1ED", true, 493},    {"0o644", true, 420},
      {"0b101", true, 5},      {"0", true, 0},          {"0x_1_0", true, 16},
      {"9223372036854775807", true, INT64_MAX},         {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},                {"99999999999999999999", false, 0},
      {"", false, 0},          {"x", false, 0},         {"1_0", false, 0},
      {"08", false, 0},        {"0x", false, 0},        {"1.5", false, 0},
      {" 1", false, 0},        {"-", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Overflow must be told apart from bad syntax by its message, not just refused.
  EXPECT_NE(ParseInt("99999999999999999999").status().message().find("out of range"), std::string::npos);
}

// Lower case, upper case and a leading capital are accepted; mixed forms such as "tRUE" are not.
TEST(ParseBool, GoSpellings) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (auto bad : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

TEST(ParseDuration, UnitsAndErrors) {
  using namespace std::chrono;
  // A number needs a unit, with a bare "0" as the exception, and units can be chained: "1m30s" is
  // 60 + 30 = 90 seconds. Days are not a unit.
  struct Case {
    std::string in;
    bool ok;
    nanoseconds want;
  } cases[] = {
      {"48h", true, hours(48)},        {"1m30s", true, seconds(90)},  {"300ms", true, milliseconds(300)},
      {"1.5h", true, minutes(90)},     {"-2s", true, seconds(-2)},    {"0", true, nanoseconds(0)},
      {"2us", true, microseconds(2)},  {"1h0m0s", true, hours(1)},    {"5", false, {}},
      {"", false, {}},                 {"1d", false, {}},             {"h", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  // Below a minute one unit with decimals is used, so 1500 microseconds become "1.5ms". From a
  // minute up the smaller units are written even when zero, as in "1m0s".
  const std::pair<nanoseconds, std::string> texts[] = {
      {nanoseconds(0), "0s"},     {nanoseconds(999), "999ns"}, {microseconds(1500), "1.5ms"},
      {milliseconds(2500), "2.5s"}, {seconds(90), "1m30s"},    {seconds(3723), "1h2m3s"},
      {minutes(1), "1m0s"},       {hours(48), "48h0m0s"},      {microseconds(2), "2\xC2\xB5s"},
      {seconds(-2), "-2s"},
  };
  for (const auto& [d, want] : texts) EXPECT_EQ(FormatDuration(d), want);
}

}  // namespace
}  // namespace velk::utils
