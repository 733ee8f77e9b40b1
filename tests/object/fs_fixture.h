// Temporary directories and small file helpers for the local-file store
// tests.
#pragma once

#include <string>

namespace velk::object::testing {

// A new directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Creates parent directories as needed and writes `data` to `path`.
void WriteFile(const std::string& path, const std::string& data);
// The content of a file ("<missing>" when it cannot be read).
std::string ReadFile(const std::string& path);
// Removes a tree (no error when missing).
void RemoveTree(const std::string& path);

}  // namespace velk::object::testing
