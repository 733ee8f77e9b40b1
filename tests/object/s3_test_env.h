// Test helpers for the S3 tests: the servers started by tests/servers
// (moto in auth mode, s3rver), unique bucket names, and the fault proxy of
// tests/support run as a child process owned by the test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "object/s3.h"

extern char** environ;

namespace velk::object::testing {

struct S3Peer {
  std::string name;
  std::string endpoint;  // 127.0.0.1:PORT
  std::string ak, sk;
  bool checksSignatures = false;
  // moto in auth mode verifies signatures against its own re-encoding of
  // the URL: keys with "%", "+", non-ASCII or sub-delimiters, and query
  // values with "/", fail there for every client. Such cases go to the
  // other peers.
  bool plainKeysOnly = false;
};

inline std::string Env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

inline std::optional<S3Peer> MotoPeer() {
  if (Env("VELK_MOTO_ENDPOINT").empty()) return std::nullopt;
  return S3Peer{"moto", Env("VELK_MOTO_ENDPOINT"), Env("VELK_MOTO_AK"), Env("VELK_MOTO_SK"), true, true};
}

inline std::optional<S3Peer> MotoOpenPeer() {
  if (Env("VELK_MOTO_OPEN_ENDPOINT").empty()) return std::nullopt;
  return S3Peer{"moto_open", Env("VELK_MOTO_OPEN_ENDPOINT"), "open", "open", false, false};
}


inline std::optional<S3Peer> S3rverPeer() {
  if (Env("VELK_S3RVER_ENDPOINT").empty()) return std::nullopt;
  return S3Peer{"s3rver", Env("VELK_S3RVER_ENDPOINT"), Env("VELK_S3RVER_AK"), Env("VELK_S3RVER_SK"), false, false};
}

inline std::optional<S3Peer> PeerNamed(const std::string& n) {
  if (n == "moto") return MotoPeer();
  if (n == "moto_open") return MotoOpenPeer();
  return S3rverPeer();
}

inline std::string UniqueBucket(const std::string& what) {
  static std::atomic<int> n{0};
  std::random_device rd;
  std::ostringstream os;
  os << "velk-" << what << "-" << std::hex << (rd() & 0xffffff) << "-" << std::dec << n++ << "-" << getpid();
  return os.str();
}

inline std::string SourceDir() {
  std::string s = Env("VELK_TEST_SRC");
  return s.empty() ? "." : s;
}

// Opens the "s3" store for a new bucket on the peer and creates the bucket.
inline StoragePtr NewBucketStore(const S3Peer& p, const std::string& bucket) {
  auto s = newS3(bucket + "." + p.endpoint, p.ak, p.sk, "");
  if (!s.ok()) return nullptr;
  if (!s.value()->Create().ok()) return nullptr;
  return s.value();
}

// An S3Api for a peer with explicit options (path style, own transport).
inline std::shared_ptr<S3Api> PeerApi(const S3Peer& p, std::shared_ptr<HttpTransport> t = nullptr,
                                      std::string sk = "") {
  S3Options o;
  o.endpoint = p.endpoint;
  o.pathStyle = true;
  o.useTLS = false;
  o.credentials = StaticCredentials(Credentials{p.ak, sk.empty() ? p.sk : sk, "", false});
  o.transport = t ? t : SharedHttpClient();
  o.retryBase = std::chrono::milliseconds(1);
  return std::make_shared<S3Api>(o);
}

// The fault proxy (or another helper server) of tests/support, stopped by
// its pid when destroyed.
class FaultProxy {
 public:
  explicit FaultProxy(std::vector<std::string> extra, const std::string& script = "fault_proxy.py") {
    char tmpl[] = "/tmp/velk-proxy.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::vector<std::string> argv = {"python3", SourceDir() + "/tests/support/" + script, "--port-file",
                                     dir_ + "/port"};
    if (script == "fault_proxy.py") {
      for (const char* a : {"--log", "LOG", "--lifetime", "300"}) argv.push_back(a);
      argv[5] = dir_ + "/log";
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      std::ifstream f(dir_ + "/port");
      if (f >> port_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~FaultProxy() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() const {
    std::ifstream f(dir_ + "/log");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace velk::object::testing
