// The HTTP transport of the object-store clients (libcurl underneath):
// kept-alive connections reused across requests, the caching resolver with a
// dialer that starts at a random address, per-request proxy choice, the
// time-outs, and request and reply bodies that stream through velk::Reader.
// A transport is an object with its own settings; InitClient makes the one
// instance that the sync engine's stores share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "object/dns_cache.h"
#include "object/http_proxy.h"
#include "utils/io.h"
#include "utils/status.h"

namespace velk::config_old {
struct Config;
}

namespace velk::object {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared without case; "" when absent.
std::string HeaderValue(const Headers& h, std::string_view name);

struct HttpSettings {
  int64_t connectTimeoutSec = 60;   // TCP connect and TLS handshake; 0: no limit
  int64_t headerTimeoutSec = 300;   // reply headers after the request is written; 0: no limit
  int64_t totalTimeoutSec = 3600;   // one whole exchange; 0: no limit
  bool insecure = false;            // skip server certificate checks
  std::shared_ptr<Resolver> resolver;    // nullptr: the process-wide DNS cache
  std::optional<ProxyConfig> proxy;      // unset: read from the environment
  size_t maxIdlePerHost = 500;
  int64_t idleTimeoutSec = 300;     // kept connections older than this are not reused
  long bufferSize = 32768;          // read and write buffer of each connection
  std::string caFile;               // extra trust anchors (tests); "" for the system's
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;        // absolute, already escaped
  Headers headers;        // sent as given, in order
  Reader* body = nullptr; // not owned; read from its current position
  int64_t contentLength = 0;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  Body body;                   // the reply body as it arrives; close or destroy to finish

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

class HttpTransport {
 public:
  explicit HttpTransport(HttpSettings settings);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends the request and returns once the reply headers are in (and, for
  // a success, once the request body went out whole); the reply body
  // follows through the response's reader. `req` itself is not used after
  // Send returns; its body reader may be, until an error reply's body is
  // finished, so it must outlive the reply. Transport failures
  // (connect, TLS, time-outs, a request body that failed to read or did not
  // go out whole) are errors; any HTTP status is a response. Safe to call
  // from many threads.
  Result<HttpResponse> Send(const HttpRequest& req);

  const HttpSettings& settings() const;
  // Connections opened so far (tests of reuse and of the dialer).
  int64_t connectionsOpened() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Builds the shared transport from the run configuration (ConnectTimeout,
// Timeout, Insecure) and seeds the dialer's random generator. Called once by
// the front end before any store is created.
void InitClient(const config_old::Config& conf);
// The shared transport (one with default settings if InitClient was not called).
std::shared_ptr<HttpTransport> SharedHttpClient();

// Reads the rest of a reply body and closes it, so the connection can be
// reused; an absent reply does nothing.
void cleanup(HttpResponse* resp);

// A uniform draw from [0, n) of the dialer's generator.
size_t RandomIndex(size_t n);

}  // namespace velk::object
