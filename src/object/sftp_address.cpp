// Endpoint parsing and key checks of the SFTP store.
#include "object/sftp_address.h"

#include "object/url.h"
#include "utils/path.h"
#include "utils/quote.h"

#include <fmt/format.h>

#include <charconv>

namespace velk::object {

namespace {

// Turns an endpoint string into host, port and root, and vets the keys that are later appended to
// that root. parseSftpEndpoint cuts off the path, hands the rest to splitHostPort, retries with
// port 22 if the port is missing, then checks the port and cleans the path. Failures come back as
// kInvalid statuses, with the endpoint or key quoted by quoteText. The functions share no state,
// so they can be called in any order.
Status addrError(std::string_view addr, std::string_view why) {
  return Errorf(Code::kInvalid, "address {}: {}", addr, why);
}

// Shared with parseSftpEndpoint, which recognises a missing port by this ending of the message;
// text added after it would disable the default port.
constexpr std::string_view kMissingPort = "missing port in address";

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError(hostport, kMissingPort);
  std::string host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, kMissingPort);
    }
    // For "[::1]:22", end is 4 and i is 5, so the host is "::1". j and k step past the accepted
    // brackets, so the searches below find only stray ones.
    host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(hostport.substr(0, i));
    if (host.find(':') != std::string::npos) return addrError(hostport, "too many colons in address");
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  return std::make_pair(host, std::string(hostport.substr(i + 1)));
}

Result<SftpEndpoint> parseSftpEndpoint(const std::string& endpoint) {
  auto fail = [&](const std::string& why) {
    return Errorf(Code::kInvalid, "unable to parse host from endpoint ({}): {}", endpoint,
                  quoteText(why));
  };
  // The last colon separates the path, so "nas:2222:/data" gives "nas:2222" and "/data".
  size_t cut = endpoint.rfind(':');
  if (cut == std::string::npos) return fail("missing \":path\" after the host");
  std::string addr = endpoint.substr(0, cut);
  std::string path = endpoint.substr(cut + 1);

  auto hp = splitHostPort(addr);
  // Only a missing port earns the second try; other errors, such as too many colons, are reported
  // as they are.
  if (!hp.ok() && hp.status().message().ends_with(kMissingPort)) hp = splitHostPort(addr + ":22");
  if (!hp.ok()) return fail(hp.status().message());
  SftpEndpoint ep;
  ep.host = hp->first;
  ep.port = hp->second;
  if (ep.host.empty()) return fail("missing host");
  // The port must be a number: known_hosts entries and the dialler need one.
  int port = 0;
  auto [p, ec] = std::from_chars(ep.port.data(), ep.port.data() + ep.port.size(), port);
  // The whole text must be consumed, so "22x" fails; "0022" passes and is stored as "22".
  if (ec != std::errc() || p != ep.port.data() + ep.port.size() || port < 1 || port > 65535) {
    return fail(fmt::format("invalid port {}", quoteText(ep.port)));
  }
  ep.port = std::to_string(port);

  ep.root = utils::path::Clean(path);
  // Keys are appended to the root with no separator: "/data/" puts key "a" at "/data/a", while
  // "/data" makes it "/dataa". A slash lost in cleaning must therefore return.
  if (!path.empty() && path.back() == '/' && ep.root.back() != '/') ep.root += "/";
  return ep;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  auto r = Unescape(s, true);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

Status checkSftpKey(const std::string& key) {
  if (key.find('\0') != std::string::npos) {
    return Errorf(Code::kInvalid, "invalid key {}: it holds a NUL byte", quoteText(key));
  }
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    // Whole elements are compared: "a/../b" is refused, "a..b" passes.
    if (key.compare(start, end - start, "..") == 0) {
      return Errorf(Code::kInvalid, "invalid key {}: a \"..\" element would leave the root",
                    quoteText(key));
    }
    start = end + 1;
  }
  return Status();
}

std::string quoteText(std::string_view s) { return utils::Quote(s); }

std::string stripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // In UTF-8, C1 controls are 0xC2 followed by 0x80 to 0x9F; both bytes go, since dropping one
    // would leave broken text.
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        ++i;
        continue;
      }
    }
    // Line breaks and tabs of multi-line instructions are kept; every other
    // control character (escape sequences, carriage returns) goes.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) continue;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace velk::object
