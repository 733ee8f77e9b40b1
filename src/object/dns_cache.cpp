// The system resolver and the caching resolver.
#include "object/dns_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include "utils/log.h"
#include "utils/task_group.h"

namespace velk::object {

namespace {

class GetAddrInfoResolver final : public Resolver {
 public:
  Result<std::vector<std::string>> Lookup(const std::string& host) override {
    addrinfo hints{};
    // Asks for both IPv4 and IPv6 addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return Errorf(Code::kNetwork, "lookup {}: {}", host, rc == EAI_SYSTEM ? "system error" : gai_strerror(rc));
    }
    std::vector<std::string> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      const void* src = nullptr;
      if (p->ai_family == AF_INET) {
        src = &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
      } else if (p->ai_family == AF_INET6) {
        src = &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr;
      } else {
        continue;
      }
      if (!::inet_ntop(p->ai_family, src, buf, sizeof(buf))) continue;
      std::string a(buf);
      // Drops repeated addresses while keeping the resolver's order; a linear search is enough for
      // such short lists.
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    ::freeaddrinfo(res);
    return out;
  }
};

}  // namespace

std::shared_ptr<Resolver> SystemResolver() {
  static auto r = std::make_shared<GetAddrInfoResolver>();
  return r;
}

DnsCache::DnsCache(std::shared_ptr<Resolver> upstream, std::chrono::milliseconds refresh)
    : upstream_(std::move(upstream)), every_(refresh) {
  // The thread uses the mutexes, the condition variable and the stop flag at once, so refresher_
  // is declared after them and started only here, when they are all constructed.
  try {
    refresher_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // A process at its thread limit: names are then looked up once and kept.
    LOG_WARN("DNS cache: {}; addresses are not refreshed", utils::NoThread());
  }
}

DnsCache::~DnsCache() {
  {
    // Setting the flag under stopMu_ keeps the wake-up from falling between the refresher's test
    // of stop_ and its sleep, which would delay the join by up to a whole interval.
    std::lock_guard<std::mutex> lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  // Not joinable when the constructor could not start the thread. Otherwise this waits for a
  // refresh in progress, including its remaining lookups.
  if (refresher_.joinable()) refresher_.join();
}

Result<std::vector<std::string>> DnsCache::Lookup(const std::string& host) {
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = table_.find(host);
    if (it != table_.end()) return it->second;
  }
  // Resolved with no lock held, so a slow lookup does not hold up readers of other names. Two
  // threads that miss on the same name may both ask upstream; the later store replaces the earlier
  // one.
  auto r = upstream_->Lookup(host);
  if (!r.ok()) return r.status();
  std::unique_lock<std::shared_mutex> lock(mu_);
  table_[host] = r.value();
  return r;
}

void DnsCache::Refresh() {
  // The names are copied first so that mu_ is free during the lookups; the exclusive lock is then
  // taken per name, just long enough to swap in the new list.
  std::vector<std::string> names;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (const auto& [k, v] : table_) names.push_back(k);
  }
  for (const auto& n : names) {
    auto r = upstream_->Lookup(n);
    if (!r.ok()) continue;  // keep the previous list
    std::unique_lock<std::shared_mutex> lock(mu_);
    table_[n] = std::move(r.value());
  }
}

void DnsCache::loop() {
  std::unique_lock<std::mutex> lock(stopMu_);
  while (!stop_) {
    // Returns true once stop_ is set and false when the interval has passed, so the first refresh
    // comes one full interval after the start.
    if (stopCv_.wait_for(lock, every_, [this] { return stop_; })) break;
    // Released during the refresh so that the destructor can set stop_ without waiting for
    // lookups; taken again before the loop tests the flag.
    lock.unlock();
    Refresh();
    lock.lock();
  }
}

std::shared_ptr<DnsCache> SharedDnsCache() {
  static auto c = std::make_shared<DnsCache>(SystemResolver(), std::chrono::seconds(60));
  return c;
}

}  // namespace velk::object
