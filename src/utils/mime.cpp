// Content-type guess from the host's /etc/mime.types, loaded once.
#include "utils/mime.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace velk::utils {

namespace {

constexpr const char* kDefaultType = "application/octet-stream";

struct MimeTable {
  std::mutex mu;
  bool loaded = false;
  // The transparent comparator lets GuessMimeType search with a string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> byExt;  // ".jpg" -> "image/jpeg"
};

MimeTable& table() {
  static auto* t = new MimeTable();
  return *t;
}

// The line "text/html html htm" gives ".html" and ".htm" the type text/html. A file that cannot be
// opened gives an empty table, not an error.
std::map<std::string, std::string, std::less<>> parse(const std::string& path) {
  std::map<std::string, std::string, std::less<>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type, ext;
    if (!(fields >> type)) continue;
    while (fields >> ext) {
      // The first type named for an extension wins.
      out.emplace("." + ext, type);
    }
  }
  return out;
}

}  // namespace

// Only the last path element counts: "a.d/file" has no extension although a directory name
// contains a point.
std::string_view KeyExtension(std::string_view key) {
  auto slash = key.rfind('/');
  std::string_view base = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base.substr(dot);
}

void LoadMimeTypes(const std::string& path) {
  // Parsed before the lock is taken, so lookups do not wait for the file to be read.
  auto parsed = parse(path);
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.byExt = std::move(parsed);
  // Keeps GuessMimeType from replacing this table with the host's.
  t.loaded = true;
}

std::string GuessMimeType(std::string_view key) {
  std::string_view ext = KeyExtension(key);
  if (ext.empty()) return kDefaultType;
  auto& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Loaded while the lock is held, so other threads wait for the full table. The flag is set even
  // when the file is missing, so it is not tried again for each key.
  if (!t.loaded) {
    t.byExt = parse("/etc/mime.types");
    t.loaded = true;
  }
  auto it = t.byExt.find(ext);
  if (it != t.byExt.end()) return it->second;
  // Tried only after the exact spelling failed, so ".JPG" finds the entry for ".jpg", while an
  // entry written in capitals still wins for its own spelling.
  std::string lower(ext);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  it = t.byExt.find(lower);
  if (it != t.byExt.end()) return it->second;
  return kDefaultType;
}

}  // namespace velk::utils
