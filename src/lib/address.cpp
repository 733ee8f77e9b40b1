// Parsing of transfer addresses and the rules that turn them into a store's
// arguments.
#include "lib/address.h"
#include "utils/path.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <unistd.h>
#include <vector>

#include "utils/log.h"

namespace velk::lib {

namespace {

bool startsWith(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool endsWith(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
// "", "." or "..": a path element that names a directory by position.
bool isDotElement(const std::string& e) { return e.empty() || e == "." || e == ".."; }
bool allDigits(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool validScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
  });
}

bool hasSpaceOrControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(),
                     [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

// A dotted IPv4 address whose numbers carry no leading zeros, the first 1 to
// 255, the others 0 to 255.
bool strictIPv4(const std::string& h) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    auto dot = h.find('.', start);
    parts.push_back(h.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    const auto& p = parts[i];
    if (p.empty() || p.size() > 3 || !allDigits(p)) return false;
    if (p.size() > 1 && p[0] == '0') return false;
    int v = std::stoi(p);
    if (v > 255 || (i == 0 && v < 1)) return false;
  }
  return true;
}

bool isIP(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Where a store URL's user information lies: [begin, end) after "://", or
// nothing.
bool userinfoSpan(const std::string& addr, size_t* begin, size_t* end) {
  auto sep = addr.find("://");
  if (sep == std::string::npos) return false;
  size_t b = sep + 3;
  size_t slash = addr.find('/', b);
  size_t authEnd = slash == std::string::npos ? addr.size() : slash;
  auto at = addr.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
  if (at == std::string::npos || at < b) return false;
  *begin = b;
  *end = at;
  return true;
}

bool validSftpHost(const std::string& h) {
  if (h.empty() || hasSpaceOrControl(h)) return false;
  if (h.front() == '[') return h.size() > 2 && h.back() == ']' && h.find(']') == h.size() - 1;
  return h.find_first_of("/@[]") == std::string::npos;
}

// HOST ":" PATH (HOST possibly a bracketed IPv6 address).
bool splitHostPath(const std::string& s, std::string* host, std::string* path) {
  size_t colon;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':') return false;
    colon = close + 1;
  } else {
    colon = s.find(':');
    if (colon == std::string::npos) return false;
  }
  *host = s.substr(0, colon);
  *path = s.substr(colon + 1);
  return validSftpHost(*host);
}

}  // namespace

AddressKind KindOf(const std::string& addr) {
  if (addr.find("://") != std::string::npos) return AddressKind::Store;
  auto colon = addr.find(':');
  if (colon == std::string::npos) return AddressKind::Local;
  // As with scp, a "/" before the first ":" makes it a path (./a:b, /x/y:z).
  if (addr.find('/') < colon) return AddressKind::Local;
  return AddressKind::Sftp;
}

Result<StoreURL> ParseStoreURL(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos) return Status(Code::kInvalid, "missing \"://\"");
  StoreURL u;
  u.scheme = text.substr(0, sep);
  if (!validScheme(u.scheme)) return Status(Code::kInvalid, "invalid scheme");
  std::string rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? std::string() : rest.substr(slash);
  auto at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string info = authority.substr(0, at);
    u.host = authority.substr(at + 1);
    auto colon = info.find(':');
    std::string rawUser = info.substr(0, colon);
    std::string rawPass = colon == std::string::npos ? std::string() : info.substr(colon + 1);
    if (!percentDecode(rawUser, &u.user) || !percentDecode(rawPass, &u.password)) {
      return Status(Code::kInvalid, "invalid escape in the user information");
    }
  } else {
    u.host = authority;
  }
  if (hasSpaceOrControl(u.host) || u.host.find_first_of("@?#%") != std::string::npos) {
    return Status(Code::kInvalid, "invalid character in host name");
  }
  // A port, when present, is digits only (an IPv6 host is bracketed).
  std::string hostOnly = u.host;
  if (!hostOnly.empty() && hostOnly.front() == '[') {
    auto close = hostOnly.find(']');
    if (close == std::string::npos) return Status(Code::kInvalid, "missing \"]\" in host");
    std::string after = hostOnly.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) {
      return Status(Code::kInvalid, "invalid port after host");
    }
  } else {
    auto colon = hostOnly.find(':');
    if (colon != std::string::npos && !allDigits(hostOnly.substr(colon + 1))) {
      return Status(Code::kInvalid, "invalid port after host");
    }
  }
  return u;
}

Result<SftpLocation> ParseSftpLocation(const std::string& text) {
  std::vector<SftpLocation> found;
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    SftpLocation loc;
    if (!splitHostPath(text.substr(at + 1), &loc.host, &loc.path)) continue;
    std::string userPart = text.substr(0, at);
    auto colon = userPart.find(':');
    loc.user = userPart.substr(0, colon);
    loc.password = colon == std::string::npos ? std::string() : userPart.substr(colon + 1);
    if (loc.user.empty() || loc.user.find('/') != std::string::npos ||
        hasSpaceOrControl(loc.user)) {
      continue;
    }
    found.push_back(std::move(loc));
  }
  if (found.empty()) {
    SftpLocation loc;
    if (splitHostPath(text, &loc.host, &loc.path)) return loc;
    return Status(Code::kInvalid, "invalid SFTP location: expected [USER[:PASSWORD]@]HOST:PATH");
  }
  if (found.size() > 1) {
    return Status(Code::kInvalid,
                  "ambiguous SFTP location: the user part cannot be told apart from the path "
                  "(an \"@\" followed by HOST:PATH appears more than once)");
  }
  return found.front();
}

std::pair<std::string, std::string> extractToken(const std::string& addr) {
  size_t b, e;
  if (!userinfoSpan(addr, &b, &e)) return {addr, ""};
  std::string info = addr.substr(b, e - b);
  if (std::count(info.begin(), info.end(), ':') < 2) return {addr, ""};
  auto last = info.rfind(':');
  std::string raw = info.substr(last + 1);
  std::string token;
  if (!percentDecode(raw, &token)) token = raw;
  std::string out = addr.substr(0, b) + info.substr(0, last) + addr.substr(e);
  return {out, token};
}

bool supportHTTPS(const std::string& scheme, const std::string& host) {
  if (scheme == "s3") {
    std::string h = host.substr(0, host.find(':'));
    auto dot = h.find('.');
    if (dot != std::string::npos && isIP(h.substr(dot + 1))) return false;
    return true;
  }
  if (scheme == "jss" || scheme == "minio") return false;
  if (scheme == "oss") {
    // VPC endpoints and the internal network's domain.
    return host.find("vpc100-oss") == std::string::npos &&
           host.find("-internal.aliyuncs.com") == std::string::npos;
  }
  if (scheme == "ufile") {
    std::string h = host.substr(0, host.find(':'));
    return h.find(".internal-") == std::string::npos && !endsWith(h, ".ucloud.cn");
  }
  return true;
}

bool isS3PathType(const std::string& host) {
  std::string h = host;
  auto colon = h.rfind(':');
  if (colon != std::string::npos && allDigits(h.substr(colon + 1))) h = h.substr(0, colon);
  if (h.empty() || h == "localhost") return true;
  if ((startsWith(h, "s3.") || startsWith(h, "s3-")) && endsWith(h, ".amazonaws.com")) return true;
  return strictIPv4(h);
}

std::string Redact(const std::string& addr) {
  switch (KindOf(addr)) {
    case AddressKind::Local:
      return addr;
    case AddressKind::Sftp: {
      auto loc = ParseSftpLocation(addr);
      if (loc.ok()) {
        const auto& l = loc.value();
        return (l.user.empty() ? "" : l.user + "@") + l.Location();
      }
      // Unparsed: everything up to the last "@" may be credentials.
      auto at = addr.rfind('@');
      return at == std::string::npos ? addr : addr.substr(at + 1);
    }
    case AddressKind::Store: {
      auto sep = addr.find("://");
      auto u = ParseStoreURL(extractToken(addr).first);
      if (u.ok()) return u.value().scheme + "://" + u.value().host + u.value().path;
      // Unparsed (a "/" in a secret, say): drop everything up to the last "@".
      auto at = addr.rfind('@');
      if (at == std::string::npos || at < sep) return addr;
      return addr.substr(0, sep + 3) + addr.substr(at + 1);
    }
  }
  return addr;
}

std::string DestinationName(const std::string& src) {
  // "." and ".." name a directory by where it is, not by a name: appended to
  // the destination they would turn it into a key prefix or its parent.
  auto lastElement = [](const std::string& path) -> std::string {
    auto slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return isDotElement(last) ? std::string() : last;
  };
  switch (KindOf(src)) {
    case AddressKind::Local: {
      return lastElement(src);
    }
    case AddressKind::Sftp: {
      auto loc = ParseSftpLocation(src);
      return loc.ok() ? lastElement(loc.value().path) : std::string();
    }
    case AddressKind::Store: {
      auto u = ParseStoreURL(extractToken(src).first);
      if (!u.ok()) return "";
      // A bucket's root names the bucket (and endpoint) as the original
      // address did, never its credentials.
      if (u.value().path.empty()) return u.value().host;
      return lastElement(u.value().path);
    }
  }
  return "";
}

Result<std::string> LocalRoot(const std::string& addr) {
  std::string path = addr;
  if (path.empty() || path[0] != '/') {
    std::vector<char> buf(PATH_MAX);
    if (::getcwd(buf.data(), buf.size()) == nullptr) {
      return Wrapf(Status::FromErrno(errno, "getcwd"), "invalid path: {}",
                   Status::FromErrno(errno, "getcwd"));
    }
    path = std::string(buf.data()) + "/" + path;
  }
  std::string root = utils::path::Clean(path);
  // A path ending in "." or ".." names a directory; cleaned, it would read as
  // a name prefix in its parent and take in the parent's other entries.
  auto slash = addr.rfind('/');
  bool dotted = isDotElement(slash == std::string::npos ? addr : addr.substr(slash + 1));
  if ((endsWith(addr, "/") || dotted) && !endsWith(root, "/")) root += "/";
  return root;
}

Result<StoreSpec> ResolveAddress(const std::string& addr, config_old::Config& conf) {
  StoreSpec spec;
  switch (KindOf(addr)) {
    case AddressKind::Sftp: {
      auto loc = ParseSftpLocation(addr);
      if (!loc.ok()) return loc.status();
      spec.scheme = "sftp";
      spec.endpoint = loc.value().Location();
      spec.user = loc.value().user;
      spec.password = loc.value().password;
      spec.display = Redact(addr);
      return spec;
    }
    case AddressKind::Local: {
      // Local paths never go through URL parsing: "#", "?" and "%" are
      // ordinary characters of a file name.
      auto root = LocalRoot(addr);
      if (!root.ok()) return root.status();
      spec.scheme = "file";
      spec.endpoint = root.value();
      spec.display = "file://" + root.value();
      return spec;
    }
    case AddressKind::Store:
      break;
  }

  auto [rest, token] = extractToken(addr);
  spec.display = Redact(addr);
  auto parsed = ParseStoreURL(rest);
  if (!parsed.ok()) {
    return Wrapf(parsed.status(), "Can't parse {}: {}", spec.display, parsed.status());
  }
  const StoreURL& u = parsed.value();
  spec.token = token;
  spec.user = u.user;
  spec.password = u.password;
  spec.scheme = lower(u.scheme);
  const std::string& host = u.host;
  if (conf.Links && spec.scheme != "file") {
    LOG_WARN("storage {} does not support symlink, ignore it", spec.display);
    conf.Links = false;
  }
  if (spec.scheme == "sftp") {
    // The sftp store is reached through the HOST:PATH form only; as a URL
    // it would get an http:// endpoint it cannot read.
    return Errorf(Code::kInvalid, "Can't parse {}: write an SFTP location as [USER[:PASSWORD]@]HOST:PATH",
                  spec.display);
  }
  if (spec.scheme == "file") {
    // file://HOST/PATH names a directory on HOST: a host here (file://dir/
    // meant as a relative path, say) would be dropped and leave the root
    // "/". And the path is cleaned as a plain local path is: the store's
    // keys are cut from cleaned paths.
    if (!host.empty() && lower(host) != "localhost") {
      return Errorf(Code::kInvalid, "Can't parse {}: a file address names no host (write file:///PATH)",
                    spec.display);
    }
    if (u.path.empty()) {
      return Errorf(Code::kInvalid, "Can't parse {}: a file address needs a path", spec.display);
    }
    auto root = LocalRoot(u.path);
    if (!root.ok()) return root.status();
    spec.endpoint = root.value();
    spec.display = "file://" + root.value();
    return spec;
  }
  bool pathStyle = isS3PathType(host);
  if (spec.scheme == "hdfs") {
    spec.endpoint = host;
  } else {
    spec.endpoint =
        (conf.HTTPS && supportHTTPS(spec.scheme, host) ? "https://" : "http://") + host;
  }
  bool bucketInPath = spec.scheme == "minio" || (spec.scheme == "s3" && pathStyle);
  // Without a bucket segment the s3 store would read the server's name as
  // BUCKET.ENDPOINT (s3://10.0.0.1:9000/ as the bucket "10" on "0.0.1:9000").
  if (spec.scheme == "s3" && pathStyle && (u.path.size() < 2 || u.path[1] == '/')) {
    return Errorf(Code::kInvalid, "Can't parse {}: no bucket name (write s3://{}/BUCKET/)", spec.display,
                  host.empty() ? "HOST" : host);
  }
  if (bucketInPath) spec.endpoint += u.path;

  if (bucketInPath) {
    if (std::count(u.path.begin(), u.path.end(), '/') > 1) {
      std::string p = u.path.substr(1);
      spec.wrap = true;
      spec.prefix = p.substr(p.find('/') + 1);
    }
  } else if (u.path.size() >= 2) {
    spec.wrap = true;
    spec.prefix = u.path.substr(1);
  }
  return spec;
}

}  // namespace velk::lib
