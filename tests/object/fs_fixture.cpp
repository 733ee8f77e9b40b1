// Temporary directories for the local-file store tests.
#include "fs_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velk::object::testing {

// The destructor sets a null output instead of putting back an earlier one, so captures must not
// be nested.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { utils::SetOutput(sink_); }
LogCapture::~LogCapture() { utils::SetOutput(nullptr); }
std::string LogCapture::text() const {
  // The same mutex guards Write, so the text can be copied while another thread is logging.
  std::lock_guard<std::mutex> lock(sink_->mu);
  return sink_->text;
}

std::vector<ObjectPtr> Drain(const ListStream& q) {
  // A failure marker is a present item holding null, so it does not end the loop; only an empty
  // Pop does.
  std::vector<ObjectPtr> out;
  while (auto item = q->Pop()) out.push_back(std::move(*item));
  return out;
}

std::vector<std::string> Keys(const std::vector<ObjectPtr>& entries) {
  std::vector<std::string> out;
  for (const auto& o : entries) out.push_back(o ? o->Key() : "<marker>");
  return out;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so path_ is
  // taken only afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velk-store-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() { RemoveTree(path_); }

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void RemoveTree(const std::string& path) {
  // The error_code overload reports failure without throwing, which matters because the TempDir
  // destructor calls this.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace velk::object::testing
