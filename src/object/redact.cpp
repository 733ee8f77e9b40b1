// Secret redaction for log lines and error texts.
#include "object/redact.h"

#include <array>
#include <cctype>

namespace velk::object {

namespace {

bool iequalsAt(std::string_view s, size_t pos, std::string_view word) {
  if (pos + word.size() > s.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) !=
        std::tolower(static_cast<unsigned char>(word[i]))) {
      return false;
    }
  }
  return true;
}

// Headers whose whole value is secret: credentials, the instance metadata
// service's session token, and the customer keys of SSE-C (which users add
// as custom headers).
constexpr std::array<std::string_view, 8> kSecretHeaders = {
    "authorization",
    "proxy-authorization",
    "x-amz-security-token",
    "cookie",
    "set-cookie",
    "x-aws-ec2-metadata-token",
    "x-amz-server-side-encryption-customer-key",
    "x-amz-copy-source-server-side-encryption-customer-key"};

// Query parameters (and "name=value" pairs of signing texts) whose value is secret.
constexpr std::array<std::string_view, 7> kSecretParams = {
    "x-amz-signature", "x-amz-credential", "x-amz-security-token", "signature",
    "awsaccesskeyid", "credential", "security-token"};

}  // namespace

std::string RedactSecrets(std::string_view line) {
  // A header line: "Name: value".
  size_t lead = 0;
  while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t' || line[lead] == '>' ||
                                line[lead] == '<')) {
    ++lead;
  }
  for (auto h : kSecretHeaders) {
    if (iequalsAt(line, lead, h) && lead + h.size() < line.size() && line[lead + h.size()] == ':') {
      return std::string(line.substr(0, lead + h.size() + 1)) + " [redacted]";
    }
  }
  std::string out;
  out.reserve(line.size());
  size_t i = 0;
  while (i < line.size()) {
    // user:password@ in URLs
    if (line.compare(i, 3, "://") == 0) {
      out += "://";
      i += 3;
      size_t end = i;
      while (end < line.size() && line[end] != '/' && line[end] != ' ' && line[end] != '@' &&
             line[end] != '"' && line[end] != '\'') {
        ++end;
      }
      if (end < line.size() && line[end] == '@') {
        out += "[redacted]@";
        i = end + 1;
      }
      continue;
    }
    bool boundary = i == 0 || !(std::isalnum(static_cast<unsigned char>(line[i - 1])) ||
                                line[i - 1] == '-' || line[i - 1] == '_');
    bool matched = false;
    if (boundary) {
      for (auto p : kSecretParams) {
        if (iequalsAt(line, i, p) && i + p.size() < line.size() && line[i + p.size()] == '=') {
          out.append(line.substr(i, p.size() + 1));
          out += "[redacted]";
          i += p.size() + 1;
          while (i < line.size() && line[i] != '&' && line[i] != ' ' && line[i] != ',' &&
                 line[i] != '"' && line[i] != '\'') {
            ++i;
          }
          matched = true;
          break;
        }
      }
    }
    if (!matched) out.push_back(line[i++]);
  }
  return out;
}

}  // namespace velk::object
