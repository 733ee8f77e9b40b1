// URL parsing and percent-encoding for the HTTP clients: object keys are
// encoded per path segment, query values with the strict RFC 3986 set.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace velk::object {

// An absolute URL split into its parts. `host` is without the port; `port`
// is empty when none was written. `path` is kept as written (still escaped).
struct URL {
  std::string scheme;    // lower case
  std::string user;      // user information before "@", unescaped
  std::string password;
  bool hasUser = false;
  std::string host;      // IPv6 without brackets
  std::string port;
  std::string path;
  std::string rawQuery;
  std::string fragment;

  // host[:port], IPv6 in brackets.
  std::string HostPort() const;
};

// Parses "scheme://[user[:password]@]host[:port][/path][?query][#fragment]".
// A text without a scheme, with an empty host or with a bad port is refused.
Result<URL> ParseURL(std::string_view text);

// Bytes outside A-Z a-z 0-9 - _ . ~ become %XX (upper-case hex). With
// keepSlash, "/" stays as it is (object keys in request paths).
std::string EscapeStrict(std::string_view s, bool keepSlash = false);
// Decodes %XX sequences; with plusIsSpace, "+" becomes a space (form
// encoding, as S3 uses in url-encoded listings). Refuses malformed escapes.
Result<std::string> Unescape(std::string_view s, bool plusIsSpace);

// Query parameters in the order given; Encode writes them sorted by name
// then value, each part escaped strictly (the order SigV4 signs).
using Query = std::vector<std::pair<std::string, std::string>>;
std::string EncodeQuery(Query q);

}  // namespace velk::object
