// Custom request headers: parsing, validation and the process-wide table.
#include "internal/headers.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace velk::internal {

namespace {

// Cuts whitespace at both ends only and keeps it inside; text that is all whitespace becomes
// empty, which is how a blank name gets skipped below.
std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Takes an unsigned char so that bytes above 0x7f compare as large values and fall through to the
// refusal.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Guards the pointer g_table, not the map behind it, which is const and gets replaced as a whole.
std::mutex g_mu;
std::shared_ptr<const HeaderMap> g_table = std::make_shared<const HeaderMap>();

}  // namespace

Result<HeaderMap> parseCustomHeaders(const std::vector<std::string>& texts) {
  HeaderMap out;
  for (const auto& text : texts) {
    // Only the first colon splits: "X-A: b:c" gives the name X-A and the value b:c.
    size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(text.substr(0, colon));
    std::string value = trim(text.substr(colon + 1));
    if (name.empty()) continue;
    for (unsigned char c : name) {
      if (!isTokenChar(c)) {
        return Errorf(Code::kInvalid, "invalid header name {:?}: only HTTP token characters are allowed", name);
      }
    }
    // The explicit length 3 keeps the NUL in the search set. Trimming came first, so a line break
    // at the end of a value is already gone and only an inner one is refused.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return Errorf(Code::kInvalid, "invalid value for header {}: CR, LF and NUL are not allowed", name);
    }
    out[name].push_back(value);
  }
  return out;
}

// The returned reference holds until the same thread calls this again after a replacement.
const HeaderMap& CustomHeaders() {
  // The table is replaced once by run before any store exists; the shared
  // copy keeps a reference valid even if it were replaced later.
  static thread_local std::shared_ptr<const HeaderMap> held;
  std::lock_guard<std::mutex> lock(g_mu);
  held = g_table;
  return *held;
}

void SetCustomHeaders(HeaderMap headers) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_table = std::make_shared<const HeaderMap>(std::move(headers));
}

// Prints one *** per value, so A with two values gives map[A:[*** ***]].
std::string MaskedHeaders(const HeaderMap& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : headers) {
    if (!first) out += " ";
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < values.size(); ++i) out += i ? " ***" : "***";
    out += "]";
  }
  return out + "]";
}

}  // namespace velk::internal
