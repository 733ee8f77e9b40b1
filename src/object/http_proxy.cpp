// Proxy selection and NO_PROXY matching.
#include "object/http_proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace velk::object {

namespace {

// Turns three strings, given directly or read from the environment, into a proxy choice for each
// request. The constructor parses the exclusion list once into entries_ and all_; For then picks a
// proxy by scheme and returns it unless bypass finds an entry matching the host and port. After
// construction both methods only read these fields.
std::string envAny(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v && *v) return v;
  v = std::getenv(lowerName);
  if (v && *v) return v;
  return "";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Parses an IPv4 or IPv6 address into 16 bytes (IPv4 mapped); false if not one.
bool parseIP(const std::string& s, unsigned char out[16], bool* v4) {
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, &a4, 4);
    *v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out, &a6, 16);
    *v4 = false;
    return true;
  }
  return false;
}

std::string withScheme(std::string p) {
  if (!p.empty() && p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}

}  // namespace

ProxyConfig ProxyConfig::FromEnvironment() {
  return ProxyConfig(envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                     envAny("NO_PROXY", "no_proxy"));
}

ProxyConfig::ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy)
    : http_(withScheme(trim(httpProxy))), https_(withScheme(trim(httpsProxy))) {
  size_t start = 0;
  while (start <= noProxy.size()) {
    size_t comma = noProxy.find(',', start);
    // The last piece ends at size(), which moves start to size() + 1 and ends the loop.
    if (comma == std::string::npos) comma = noProxy.size();
    std::string e = lower(trim(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (e.empty()) continue;
    if (e == "*") {
      all_ = true;
      continue;
    }
    Entry ent;
    size_t slash = e.find('/');
    if (slash != std::string::npos) {
      unsigned char buf[16];
      bool v4 = false;
      std::string addr = e.substr(0, slash);
      if (!parseIP(addr, buf, &v4)) continue;
      int bits = std::atoi(e.c_str() + slash + 1);
      ent.isCidr = true;
      ent.ip = addr;
      // An IPv4 network starts after 96 mapped bits, so /8 is stored as 104.
      ent.bits = v4 ? bits + 96 : bits;
      entries_.push_back(ent);
      continue;
    }
    // host:port, [v6]:port, bare v6
    std::string host = e;
    if (!host.empty() && host[0] == '[') {
      size_t close = host.find(']');
      if (close == std::string::npos) continue;
      if (close + 1 < host.size() && host[close + 1] == ':') ent.port = std::atoi(host.c_str() + close + 2);
      host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      // Exactly one colon means host:port. A bare IPv6 address has at least two and is kept whole,
      // with port 0.
      size_t colon = host.find(':');
      ent.port = std::atoi(host.c_str() + colon + 1);
      host = host.substr(0, colon);
    }
    // "*.example.com" becomes ".example.com" here, so the next step handles both spellings.
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    if (!host.empty() && host[0] == '.') {
      ent.subdomainsOnly = true;
      host = host.substr(1);
    }
    ent.host = host;
    entries_.push_back(ent);
  }
}

bool ProxyConfig::bypass(const std::string& rawHost, int port) const {
  if (all_) return true;
  std::string host = lower(rawHost);
  unsigned char hip[16];
  bool hv4 = false;
  bool hostIsIP = parseIP(host, hip, &hv4);
  for (const auto& e : entries_) {
    if (e.port != 0 && e.port != port) continue;
    if (e.isCidr) {
      if (!hostIsIP) continue;
      unsigned char net[16];
      bool v4 = false;
      parseIP(e.ip, net, &v4);
      int bits = std::clamp(e.bits, 0, 128);
      bool match = true;
      // Compares the leading bits, highest bit of each byte first. For an IPv4 range the first 96
      // cover the mapped part, so an ordinary IPv6 host fails there.
      for (int i = 0; i < bits && match; ++i) {
        int byte = i / 8, bit = 7 - i % 8;
        match = ((hip[byte] >> bit) & 1) == ((net[byte] >> bit) & 1);
      }
      if (match) return true;
      continue;
    }
    unsigned char eip[16];
    bool ev4 = false;
    if (parseIP(e.host, eip, &ev4)) {
      if (hostIsIP && std::memcmp(eip, hip, 16) == 0) return true;
      continue;
    }
    // An address is never matched as a name, so the suffix test below sees host names only.
    if (hostIsIP) continue;
    if (!e.subdomainsOnly && host == e.host) return true;
    // The character before the suffix must be a dot: "a.example.com" matches the entry
    // "example.com", "badexample.com" does not.
    if (host.size() > e.host.size() &&
        host.compare(host.size() - e.host.size(), e.host.size(), e.host) == 0 &&
        host[host.size() - e.host.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string ProxyConfig::For(const std::string& scheme, const std::string& host, int port) const {
  const std::string& p = scheme == "https" ? https_ : http_;
  if (p.empty()) return "";
  if (bypass(host, port)) return "";
  return p;
}

}  // namespace velk::object
