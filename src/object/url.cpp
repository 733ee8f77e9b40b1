// URL parsing and percent-encoding.
#include "object/url.h"

#include <algorithm>
#include <cctype>

namespace velk::object {

namespace {

// Splits absolute URLs into parts and converts text to and from percent-encoding. ParseURL cuts
// pieces off in a fixed order, and each cut narrows the text the next one searches: scheme,
// fragment, query, path, user information, then port and host. Only the user name and password are
// unescaped; path, query and fragment stay as written. EscapeStrict and EncodeQuery expect raw
// text, since a "%" already in it is escaped again to "%25".
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Returns -1 for a character that is no hex digit, which Unescape takes as a malformed escape.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string URL::HostPort() const {
  // A colon in the host can only mean IPv6 here, and the brackets keep its colons apart from the
  // port's: "::1" with port "9000" gives "[::1]:9000".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string EscapeStrict(std::string_view s, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  // The unsigned type matters: a byte from 0x80 up would be negative as a signed char and index
  // outside the hex table. Byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (unreserved(c) || (keepSlash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so a trailing "%" or "%4" gives -1 and is refused
      // rather than read past the end.
      int hi = i + 2 < s.size() ? hexVal(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Errorf(Code::kInvalid, "invalid URL escape {:?}",
                      std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string EncodeQuery(Query q) {
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out.push_back('&');
    out += EscapeStrict(k);
    // The "=" is written even for an empty value. It also leaves the output non-empty after the
    // first pair, which the "&" test above relies on.
    out.push_back('=');
    out += EscapeStrict(v);
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  URL u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Errorf(Code::kInvalid, "parse {:?}: missing protocol scheme", std::string(text));
  }
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return Errorf(Code::kInvalid, "parse {:?}: invalid scheme", std::string(text));
  }
  u.scheme = lower(std::string(text.substr(0, sep)));
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes before the query, so a "?" after "#" stays in the fragment; the query goes
  // before the path, so a "/" inside it does not end the authority.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // The last "@" ends the user information and the first ":" inside it ends the user name, so
  // "u:p@ss@host" gives user "u", password "p@ss" and host "host".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view ui = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.hasUser = true;
    size_t colon = ui.find(':');
    auto user = Unescape(ui.substr(0, colon), false);
    if (!user.ok()) return Errorf(Code::kInvalid, "parse URL: invalid user information");
    u.user = std::move(user.value());
    if (colon != std::string_view::npos) {
      auto pw = Unescape(ui.substr(colon + 1), false);
      if (!pw.ok()) return Errorf(Code::kInvalid, "parse URL: invalid user information");
      u.password = std::move(pw.value());
    }
  }
  std::string_view hostport = authority;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      return Errorf(Code::kInvalid, "parse {:?}: missing ']' in host", std::string(authority));
    }
    u.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      // Only a port may follow the bracket: "[::1]:9000" gives host "::1" and port "9000", while
      // "[::1]9000" is refused.
      if (after[0] != ':') {
        return Errorf(Code::kInvalid, "parse {:?}: invalid host", std::string(authority));
      }
      u.port = std::string(after.substr(1));
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      u.port = std::string(hostport.substr(colon + 1));
      hostport = hostport.substr(0, colon);
    }
    u.host = std::string(hostport);
  }
  for (char c : u.port) {
    if (c < '0' || c > '9') {
      return Errorf(Code::kInvalid, "parse {:?}: invalid port {:?} after host",
                    std::string(authority), ":" + u.port);
    }
  }
  // The digit check above and the five-character limit come before std::stoi, which therefore
  // cannot throw. Port 65536 is refused, and so is "000080" for its length.
  if (!u.port.empty() && (u.port.size() > 5 || std::stoi(u.port) > 65535)) {
    return Errorf(Code::kInvalid, "parse {:?}: invalid port {:?} after host", std::string(authority),
                  ":" + u.port);
  }
  // Spaces, control characters and "%" are refused, so an escaped host name does not pass. Bytes
  // from 0x80 up do.
  for (unsigned char c : u.host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '%' || c == '"' || c == '<' ||
        c == '>') {
      return Errorf(Code::kInvalid, "parse {:?}: invalid character in host name",
                    std::string(authority));
    }
  }
  if (u.host.empty()) return Errorf(Code::kInvalid, "parse {:?}: empty host", std::string(text));
  return u;
}

}  // namespace velk::object
