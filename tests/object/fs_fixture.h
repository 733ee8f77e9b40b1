// Temporary directories and small file helpers for the local-file store
// tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "object/storage.h"
#include "utils/log.h"

namespace velk::object::testing {

// Collects the sync-engine log lines while it exists.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const;
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }

 private:
  struct Sink : utils::LogOutput {
    void Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      text.append(line);
    }
    mutable std::mutex mu;
    std::string text;
  };
  std::shared_ptr<Sink> sink_;
};

// Every item of a listing stream until it closes, failure markers
// (nullptr) included.
std::vector<ObjectPtr> Drain(const ListStream& q);
// The keys of a drained listing, "<marker>" for a failure marker.
std::vector<std::string> Keys(const std::vector<ObjectPtr>& entries);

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
