// Test helpers for the SFTP store against the throw-away sshd of
// tests/servers/start.d/sshd.sh: its variables, a private HOME with chosen
// keys and known_hosts, and a scratch directory on the server (which is this
// machine, so results can be checked with local file operations).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "object/sftp.h"

namespace velk::object::testing {

namespace fs = std::filesystem;

struct Sshd {
  std::string port, user, dir;
  std::string knownHosts, knownHostsHashed, knownHostsChanged;
  std::string keyEd25519, keyRsa, keyPath, keyEncrypted, keyUnknown, agentSock;
  std::string pwUser, password, pwDir, log;

  static std::optional<Sshd> Get() {
    auto env = [](const char* n) {
      const char* v = std::getenv(n);
      return std::string(v ? v : "");
    };
    Sshd s;
    s.port = env("VELK_SSHD_PORT");
    if (s.port.empty()) return std::nullopt;
    s.user = env("VELK_SSHD_USER");
    s.dir = env("VELK_SSHD_DIR");
    s.knownHosts = env("VELK_SSHD_KNOWN_HOSTS");
    s.knownHostsHashed = env("VELK_SSHD_KNOWN_HOSTS_HASHED");
    s.knownHostsChanged = env("VELK_SSHD_KNOWN_HOSTS_CHANGED");
    s.keyEd25519 = env("VELK_SSHD_KEY_ED25519");
    s.keyRsa = env("VELK_SSHD_KEY_RSA");
    s.keyPath = env("VELK_SSHD_KEY_PATH");
    s.keyEncrypted = env("VELK_SSHD_KEY_ENCRYPTED");
    s.keyUnknown = env("VELK_SSHD_KEY_UNKNOWN");
    s.agentSock = env("VELK_SSHD_AGENT_SOCK");
    s.pwUser = env("VELK_SSHD_PASSWORD_USER");
    s.password = env("VELK_SSHD_PASSWORD");
    s.pwDir = env("VELK_SSHD_PASSWORD_DIR");
    s.log = env("VELK_SSHD_LOG");
    return s;
  }
};

#define VELK_NEED_SSHD(var)                                                         \
  auto var##_opt = ::velk::object::testing::Sshd::Get();                             \
  if (!var##_opt) GTEST_SKIP() << "VELK_SSHD_PORT is not set: no test sshd running"; \
  const ::velk::object::testing::Sshd& var = *var##_opt

inline std::string readText(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeText(const std::string& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// A private HOME for one test: ~/.ssh holds only what the test puts there,
// and the variables that change authentication are cleared. Everything is
// put back when it goes.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/velk-home.XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ + "/.ssh");
    for (const char* n : {"HOME", "SSH_AUTH_SOCK", "SSH_PRIVATE_KEY_PATH"}) {
      const char* v = std::getenv(n);
      if (v) saved_[n] = v;
      unsetenv(n);
    }
    setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    for (const char* n : {"HOME", "SSH_AUTH_SOCK", "SSH_PRIVATE_KEY_PATH"}) {
      auto it = saved_.find(n);
      if (it != saved_.end()) {
        setenv(n, it->second.c_str(), 1);
      } else {
        unsetenv(n);
      }
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string ssh(const std::string& name) const { return dir_ + "/.ssh/" + name; }
  void knownHosts(const std::string& from) { fs::copy_file(from, ssh("known_hosts"), fs::copy_options::overwrite_existing); }
  void key(const std::string& from, const std::string& name) {
    fs::copy_file(from, ssh(name), fs::copy_options::overwrite_existing);
    chmod(ssh(name).c_str(), 0600);
  }

 private:
  std::string dir_;
  std::map<std::string, std::string> saved_;
};

// A scratch directory on the server (this machine), removed at the end.
class RemoteDir {
 public:
  explicit RemoteDir(const std::string& parent = "/tmp") {
    std::string t = parent + "/velk-sftp.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    path_ = mkdtemp(buf.data());
    chmod(path_.c_str(), 0755);
  }
  ~RemoteDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline std::string endpointOf(const Sshd& s, const std::string& path, const std::string& host = "127.0.0.1") {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + s.port + ":" + path;
}

// A HOME that authenticates with the ed25519 key and trusts the server.
inline void standardHome(TempHome& h, const Sshd& s) {
  h.knownHosts(s.knownHosts);
  h.key(s.keyEd25519, "id_ed25519");
}

inline std::string readBody(velk::Reader& r) {
  auto all = velk::ReadAll(r);
  EXPECT_TRUE(all.ok()) << all.status().message();
  return all.ok() ? *all : std::string();
}

inline std::string pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Files under a directory whose names mark them as Put's temporary files.
inline std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    SftpTempName t;
    if (parseSftpTempName(it->path().filename().string(), &t)) out.push_back(it->path().string());
  }
  return out;
}

// A test against the throw-away sshd with the standard private HOME and a
// fresh scratch directory on the server; skipped when no sshd runs.
class SftpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Sshd::Get();
    if (!s) GTEST_SKIP() << "VELK_SSHD_PORT is not set: no test sshd running";
    sshd_ = *s;
    home_ = std::make_unique<TempHome>();
    standardHome(*home_, sshd_);
    remote_ = std::make_unique<RemoteDir>();
  }

  // The store on the scratch directory (or `sub` below it).
  std::shared_ptr<SftpStore> open(const SftpOptions& opts = SftpOptions(), const std::string& sub = "") {
    auto st = SftpStore::Open(endpointOf(sshd_, remote_->path() + "/" + sub), sshd_.user, "", opts);
    EXPECT_TRUE(st.ok()) << st.status().message();
    return st.ok() ? *st : nullptr;
  }

  Sshd sshd_;
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<RemoteDir> remote_;
};

}  // namespace velk::object::testing
