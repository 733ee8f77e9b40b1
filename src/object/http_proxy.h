// Proxy choice from the standard environment variables (HTTP_PROXY,
// HTTPS_PROXY, NO_PROXY and their lower-case forms), made per request.
#pragma once

#include <string>
#include <vector>

namespace velk::object {

class ProxyConfig {
 public:
  // Reads the variables now; the upper-case form wins over the lower-case one.
  static ProxyConfig FromEnvironment();
  ProxyConfig() = default;
  ProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy);

  // The proxy URL for a request to scheme://host:port, or "" to go direct.
  // HTTPS requests use HTTPS_PROXY only, plain ones HTTP_PROXY only. NO_PROXY
  // holds comma-separated entries: "*", host names (which also match their
  // subdomains; a leading "." or "*." matches subdomains only), IP addresses
  // and CIDR ranges, each optionally with ":port".
  std::string For(const std::string& scheme, const std::string& host, int port) const;

 private:
  struct Entry {
    std::string host;  // lower case, without leading "." for domains
    bool subdomainsOnly = false;
    bool isCidr = false;
    std::string ip;    // network address when isCidr, or a plain IP
    int bits = -1;
    int port = 0;      // 0: any
  };
  bool bypass(const std::string& host, int port) const;
  std::string http_, https_;
  bool all_ = false;
  std::vector<Entry> entries_;
};

}  // namespace velk::object
