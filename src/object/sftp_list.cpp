// The streaming listing of the SFTP store (recursive, in ascending byte
// order of keys, with the failure marker) and the names of Put's temporary
// and set-aside files, which the listing hides and clears up after a crash.
#include <algorithm>
#include <chrono>
#include <charconv>
#include <optional>
#include <random>

#include "object/sftp.h"
#include "utils/log.h"

namespace velk::object {

namespace {

constexpr size_t kMaxTempBase = 200;  // keeps temporary names within NAME_MAX
constexpr std::string_view kTag = ".velk-";

bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string makeSftpTempName(const std::string& target, int64_t now, bool aside) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string base = target.size() > kMaxTempBase ? target.substr(0, kMaxTempBase) : target;
  return fmt::format(".{}{}{}-{:016x}{}", base, kTag, now, rng(), aside ? ".old" : ".tmp");
}

bool parseSftpTempName(const std::string& name, SftpTempName* out) {
  std::string_view n(name);
  if (n.size() < 1 + kTag.size() + 1 + 1 + 16 + 4 || n[0] != '.') return false;
  bool aside;
  if (n.ends_with(".tmp")) {
    aside = false;
  } else if (n.ends_with(".old")) {
    aside = true;
  } else {
    return false;
  }
  n.remove_suffix(4);
  if (!isHex(n.substr(n.size() - 16)) || n[n.size() - 17] != '-') return false;
  n.remove_suffix(17);
  size_t tag = n.rfind(kTag);
  if (tag == std::string_view::npos || tag < 2) return false;
  std::string_view digits = n.substr(tag + kTag.size());
  int64_t created = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), created);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return false;
  out->target = std::string(n.substr(1, tag - 1));
  out->created = created;
  out->aside = aside;
  out->truncated = out->target.size() >= kMaxTempBase;
  return true;
}

void sortSftpEntries(std::vector<sftp::NameEntry>& v) {
  auto key = [](const sftp::NameEntry& e) { return e.attrs.isDir() ? e.name + "/" : e.name; };
  std::sort(v.begin(), v.end(), [&](const sftp::NameEntry& a, const sftp::NameEntry& b) {
    return key(a) < key(b);
  });
}

namespace {

// One listing: the walk over the tree on one connection.
class Lister {
 public:
  Lister(sftp::Client& c, ListQueue& q, const std::string& root, const std::string& prefix,
         const std::string& marker, int64_t startedAt)
      : c_(c), q_(q), root_(root), prefix_(prefix), marker_(marker), startedAt_(startedAt) {}

  void Run() {
    const std::string start = root_ + prefix_;
    if (start.ends_with("/")) {
      auto a = c_.Stat(start);
      if (!a.ok()) {
        LOG_ERROR("Stat {} error: {}", start, quoteText(a.status().message()));
        fail();
        return;
      }
      if (marker_.empty() && !send(sftpFileInfo(prefix_, *a))) return;
      doFind(start);
      return;
    }
    size_t slash = start.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : start.substr(0, slash + 1);
    auto entries = readDir(dir);
    if (!entries) return;
    for (auto& e : *entries) {
      const std::string path = dir + e.name;
      if (!path.starts_with(root_)) {
        if (path > root_) break;
        continue;
      }
      std::string key = path.substr(root_.size());
      if (!key.starts_with(prefix_)) continue;
      if (!visit(path, key, e)) return;
    }
  }

 private:
  // Sends an entry when it comes after the marker and descends into a
  // directory that can hold keys after it. False when the listing must end.
  bool visit(const std::string& path, const std::string& key, const sftp::NameEntry& e) {
    const bool dir = e.attrs.isDir();
    const std::string full = dir ? key + "/" : key;
    if ((marker_.empty() || full > marker_) && !send(sftpFileInfo(key, e.attrs))) return false;
    if (dir && (marker_.empty() || full > marker_ || marker_.starts_with(full))) {
      return doFind(path + "/");
    }
    return true;
  }

  bool doFind(const std::string& dir) {
    auto entries = readDir(dir);
    if (!entries) return false;
    for (auto& e : *entries) {
      const std::string path = dir + e.name;
      if (!visit(path, path.substr(root_.size()), e)) return false;
    }
    return true;
  }

  // The sorted entries of a directory, without Put's temporary files; on
  // failure the marker is sent and nothing is returned.
  std::optional<std::vector<sftp::NameEntry>> readDir(const std::string& dir) {
    if (q_.cancelled()) return std::nullopt;
    auto r = c_.ReadDirAll(dir.empty() ? "." : dir);
    if (!r.ok()) {
      LOG_ERROR("readdir {}: {}", dir, r.status().message());
      fail();
      return std::nullopt;
    }
    std::vector<sftp::NameEntry> v = std::move(*r);
    clearLeftovers(dir, v);
    sortSftpEntries(v);
    return v;
  }

  // Temporary files are never objects. Those of earlier runs that ended
  // before their rename (a crash, a kill) are removed; a set-aside previous
  // file whose replacement never arrived is put back under its name.
  void clearLeftovers(const std::string& dir, std::vector<sftp::NameEntry>& v) {
    std::vector<std::string> names;
    for (auto& e : v) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    auto present = [&](const std::string& n) {
      return std::binary_search(names.begin(), names.end(), n);
    };
    std::vector<sftp::NameEntry> keep;
    keep.reserve(v.size());
    for (auto& e : v) {
      SftpTempName t;
      if (e.attrs.isDir() || !parseSftpTempName(e.name, &t)) {
        keep.push_back(std::move(e));
        continue;
      }
      const std::string path = dir + e.name;
      const bool old = t.created < startedAt_;
      if (!t.aside) {
        // Still being written by someone (its time is recent): leave it be.
        if (old && e.attrs.mtime < startedAt_ && !c_.broken()) {
          Status st = c_.Remove(path);
          LOG_DEBUG("removed the leftover temporary file {}: {}", path, st.ok() ? "ok" : st.message());
        }
        continue;
      }
      if (!old) continue;
      if (present(t.target)) {
        if (!c_.broken()) c_.Remove(path);
        continue;
      }
      if (t.truncated || c_.broken()) {
        keep.push_back(std::move(e));
        continue;
      }
      Status st = c_.Rename(path, dir + t.target);
      if (st.ok()) {
        LOG_WARN("restored {} from {}: its replacement never arrived", dir + t.target, path);
        e.name = t.target;
      }
      keep.push_back(std::move(e));
    }
    v.swap(keep);
  }

  bool send(ObjectPtr o) { return q_.Push(std::move(o)); }
  void fail() { q_.Push(nullptr); }

  sftp::Client& c_;
  ListQueue& q_;
  const std::string& root_;
  const std::string prefix_;
  const std::string marker_;
  const int64_t startedAt_;
};

}  // namespace

Result<ListStream> SftpStore::ListAll(const std::string& prefix, const std::string& marker) {
  VELK_RETURN_IF_ERROR(checkSftpKey(prefix));
  auto lease = pool_->Get();
  if (!lease.ok()) return lease.status();
  auto q = std::make_shared<ListQueue>(10240);
  {
    std::lock_guard<std::mutex> lock(listMu_);
    std::erase_if(listings_, [](const std::weak_ptr<ListQueue>& w) { return w.expired(); });
    listings_.push_back(q);
  }
  auto l = std::make_shared<SftpLease>(std::move(*lease));
  if (!tasks_.TryGo([this, l, q, prefix, marker] { list(l, q, prefix, marker); })) return utils::NoThread();
  return q;
}

void SftpStore::list(std::shared_ptr<SftpLease> lease, std::shared_ptr<ListQueue> q,
                     std::string prefix, std::string marker) {
  Lister(lease->client(), *q, ep_.root, prefix, marker, startedAt_).Run();
  q->Close();
  lease->Release();
}

}  // namespace velk::object
