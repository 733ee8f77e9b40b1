// Kernel version and device numbers.
#include "utils/sysinfo.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <charconv>
#include <string_view>
#include <vector>

namespace velk::utils {

namespace {

bool parseInt(std::string_view s, int* out) {
  // from_chars takes a minus sign but no plus sign, so one leading plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole piece must be a number. For "4-abc" the result is false, though *out already holds
  // 4.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::pair<int, int> ParseKernelVersion(const std::string& release) {
  // At most three pieces: the third keeps the rest of the text.
  std::vector<std::string_view> pieces;
  std::string_view rest = release;
  // Stops after two dots: "5.15.0-91" gives "5", "15" and "0-91", and the last piece is never
  // parsed.
  while (pieces.size() < 2) {
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    pieces.push_back(rest.substr(0, dot));
    rest.remove_prefix(dot + 1);
  }
  pieces.push_back(rest);
  if (pieces.size() < 2) return {0, 0};
  int major = 0, minor = 0;
  if (!parseInt(pieces[0], &major)) return {0, 0};
  // The reset is needed because a failed parse may have stored the leading digits: "4.4-abc" must
  // give 4, 0.
  if (!parseInt(pieces[1], &minor)) minor = 0;
  return {major, minor};
}

std::pair<int, int> GetKernelVersion() {
  struct utsname u {};
  if (uname(&u) != 0) return {0, 0};
  return ParseKernelVersion(u.release);
}

int64_t GetDev(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_dev);
}

}  // namespace velk::utils
