// Host-name resolution for the HTTP transport: a seam over the system
// resolver, and a cache that answers from memory and renews its names in
// the background so that name lookups stay off the path of new connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/status.h"

namespace velk::object {

// Resolves a host name to its addresses in text form (IPv4 and IPv6 as the
// resolver returns them). Implementations are safe for concurrent use.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<std::string>> Lookup(const std::string& host) = 0;
};

// getaddrinfo.
std::shared_ptr<Resolver> SystemResolver();

// Names that were found once are answered from the table; every `refresh`
// a background task resolves each of them again and keeps the old list when
// the renewal fails. Failed lookups are not stored. Entries never expire.
// The refresher is stopped and joined by the destructor.
class DnsCache final : public Resolver {
 public:
  DnsCache(std::shared_ptr<Resolver> upstream, std::chrono::milliseconds refresh);
  ~DnsCache() override;
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  Result<std::vector<std::string>> Lookup(const std::string& host) override;
  // Renews every name once now (what the refresher does each round).
  void Refresh();

 private:
  void loop();

  std::shared_ptr<Resolver> upstream_;
  std::chrono::milliseconds every_;
  std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> table_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread refresher_;
};

// The process-wide cache over the system resolver, renewed every 60 s.
std::shared_ptr<DnsCache> SharedDnsCache();

}  // namespace velk::object
