// Transfer addresses of the sync engine: local paths, SFTP locations and
// store URLs with credentials, and how each becomes a store's arguments.
#pragma once

#include <string>
#include <utility>

#include "config_old/config.h"
#include "utils/status.h"

namespace velk::lib {

enum class AddressKind { Local, Sftp, Store };
// A text with "://" is a store URL; one with a ":" an SFTP location, unless
// a "/" comes before its first ":" (then, as with scp, a local path);
// anything else a local path.
AddressKind KindOf(const std::string& addr);

// SCHEME "://" [USERINFO "@"] HOST ["/" PATH]: the authority ends at the
// first "/", the user information at the authority's last "@". User and
// password are percent-decoded; the path is taken as written (keys may hold
// "%", "?" and "#").
struct StoreURL {
  std::string scheme;  // as written
  std::string user;
  std::string password;
  std::string host;  // with its port
  std::string path;  // "" or beginning with "/"
};
Result<StoreURL> ParseStoreURL(const std::string& text);

// [USER[":" PASSWORD] "@"] HOST ":" PATH. The user part ends at the "@"
// after which HOST ":" PATH follows; user and password split at the first
// ":". A text that reads more than one way is refused.
struct SftpLocation {
  std::string user;
  std::string password;
  std::string host;
  std::string path;
  std::string Location() const { return host + ":" + path; }
};
Result<SftpLocation> ParseSftpLocation(const std::string& text);

// Cuts the session token (a third ":" field of a store URL's user
// information) out of the address: the address without it, and the token.
std::pair<std::string, std::string> extractToken(const std::string& addr);
// Whether the scheme and host are reached over HTTPS when it is asked for.
bool supportHTTPS(const std::string& scheme, const std::string& host);
// Hosts that name a server, the bucket then being the first path segment.
bool isS3PathType(const std::string& host);

// The address as log lines show it: no user information, no password.
std::string Redact(const std::string& addr);

// The last element of the source's path, appended to a destination that
// ends with "/" when the source does not; empty when nothing is appended
// (also for a last element "." or "..", which names no directory by name).
std::string DestinationName(const std::string& src);

// What opening an address needs: the registry's arguments and the key
// prefix to wrap the store in.
struct StoreSpec {
  std::string scheme;
  std::string endpoint;
  std::string user;
  std::string password;
  std::string token;
  bool wrap = false;   // wrap in a prefix store (even with an empty prefix)
  std::string prefix;
  std::string display;  // for messages
};
// Resolves an address; may switch conf.Links off (with a warning).
Result<StoreSpec> ResolveAddress(const std::string& addr, config_old::Config& conf);

// The cleaned absolute form of a local path (relative to the current
// directory), with the trailing "/" kept; a path whose last element is "."
// or ".." (or the empty path) names a directory and gets one.
Result<std::string> LocalRoot(const std::string& addr);

}  // namespace velk::lib
