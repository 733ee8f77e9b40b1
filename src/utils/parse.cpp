// Option value parsers.
#include "utils/parse.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace velk::utils {

// Reads an optional sign, then a base prefix (0x, 0o, 0b, or a bare leading 0 for octal), then the
// digits. So "0x1F" gives 31, and "010" gives 8, not 10.
Result<int64_t> ParseInt(const std::string& in) {
  auto bad = [&](const char* why) { return Errorf(Code::kInvalid, "parsing {:?}: {}", in, why); };
  std::string s = in;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size()) return bad("invalid syntax");
  int base = 10;
  bool prefixed = false;
  if (s[i] == '0' && i + 1 < s.size()) {
    // Setting bit 0x20 folds an ASCII letter to lower case, so "0X" works like "0x".
    char b = static_cast<char>(s[i + 1] | 0x20);
    if (b == 'x') {
      base = 16;
      i += 2;
      prefixed = true;
    } else if (b == 'o') {
      base = 8;
      i += 2;
      prefixed = true;
    } else if (b == 'b') {
      base = 2;
      i += 2;
      prefixed = true;
    } else {
      base = 8;
      i += 1;
      prefixed = true;
    }
  }
  if (i >= s.size() && base != 8) return bad("invalid syntax");
  // The largest magnitude allowed: a negative number may reach 2^63, one more than a positive one.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool any = base == 8 && prefixed;  // "0" alone and "0_7" forms
  char prev = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      // Underscores may separate digits only after a base prefix, and never doubled or at the end:
      // "0x_ff" is accepted, "1_000" is not.
      if (!prefixed || prev == '_') return bad("invalid syntax");
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      // Letters become 10 to 35, and the comparison with the base below refuses those that do not
      // belong to it.
      d = (c | 0x20) - 'a' + 10;
    } else {
      return bad("invalid syntax");
    }
    if (d >= base) return bad("invalid syntax");
    // Tested before multiplying, so v cannot wrap. For 9223372036854775808 without a sign, the
    // last digit 8 allows at most 922337203685477579 so far, and v is already one more.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return bad("value out of range");
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    any = true;
    prev = c;
  }
  if (!any || prev == '_') return bad("invalid syntax");
  // The magnitude 2^63 does not fit in int64_t, so the minimum is returned directly instead of by
  // negation.
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Accepts just these spellings; "yes", "tRUE" or an empty string is an error, not false.
Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Errorf(Code::kInvalid, "parsing {:?}: invalid syntax", s);
}

// Adds up number and unit pairs in nanoseconds: "1h30m" is 3600e9 + 30 * 60e9 = 5400e9. Units may
// come in any order or repeat, and the one sign in front applies to the whole sum.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& in) {
  auto bad = [&] { return Errorf(Code::kInvalid, "time: invalid duration {:?}", in); };
  std::string s = in;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    neg = s[i] == '-';
    ++i;
  }
  // Zero is the one value that needs no unit, with or without a sign.
  if (s.substr(i) == "0") return std::chrono::nanoseconds(0);
  if (i >= s.size()) return bad();
  long double total = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (start == i) return bad();
    std::string num = s.substr(start, i - start);
    // A lone point has no digits, and std::stold would throw on it. Forms such as ".5s" and "5.s"
    // pass.
    if (num == "." || std::count(num.begin(), num.end(), '.') > 1) return bad();
    size_t ustart = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string unit = s.substr(ustart, i - ustart);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else {
      return unit.empty() ? Errorf(Code::kInvalid, "time: missing unit in duration {:?}", in)
                          : Errorf(Code::kInvalid, "time: unknown unit {:?} in duration {:?}", unit, in);
    }
    total += std::stold(num) * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
  }
  // Fractions of a nanosecond are rounded only here, after the sum, with halves going up: "0.5ns"
  // becomes 1 ns.
  auto ns = static_cast<int64_t>(std::llroundl(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding 1 before negating keeps the smallest int64_t from overflowing, as its magnitude does
  // not fit the signed type.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  auto trimmed = [](uint64_t whole, uint64_t frac, int digits) {
    std::string s = std::to_string(whole);
    if (frac != 0) {
      // Padded with zeros on the left before the right-hand zeros are cut, so 1050 ns gives the
      // fraction "050" and prints as 1.05 and not 1.5.
      std::string f = fmt::format("{:0{}}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + trimmed(u / 1000, u % 1000, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + trimmed(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) {
    out += std::to_string(secs / 3600) + "h";
    secs %= 3600;
  }
  // Tests the whole duration and not the reduced secs, so minutes are printed whenever hours are:
  // exactly one hour gives "1h0m0s".
  if (u / 1000000000 >= 60) {
    out += std::to_string(secs / 60) + "m";
    secs %= 60;
  }
  return out + trimmed(secs, frac, 9) + "s";
}

}  // namespace velk::utils
